// select with Windows' meaning: the sets list sockets, the first argument is ignored, the result
// counts ready sockets (one in two sets counts twice), and each set keeps only its ready sockets.
#include <vector>

#include "socket_os.h"
#include "winsock_internal.h"

using namespace platform::winsock;
namespace os = platform::sockos;

namespace {

// Adds the sockets of one set to the poll entries, merging a socket listed in several sets.
// Returns false when a value cannot be a socket.
bool collect(const fd_set* set, bool os::PollEntry::*want, std::vector<os::PollEntry>* entries) {
    if (set == nullptr) return true;
    for (u_int i = 0; i < set->fd_count && i < FD_SETSIZE; ++i) {
        const int fd = fdOf(set->fd_array[i]);
        if (fd < 0) return false;
        os::PollEntry* entry = nullptr;
        for (auto& e : *entries)
            if (e.fd == fd) entry = &e;
        if (entry == nullptr)
            entry = &entries->emplace_back(os::PollEntry{fd, false, false, false});
        entry->*want = true;
    }
    return true;
}

void keepReady(fd_set* set, bool os::PollEntry::*ready, const std::vector<os::PollEntry>& entries) {
    if (set == nullptr) return;
    u_int kept = 0;
    for (u_int i = 0; i < set->fd_count && i < FD_SETSIZE; ++i) {
        const int fd = fdOf(set->fd_array[i]);
        for (const auto& e : entries)
            if (e.fd == fd && e.*ready) set->fd_array[kept++] = set->fd_array[i];
    }
    set->fd_count = kept;
}

}  // namespace

int select(int /*ignored*/, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet,
           const timeval* timeout) {
    if (!started()) return SOCKET_ERROR;
    std::vector<os::PollEntry> entries;
    if (!collect(readSet, &os::PollEntry::wantRead, &entries) ||
        !collect(writeSet, &os::PollEntry::wantWrite, &entries) ||
        !collect(exceptSet, &os::PollEntry::wantExcept, &entries))
        return fail(WSAENOTSOCK);
    // Windows refuses a select with no socket at all (it is no way to sleep).
    if (entries.empty()) return fail(WSAEINVAL);
    long timeoutMs = -1;
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return fail(WSAEINVAL);
        timeoutMs = static_cast<long>(timeout->tv_sec * 1000 + (timeout->tv_usec + 999) / 1000);
    }
    const int ready = os::pollSockets(entries, timeoutMs);
    if (ready < 0) return failErrno(ready);
    keepReady(readSet, &os::PollEntry::readable, entries);
    keepReady(writeSet, &os::PollEntry::writable, entries);
    keepReady(exceptSet, &os::PollEntry::exceptional, entries);
    return ready;
}
