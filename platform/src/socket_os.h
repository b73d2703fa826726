// The BSD socket calls beneath the Windows Sockets stand-in, in plain types.
//
// platform/winsock.h and the POSIX socket headers declare the same names, so the Windows side
// (winsock*.cpp) and the POSIX side (socket_os.cpp, socket_watcher.cpp) meet only through this
// header. Results are >= 0 on success and -errno on failure; the Windows side maps errno values
// to Windows Sockets codes in one place.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::sockos {

// An IPv4 endpoint, both fields in network byte order.
struct Inet4 {
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
};

enum class Kind { Stream, Datagram };

// The socket options the system uses, named apart from either side's numbering.
enum class Option {
    ReuseAddr,
    KeepAlive,
    Broadcast,
    Linger,  // value: on/off, value2: seconds
    SendBuffer,
    ReceiveBuffer,
    SendTimeout,     // milliseconds
    ReceiveTimeout,  // milliseconds
    Error,           // an errno value; reading clears it
    Type,            // 1 stream, 2 datagram
    AcceptConn,
    NoDelay,
};

// Per-descriptor facts shared by the calls and the watcher without a lock. Descriptors at or
// beyond kTrackedFds get no slot and lose only the closed-under-a-blocked-call detection and the
// fast path of the watcher; the engine uses a few hundred sockets at most.
constexpr int kTrackedFds = 65536;
constexpr std::uint32_t kConnecting = 0x1;  // a non-blocking connect is in progress
constexpr std::uint32_t kListening = 0x2;
constexpr std::uint32_t kWatched = 0x4;         // registered with WSAAsyncSelect
constexpr std::uint32_t kShutSend = 0x8;        // shutdown(SD_SEND or SD_BOTH) was called
constexpr std::uint32_t kConnectCalled = 0x10;  // connect was called, or accept made the socket
// IPX sockets (winsock_ipx.cpp): the descriptor is the socket's link to the IPX hub.
constexpr std::uint32_t kIpx = 0x20;            // an IPX or SPX socket
constexpr std::uint32_t kIpxFramed = 0x40;      // the link carries hub records, not stream bytes
constexpr std::uint32_t kSpxConnecting = 0x80;  // an SPX connect waits for the hub's answer
constexpr std::uint32_t kRecvBuffered =
    0x100;  // a TCP socket with a receive buffer (socket_recvbuf.h)
// The descriptor is in non-blocking mode: kept here by setNonBlocking, so that a receive asks
// its mode without a system call. Every socket starts blocking, and every store of a new
// socket's flags leaves this bit clear.
constexpr std::uint32_t kNonBlocking = 0x200;
struct FdSlot {
    std::atomic<std::uint32_t> closeCount{0};  // bumped by each closesocket of this number
    std::atomic<int> busy{0};                  // calls in progress that may block
    std::atomic<std::uint32_t> flags{0};
};
FdSlot* fdSlot(int fd);  // null when untracked

int open(Kind kind, int protocol);  // close-on-exec
int close(int fd);
int isSocket(int fd);  // 0, or -ENOTSOCK / -EBADF
int bind(int fd, Inet4 address);
int listen(int fd, int backlog);
int accept(int fd, Inet4* peer);  // close-on-exec
int connect(int fd, Inet4 address);
// flags: Windows' MSG_OOB 1, MSG_PEEK 2, MSG_DONTROUTE 4. Sending never raises SIGPIPE.
long send(int fd, const void* data, std::size_t length, int flags);
long sendTo(int fd, const void* data, std::size_t length, int flags, Inet4 to);
long recv(int fd, void* data, std::size_t length, int flags);
long recvFrom(int fd, void* data, std::size_t length, int flags, Inet4* from);
int shutdown(int fd, int how);  // 0 receive, 1 send, 2 both
int localName(int fd, Inet4* name);
int peerName(int fd, Inet4* name);
int setNonBlocking(int fd, bool on);
int isNonBlocking(int fd);  // 1, 0 or -errno; from kNonBlocking for a tracked descriptor
int bytesReadable(int fd, unsigned long* count);  // the kernel's count only
bool readableNow(int fd);                         // poll says so without waiting
int setOption(int fd, Option option, int value, int value2 = 0);
int getOption(int fd, Option option, int* value, int* value2 = nullptr);
// The timing of a TCP socket's keep-alive probes: idle seconds before the first, seconds
// between probes, probes before the connection is dropped. A socket that is not TCP is left as
// it is (0); otherwise 0 or -errno.
int setKeepAliveTiming(int fd, int idleSeconds, int intervalSeconds, int probes);

// select's readiness, in Windows' terms, for each descriptor.
struct PollEntry {
    int fd;
    bool wantRead, wantWrite, wantExcept;
    bool readable = false, writable = false, exceptional = false;
    bool invalid = false;  // not an open descriptor
};
// Waits until one entry is ready, the time-out passes (timeoutMs < 0: no limit) or an error
// occurs. Returns the number of ready conditions, or -errno. A socket with buffered input
// (socket_recvbuf.h) is readable at once. Before it waits, the thread runs its deferred flush.
int pollSockets(std::vector<PollEntry>& entries, long timeoutMs);

// Resolves a host name to its IPv4 addresses with the system resolver (numeric names are not
// looked up). Returns 0, or one of the resolve errors below.
enum ResolveError { kResolveNotFound = 1, kResolveTryAgain, kResolveFailed, kResolveNoData };
int resolveIpv4(const char* name, std::string* canonicalName, std::vector<std::uint32_t>* addrs);
std::string localHostName();

// One IPv4 address of a network interface, addresses in network byte order.
struct InterfaceAddress {
    std::uint32_t addr = 0;
    std::uint32_t netmask = 0;
    std::uint32_t broadcast = 0;  // the interface's broadcast address; 0 when it has none
    bool up = false, broadcastCapable = false, loopback = false, pointToPoint = false,
         multicast = false;
};
// The machine's IPv4 interface addresses (getifaddrs), in the system's order. 0 or -errno.
int listInterfaces(std::vector<InterfaceAddress>* list);

}  // namespace platform::sockos
