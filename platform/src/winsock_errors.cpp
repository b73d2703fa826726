// errno to Windows Sockets error codes: the one place where the two meet.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "socket_watcher.h"
#include "winsock_internal.h"

namespace platform::winsock {

int wsaError(int error, std::source_location where) {
    switch (error) {
        case 0:
            return 0;
        case EINTR:
            return WSAEINTR;
        case EBADF:
        case ENOTSOCK:
            return WSAENOTSOCK;
        case EACCES:
        case EPERM:
            return WSAEACCES;
        case EFAULT:
            return WSAEFAULT;
        case EINVAL:
            return WSAEINVAL;
        case EMFILE:
        case ENFILE:
            return WSAEMFILE;
        case EAGAIN:
            return WSAEWOULDBLOCK;  // EWOULDBLOCK is the same value on Linux
        // A non-blocking connect that has started: Windows reports it as would-block.
        case EINPROGRESS:
            return WSAEWOULDBLOCK;
        case EALREADY:
            return WSAEALREADY;
        case EDESTADDRREQ:
            return WSAEDESTADDRREQ;
        case EMSGSIZE:
            return WSAEMSGSIZE;
        case EPROTOTYPE:
            return WSAEPROTOTYPE;
        case ENOPROTOOPT:
            return WSAENOPROTOOPT;
        case EPROTONOSUPPORT:
            return WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT:
            return WSAESOCKTNOSUPPORT;
        case EOPNOTSUPP:
            return WSAEOPNOTSUPP;
        case EPFNOSUPPORT:
            return WSAEPFNOSUPPORT;
        case EAFNOSUPPORT:
            return WSAEAFNOSUPPORT;
        case EADDRINUSE:
            return WSAEADDRINUSE;
        case EADDRNOTAVAIL:
            return WSAEADDRNOTAVAIL;
        case ENETDOWN:
            return WSAENETDOWN;
        case ENETUNREACH:
            return WSAENETUNREACH;
        case ENETRESET:
            return WSAENETRESET;
        case ECONNABORTED:
            return WSAECONNABORTED;
        // Linux says EPIPE for a send on a connection the peer has reset or closed; Windows says
        // the connection was reset. A send after our own shutdown is told apart by the caller.
        case EPIPE:
        case ECONNRESET:
            return WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM:
            return WSAENOBUFS;
        case EISCONN:
            return WSAEISCONN;
        case ENOTCONN:
            return WSAENOTCONN;
        case ESHUTDOWN:
            return WSAESHUTDOWN;
        case ETOOMANYREFS:
            return WSAETOOMANYREFS;
        case ETIMEDOUT:
            return WSAETIMEDOUT;
        case ECONNREFUSED:
            return WSAECONNREFUSED;
        case ELOOP:
            return WSAELOOP;
        case ENAMETOOLONG:
            return WSAENAMETOOLONG;
        case EHOSTDOWN:
            return WSAEHOSTDOWN;
        case EHOSTUNREACH:
            return WSAEHOSTUNREACH;
        default:
            break;
    }
    if (const char* trace = std::getenv("VSP_TRACE"); trace && *trace) {
        std::fprintf(stderr, "%s:%u: unmapped errno %d (%s) reported as WSASYSCALLFAILURE\n",
                     where.file_name(), static_cast<unsigned>(where.line()), error,
                     std::strerror(error));
    }
    return WSASYSCALLFAILURE;
}

int fail(int wsaCode) {
    WSASetLastError(wsaCode);
    return SOCKET_ERROR;
}

int failErrno(int negativeErrno, std::source_location where) {
    return fail(wsaError(-negativeErrno, where));
}

}  // namespace platform::winsock

namespace platform::sockwatch {

int wsaErrorFromErrno(int error) {
    return winsock::wsaError(error);
}

}  // namespace platform::sockwatch
