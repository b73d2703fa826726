// Shared by the Windows side of the sockets stand-in (winsock*.cpp).
#pragma once

#include <source_location>

#include "platform/winsock.h"

namespace platform::winsock {

// True once WSAStartup has succeeded (and its WSACleanup not yet run); otherwise sets
// WSANOTINITIALISED.
bool started();

// Reads the machine's KeepAliveTime (the TCP/IP parameters key of the family GetVersionExA
// reports; two hours when it is not set). Called when Windows Sockets starts.
void loadKeepAliveTime();
// Gives a TCP socket whose keep-alive was just switched on the machine's keep-alive time as its
// idle time, with probes every second and ten of them, as Windows' stack does. 0 or -errno.
int applyKeepAliveTime(int fd);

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
