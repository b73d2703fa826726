// Windows Sockets over BSD sockets.
//
// What this gives of Windows' behaviour:
// - A SOCKET is the number of the BSD socket descriptor beneath it. Like a Windows socket handle
//   it is a small integer, and after closesocket the same number may come back for a new socket.
// - Every call but the byte-order and address-text helpers fails with WSANOTINITIALISED until
//   WSAStartup has succeeded (and after the matching WSACleanup).
// - WSAGetLastError reads the thread's last-error slot (the one GetLastError reads, as on Windows)
//   and holds Windows Sockets codes: would-block 10035, no buffers 10055, refused 10061, ...
// - A non-blocking connect that has not completed reports WSAEWOULDBLOCK. select ignores its
//   first argument, takes fd_sets that list sockets, and returns how many sockets are ready; a
//   failed non-blocking connect shows in the exception set and leaves its error for
//   getsockopt(SO_ERROR).
// - closesocket releases threads blocked in recv or accept on the socket; they fail with
//   WSAEINTR.
// - WSAAsyncSelect posts FD_READ, FD_WRITE, FD_OOB, FD_ACCEPT, FD_CONNECT and FD_CLOSE to a window
//   with Windows' re-enabling rules: after FD_READ none until recv is called; FD_WRITE once when
//   writable, again only after a send failed with WSAEWOULDBLOCK; FD_ACCEPT again after accept;
//   FD_CLOSE once, after the data before the peer's close has been read. It puts the socket in
//   non-blocking mode; events 0 cancels (messages already posted may still arrive). A socket that
//   accept returns inherits the listening socket's non-blocking mode and event selection.
// - inet_addr follows the classic parsing rules ("a.b.c.d", "a.b.c", "a.b", "a"; parts in
//   decimal, octal with a leading 0 or hexadecimal with 0x; anything after a blank is ignored).
// - gethostbyname and inet_ntoa return per-thread storage, valid until the thread's next call.
// - TCP keep-alive follows the machine's settings: the first WSAStartup of the process (or the
//   first after the last WSACleanup) reads "KeepAliveTime" (milliseconds; REG_DWORD under
//   HKLM\System\CurrentControlSet\Services\TCPIP\Parameters on the NT family, decimal
//   REG_SZ under ...\Services\VxD\MSTCP on the 95 family; two hours when not set), and
//   setsockopt(SO_KEEPALIVE) switching it on for a TCP socket also sets that idle time (rounded
//   up to whole seconds), probes every second and ten probes, as Windows' stack does: a peer
//   that vanished is noticed about KeepAliveTime + 10 s after the connection fell idle, and a
//   blocked or later recv fails with WSAETIMEDOUT.
// Left out: overlapped sockets, WSAEventSelect, out-of-band data beyond the FD_OOB flag, the
// Windows Sockets 2 provider functions. The last WSACleanup does not close open sockets.
// Address family 6 (IPX) goes to the emulated IPX network; without one, socket(AF_IPX, ...) fails
// with WSAEAFNOSUPPORT, as on a machine without IPX.
//
// Only one socket vocabulary fits in a translation unit: this header and the POSIX socket
// headers (<sys/socket.h>, <netinet/in.h>, <netdb.h>, <arpa/inet.h>) declare the same names.
// glibc's <sys/select.h> is included first so that its fd_set and select keep their own names;
// fd_set below is ours by a macro, select ours by overloading, and timeval is glibc's, which has
// the fields and layout of Windows' one on this platform.
#pragma once

#if defined(_SYS_SOCKET_H) || defined(_NETINET_IN_H) || defined(_NETDB_H) || defined(_ARPA_INET_H)
#error "platform/winsock.h cannot share a translation unit with the POSIX socket headers"
#endif

#include <sys/select.h>

#include "platform/wintypes.h"

using u_char = unsigned char;
using u_short = unsigned short;
using u_int = unsigned int;
using u_long = unsigned long;  // as glibc spells it; only ioctlsocket takes one

using SOCKET = UINT_PTR;
inline constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
constexpr int SOCKET_ERROR = -1;

// Address families, socket types and protocols (Windows' numbers).
constexpr int AF_UNSPEC = 0;
constexpr int AF_INET = 2;
constexpr int AF_IPX = 6;
constexpr int PF_INET = AF_INET;
constexpr int SOCK_STREAM = 1;
constexpr int SOCK_DGRAM = 2;
constexpr int IPPROTO_IP = 0;
constexpr int IPPROTO_TCP = 6;
constexpr int IPPROTO_UDP = 17;

