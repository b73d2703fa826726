// Waiting for a kernel object and a file descriptor at once, for platform code that serves a
// Windows wait from a descriptor (the pty backend's reads: the thread waiting for a driver read
// also watches the pseudo-terminal, so the data needs no other thread to reach it).
#pragma once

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

}  // namespace platform
