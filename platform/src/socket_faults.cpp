// The fault table of the socket boundary. Arming and firing take one mutex; the calls check an
// atomic count first, so an empty table never takes the lock.
#include <array>
#include <atomic>
#include <mutex>

#include "socket_faults.h"

namespace platform {
namespace {

struct Entry {
    bool armed = false;
    SocketCall call = SocketCall::Send;
    int remaining = 0;  // matching calls to let pass before this one fires (0: fires next)
    SocketFault fault = SocketFault::Fail;
    int value = 0;
};

std::mutex tableLock;
std::array<Entry, 8> table;  // guarded by tableLock
std::atomic<int> armedCount{0};

}  // namespace

bool ArmSocketFault(SocketCall call, int nth, SocketFault fault, int value) {
    if (nth < 1) return false;
    const bool transfer = call == SocketCall::Send || call == SocketCall::Recv;
    if (fault == SocketFault::Short && (!transfer || value < 1)) return false;
    if (fault == SocketFault::Stall && call != SocketCall::Connect) return false;
    std::lock_guard guard(tableLock);
    for (Entry& entry : table) {
        if (entry.armed) continue;
        entry = Entry{true, call, nth - 1, fault, value};
        armedCount.fetch_add(1);
        return true;
    }
    return false;
}

void ClearSocketFaults() {
    std::lock_guard guard(tableLock);
    for (Entry& entry : table) entry.armed = false;
    armedCount.store(0);
}

std::optional<FiredFault> takeSocketFault(SocketCall call) {
    if (armedCount.load(std::memory_order_relaxed) == 0) return std::nullopt;
    std::lock_guard guard(tableLock);
    std::optional<FiredFault> fired;
    // Every armed entry of this call counts the call; the first one due fires.
    for (Entry& entry : table) {
        if (!entry.armed || entry.call != call) continue;
        if (entry.remaining > 0) {
            --entry.remaining;
            continue;
        }
        if (fired) continue;  // due as well: it fires at the next call
        fired = FiredFault{entry.fault, entry.value};
        entry.armed = false;
        armedCount.fetch_sub(1);
    }
    return fired;
}

}  // namespace platform