// Socket options.
constexpr int SOL_SOCKET = 0xFFFF;
constexpr int SO_DEBUG = 0x0001;
constexpr int SO_ACCEPTCONN = 0x0002;
constexpr int SO_REUSEADDR = 0x0004;
constexpr int SO_KEEPALIVE = 0x0008;
constexpr int SO_BROADCAST = 0x0020;
constexpr int SO_LINGER = 0x0080;
constexpr int SO_SNDBUF = 0x1001;
constexpr int SO_RCVBUF = 0x1002;
constexpr int SO_SNDTIMEO = 0x1005;  // DWORD milliseconds
constexpr int SO_RCVTIMEO = 0x1006;  // DWORD milliseconds
constexpr int SO_ERROR = 0x1007;     // reading it clears it
constexpr int SO_TYPE = 0x1008;
constexpr int TCP_NODELAY = 0x0001;  // at level IPPROTO_TCP

struct linger {
    u_short l_onoff;   // non-zero: closesocket lingers (l_linger 0: the connection is reset)
    u_short l_linger;  // seconds
};

// ioctlsocket commands.
constexpr LONG FIONREAD = static_cast<LONG>(0x4004667FU);
constexpr LONG FIONBIO = static_cast<LONG>(0x8004667EU);

// send / recv flags and shutdown directions.
constexpr int MSG_OOB = 0x1;
constexpr int MSG_PEEK = 0x2;
constexpr int MSG_DONTROUTE = 0x4;
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

// Addresses, laid out as Windows lays them out.
struct in_addr {
    union {
        struct {
            u_char s_b1, s_b2, s_b3, s_b4;
        } S_un_b;
        ULONG s_addr;  // network byte order (Windows' S_un.S_addr spelling is left out)
    };
};

struct sockaddr {
    u_short sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    short sin_family;
    u_short sin_port;  // network byte order
    in_addr sin_addr;
    char sin_zero[8];
};

constexpr ULONG INADDR_ANY = 0x00000000;
constexpr ULONG INADDR_LOOPBACK = 0x7F000001;  // host byte order
constexpr ULONG INADDR_BROADCAST = 0xFFFFFFFF;
constexpr ULONG INADDR_NONE = 0xFFFFFFFF;

struct hostent {
    char* h_name;
    char** h_aliases;
    short h_addrtype;
    short h_length;
    char** h_addr_list;  // null-terminated
};
#define h_addr h_addr_list[0]

constexpr u_short htons(u_short value) {
    return static_cast<u_short>((value << 8) | (value >> 8));
}
constexpr u_short ntohs(u_short value) {
    return htons(value);
}
constexpr ULONG htonl(ULONG value) {
    return ((value & 0xFFU) << 24) | ((value & 0xFF00U) << 8) | ((value >> 8) & 0xFF00U) |
           (value >> 24);
}
constexpr ULONG ntohl(ULONG value) {
    return htonl(value);
}

// Startup.
constexpr int WSADESCRIPTION_LEN = 256;
constexpr int WSASYS_STATUS_LEN = 128;
struct WSADATA {
    WORD wVersion;      // the version the caller will use: the lower of its request and 2.2
    WORD wHighVersion;  // 2.2
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};
using LPWSADATA = WSADATA*;

#ifndef MAKEWORD
#define MAKEWORD(low, high)                       \
    (static_cast<WORD>((static_cast<BYTE>(low)) | \
                       (static_cast<WORD>(static_cast<BYTE>(high)) << 8)))
#endif

