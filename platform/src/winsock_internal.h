// Shared by the Windows side of the sockets stand-in (winsock*.cpp).
#pragma once

#include <source_location>

#include "platform/winsock.h"

namespace platform::winsock {

// True once WSAStartup has succeeded (and its WSACleanup not yet run); otherwise sets
// WSANOTINITIALISED.
bool started();

// The Windows Sockets code for an errno value. An errno with no mapping gives
// WSASYSCALLFAILURE and, when VSP_TRACE is set, a line on standard error naming it and where it
// came from.
int wsaError(int error, std::source_location where = std::source_location::current());

// Set the last error and return SOCKET_ERROR.
int fail(int wsaCode);
int failErrno(int negativeErrno, std::source_location where = std::source_location::current());

// The descriptor of a SOCKET, or -1 when the value cannot be one.
inline int fdOf(SOCKET s) {
    return s < 0x7FFFFFFF ? static_cast<int>(s) : -1;
}

}  // namespace platform::winsock
