// The watcher behind WSAAsyncSelect: one thread per process waits on an epoll set of the
// registered sockets and posts their events to the registered windows.
#pragma once

#include "platform/wintypes.h"

namespace platform::sockwatch {

// Event bits, numbered as WSAAsyncSelect numbers them (winsock.cpp checks that they agree).
constexpr long kRead = 0x01;
constexpr long kWrite = 0x02;
constexpr long kOob = 0x04;
constexpr long kAccept = 0x08;
constexpr long kConnect = 0x10;
constexpr long kClose = 0x20;

// Registers (or with events 0 cancels) a socket. The caller has made it non-blocking. Replaces
// any earlier registration, with every event enabled afresh. Returns 0 or -errno.
int watch(int fd, HWND window, UINT message, long events);
// Removes a registration; no event of it is posted once this returns. Called before the
// descriptor is closed, so a reused number never receives a stale event.
void unwatch(int fd);
bool isWatched(int fd);
// The accepted socket takes the listening socket's registration, as on Windows.
void inherit(int listeningFd, int acceptedFd);

// The re-enabling calls. Each is a few atomic loads for a socket that is not watched.
void noteRecv(int fd);         // enables FD_READ and FD_OOB again
void noteSendBlocked(int fd);  // a send failed with would-block: FD_WRITE once writable
void noteAccept(int fd);       // enables FD_ACCEPT again
void noteConnect(int fd);      // connect started (in progress) or completed at once
void noteListen(int fd);

// errno to Windows Sockets code, from winsock_errors.cpp.
int wsaErrorFromErrno(int error);

}  // namespace platform::sockwatch
