// The POSIX side of the IPX sockets: the TCP link of one IPX or SPX socket to the hub of the
// emulated IPX network (protocol in platform/ipxwire.h), in plain types. Results are >= 0 on
// success and -errno on failure, as in socket_os.h.
#pragma once

#include <cstddef>

namespace platform::ipxlink {

// Opens a link to the hub named by VSP_IPX_HUB ("127.x.y.z:port"), blocking. Returns the
// descriptor (close-on-exec); -EAFNOSUPPORT when the variable is unset (no IPX network);
// -ENETDOWN when it does not name a loopback address and port; or the connect's -errno.
int openHub();

// Writes all bytes, waiting for room even on a non-blocking descriptor. 0 or -errno.
int writeAll(int fd, const void* data, std::size_t length);

// Reads exactly `length` bytes, waiting up to timeoutMs (< 0: no limit) even on a non-blocking
// descriptor. Returns length; -ECONNRESET when the link ends first; -ETIMEDOUT; or -errno.
long readExact(int fd, void* data, std::size_t length, long timeoutMs);

// Copies up to `length` waiting bytes without taking them; never waits. The count (0 when
// nothing waits), -ECONNRESET when the link has ended and nothing waits, or -errno.
long peek(int fd, void* data, std::size_t length);

// Waits until the link is readable: 1, 0 on time-out (timeoutMs < 0: none), or -errno.
int waitReadable(int fd, long timeoutMs);

// The number of bytes waiting on the link.
long waiting(int fd);

// The hub's answer to an SPX connect on this link, looked at without taking it: 1 when it
// accepted, -1 when it refused or the link ended, 0 while it has not come whole.
int spxConnectAnswer(int fd);

unsigned processId();

}  // namespace platform::ipxlink
