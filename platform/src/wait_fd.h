// Waiting for a kernel object and a file descriptor at once, for platform code that serves a
// Windows wait from a descriptor (the pty backend's reads: the thread waiting for a driver read
// also watches the pseudo-terminal, so the data needs no other thread to reach it).
#pragma once

#include <poll.h>

#include <span>

#include "platform/wintypes.h"

namespace platform {

enum class FdWait {
    Fd,       // `fd` polled with one of the events asked for (or POLLHUP / POLLERR)
    Object,   // the object was signalled, and taken as a wait takes it (auto-reset events reset)
    Timeout,  // neither within the time-out
    Failed,   // `object` is not a waitable handle, or poll failed
};

// Waits until `fd` polls with one of `events`, or `object` is signalled; the object wins when
// both hold. A null object waits for the descriptor only. timeoutMs < 0 waits without end.
FdWait waitObjectOrFd(HANDLE object, int fd, short events, int timeoutMs);
// The same for up to kMaxWaitFds descriptors: on FdWait::Fd each entry's revents says how it
// polled; otherwise they are all 0. More entries than that: Failed.
constexpr std::size_t kMaxWaitFds = 3;
FdWait waitObjectOrFds(HANDLE object, std::span<pollfd> fds, int timeoutMs);

}  // namespace platform
