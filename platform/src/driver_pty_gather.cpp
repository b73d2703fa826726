#include "driver_pty_gather.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "deferred_flush.h"

namespace platform {

std::size_t GatherBuffer::append(const BYTE* data, std::size_t size) {
    if (end_ + size > kCapacity && start_ > 0) {
        // Room at the front, from bytes written since: the pending ones move there.
        std::memmove(bytes_.data(), bytes_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    const std::size_t taken = std::min(size, kCapacity - end_);
    std::memcpy(bytes_.data() + end_, data, taken);
    end_ += taken;
    return taken;
}

void GatherBuffer::consume(std::size_t count) {
    start_ += std::min(count, end_ - start_);
    if (start_ == end_) clear();
}

namespace {

// The backends registered, by number. A flush holds the lock shared while it runs (it never
// waits for room, so that is short); unregistering takes it exclusively.
struct Registry {
    std::shared_mutex lock;
    std::vector<std::pair<std::uint64_t, GatherTarget*>> targets;
    std::uint64_t nextId = 1;  // lock
};

Registry& registry() {
    // Never destroyed: a detached thread may run its deferred flush as it ends, after main.
    static Registry* const instance = new Registry;
    return *instance;
}

constexpr unsigned kPortBits = 8;

void* ownerOf(std::uint64_t id, BYTE port) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id << kPortBits | port));
}

void runFlush(void* owner) {
    const auto key = reinterpret_cast<std::uintptr_t>(owner);
    const std::uint64_t id = key >> kPortBits;
    const BYTE port = static_cast<BYTE>(key & ((1u << kPortBits) - 1));
    Registry& r = registry();
    std::shared_lock guard(r.lock);
    for (const auto& [registeredId, target] : r.targets)
        if (registeredId == id) return target->flushGathered(port);
    // The backend is gone, and with it the port and what it had gathered.
}

}  // namespace

GatherFlushes::GatherFlushes(GatherTarget& target) {
    Registry& r = registry();
    std::unique_lock guard(r.lock);
    id_ = r.nextId++;
    r.targets.emplace_back(id_, &target);
}

GatherFlushes::~GatherFlushes() {
    Registry& r = registry();
    std::unique_lock guard(r.lock);
    std::erase_if(r.targets, [&](const auto& entry) { return entry.first == id_; });
}

void GatherFlushes::defer(BYTE port) const {
    deferFlush(runFlush, ownerOf(id_, port));
}

}  // namespace platform