// fd_set with Windows' meaning: a list of sockets and its length, not a bit mask.
#undef FD_SETSIZE
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#undef FD_ZERO
#define FD_SETSIZE 64
#define fd_set WSAFdSet
struct WSAFdSet {
    u_int fd_count;
    SOCKET fd_array[FD_SETSIZE];
};
inline void WSAFdSetAdd(SOCKET s, fd_set* set) {
    for (u_int i = 0; i < set->fd_count; ++i)
        if (set->fd_array[i] == s) return;
    if (set->fd_count < FD_SETSIZE) set->fd_array[set->fd_count++] = s;
}
inline void WSAFdSetRemove(SOCKET s, fd_set* set) {
    for (u_int i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] != s) continue;
        for (u_int j = i + 1; j < set->fd_count; ++j) set->fd_array[j - 1] = set->fd_array[j];
        --set->fd_count;
        return;
    }
}
inline int WSAFdIsSet(SOCKET s, const fd_set* set) {
    for (u_int i = 0; i < set->fd_count; ++i)
        if (set->fd_array[i] == s) return 1;
    return 0;
}
#define FD_SET(s, set) WSAFdSetAdd((s), (set))
#define FD_CLR(s, set) WSAFdSetRemove((s), (set))
#define FD_ISSET(s, set) WSAFdIsSet((s), (set))
#define FD_ZERO(set) ((set)->fd_count = 0)

// WSAAsyncSelect events, and the message's lParam: the event in the low word, the error in the
// high word.
constexpr LONG FD_READ = 0x01;
constexpr LONG FD_WRITE = 0x02;
constexpr LONG FD_OOB = 0x04;
constexpr LONG FD_ACCEPT = 0x08;
constexpr LONG FD_CONNECT = 0x10;
constexpr LONG FD_CLOSE = 0x20;
constexpr LPARAM WSAMAKESELECTREPLY(WORD event, WORD error) {
    return static_cast<LPARAM>(static_cast<DWORD>(event) | (static_cast<DWORD>(error) << 16));
}
constexpr WORD WSAGETSELECTEVENT(LPARAM lParam) {
    return static_cast<WORD>(static_cast<DWORD_PTR>(lParam) & 0xFFFF);
}
constexpr WORD WSAGETSELECTERROR(LPARAM lParam) {
    return static_cast<WORD>((static_cast<DWORD_PTR>(lParam) >> 16) & 0xFFFF);
}

// Windows Sockets error codes.
constexpr int WSABASEERR = 10000;
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSASYSCALLFAILURE = 10107;  // an operating-system error with no closer code
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// Returns 0 or an error code (WSAVERNOTSUPPORTED below version 1.1); does not set the last error.
int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr* name, int nameLength);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* address, int* addressLength);
int connect(SOCKET s, const sockaddr* name, int nameLength);
int send(SOCKET s, const char* buffer, int length, int flags);
int recv(SOCKET s, char* buffer, int length, int flags);
int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength);
int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength);
int select(int ignored, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet,
           const timeval* timeout);
int ioctlsocket(SOCKET s, LONG command, u_long* argument);
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
int getsockopt(SOCKET s, int level, int name, char* value, int* length);
int getsockname(SOCKET s, sockaddr* name, int* nameLength);
int getpeername(SOCKET s, sockaddr* name, int* nameLength);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);

hostent* gethostbyname(const char* name);
ULONG inet_addr(const char* text);
char* inet_ntoa(in_addr address);

int WSAAsyncSelect(SOCKET s, HWND window, UINT message, LONG events);

// The interface list of WSAIoctl: one INTERFACE_INFO of 76 bytes per IPv4 address of the
// machine, in the order the system lists them. Each address is a sockaddr_in in a 24-byte slot
// (the slot's size is that of the old IPv6 address it may also hold).
constexpr DWORD SIO_GET_INTERFACE_LIST = 0x4004747FU;
constexpr ULONG IFF_UP = 0x01;
constexpr ULONG IFF_BROADCAST = 0x02;
constexpr ULONG IFF_LOOPBACK = 0x04;
constexpr ULONG IFF_POINTTOPOINT = 0x08;
constexpr ULONG IFF_MULTICAST = 0x10;

union sockaddr_gen {
    sockaddr Address;
    sockaddr_in AddressIn;
    char AddressIn6Old[24];
};

struct INTERFACE_INFO {
    ULONG iiFlags;  // IFF_*
    sockaddr_gen iiAddress;
    sockaddr_gen iiBroadcastAddress;
    sockaddr_gen iiNetmask;
};
static_assert(sizeof(INTERFACE_INFO) == 76);

// Only SIO_GET_INTERFACE_LIST is known (others fail with WSAEINVAL) and only the blocking form:
// overlapped and completion must be null. A buffer too small for every entry fails with
// WSAEFAULT and writes nothing, as Windows does; *bytesReturned gets the bytes written.
int WSAIoctl(SOCKET s, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
             DWORD* bytesReturned, void* overlapped, void* completion);
