// Windows Sockets calls over BSD sockets: startup, the last error, and the socket calls. Each
// call checks its arguments as Windows does, asks the fault table, calls the layer below
// (socket_os), translates errno once and tells the WSAAsyncSelect watcher what re-enables an
// event.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "deferred_flush.h"
#include "platform/kernel.h"
#include "socket_faults.h"
#include "socket_os.h"
#include "socket_recvbuf.h"
#include "socket_watcher.h"
#include "winsock_internal.h"
#include "winsock_ipx.h"

static_assert(FD_READ == platform::sockwatch::kRead && FD_WRITE == platform::sockwatch::kWrite &&
              FD_OOB == platform::sockwatch::kOob && FD_ACCEPT == platform::sockwatch::kAccept &&
              FD_CONNECT == platform::sockwatch::kConnect &&
              FD_CLOSE == platform::sockwatch::kClose);
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr) == 16 && sizeof(in_addr) == 4);

namespace platform::winsock {
namespace {

namespace os = platform::sockos;
namespace watch = platform::sockwatch;

std::atomic<int> startCount{0};

// How long closesocket waits for the calls it released to return.
constexpr int kReleaseWaitMs = 2000;

// Marks a call that may block on a socket, so that closesocket from another thread can release
// it (a shutdown wakes it) and the call can tell that its socket was closed under it: Windows
// fails such a call with WSAEINTR, where Linux would report end of stream or a bad descriptor.
// A call that blocks only sometimes (a receive that the buffer may serve) is counted in only
// when it is about to wait: counting every call would cost two atomic writes per few bytes.
class BlockingCall {
  public:
    enum Counting { Now, BeforeWaiting };
    explicit BlockingCall(int fd, Counting counting = Now) : slot_(os::fdSlot(fd)) {
        if (!slot_) return;
        if (counting == Now) countIn();
        closeCount_ = slot_->closeCount.load();
    }
    ~BlockingCall() {
        if (counted_) slot_->busy.fetch_sub(1);
    }
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;
    // For a call made with BeforeWaiting, before it waits. False when the socket was closed
    // since the call began: the wait must not reach a socket that reuses the number.
    bool beforeWaiting() {
        if (slot_ && !counted_) countIn();
        return !closedMeanwhile();
    }
    bool closedMeanwhile() const { return slot_ && slot_->closeCount.load() != closeCount_; }
    std::uint32_t closeCount() const { return closeCount_; }

  private:
    // Counted in first, then the close count read: a closesocket bumps the count first, then
    // looks for calls to release, so one of the two sees the other.
    void countIn() {
        slot_->busy.fetch_add(1);
        counted_ = true;
    }

    os::FdSlot* slot_;
    bool counted_ = false;
    std::uint32_t closeCount_ = 0;
};

// Checks what every socket call checks first. Sets the last error and returns false on failure.
bool enter(SOCKET s, int* fd) {
    if (!started()) return false;
    *fd = fdOf(s);
    if (*fd < 0) {
        fail(WSAENOTSOCK);
        return false;
    }
    return true;
}

// Reads an AF_INET address given as (sockaddr, length). Returns 0 or a Windows Sockets code.
int readAddress(const sockaddr* name, int length, os::Inet4* out) {
    if (name == nullptr || length < static_cast<int>(sizeof(sockaddr_in))) return WSAEFAULT;
    sockaddr_in sin;
    std::memcpy(&sin, name, sizeof sin);
    if (sin.sin_family != AF_INET) return WSAEAFNOSUPPORT;
    *out = os::Inet4{sin.sin_addr.s_addr, sin.sin_port};
    return 0;
}

// Windows binds a TCP port while connections that used it are still closing (TIME_WAIT);
// Linux refuses that unless SO_REUSEADDR is set, which would keep a listening port from
// listening again for a minute after its last connection. Linux's SO_REUSEADDR still refuses a
// port that another socket listens on, so only the closing connections are let through. (It
// also lets two sockets bind one port as long as neither listens, where Windows refuses the
// second bind; the second listen or connect then fails instead.) Ports the system picks (0)
// keep Linux's choice.
void allowBindBesideTimeWait(int fd, os::Inet4 address) {
    int type = 0;
    if (address.port == 0 || os::getOption(fd, os::Option::Type, &type) < 0 || type != 1) return;
    os::setOption(fd, os::Option::ReuseAddr, 1);
}

bool addressFits(const sockaddr* name, const int* length) {
    return name == nullptr ||
           (length != nullptr && *length >= static_cast<int>(sizeof(sockaddr_in)));
}

void writeAddress(os::Inet4 address, sockaddr* name, int* length) {
    if (name == nullptr) return;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = address.port;
    sin.sin_addr.s_addr = address.addr;
    std::memcpy(name, &sin, sizeof sin);
    *length = sizeof sin;
}

// Linux says EAGAIN both for would-block and for an expired SO_RCVTIMEO / SO_SNDTIMEO on a
// blocking socket; Windows says WSAETIMEDOUT for the latter.
int wouldBlockOrTimeout(int fd) {
    return os::isNonBlocking(fd) == 0 ? WSAETIMEDOUT : WSAEWOULDBLOCK;
}

// The error of a failed transfer on a socket that may have been closed under the call.
int transferFailure(int fd, long rc, const BlockingCall& call) {
    if (call.closedMeanwhile()) return fail(WSAEINTR);
    if (rc == -EAGAIN) return fail(wouldBlockOrTimeout(fd));
    if (rc == -EPIPE) {
        // Linux says EPIPE for three cases Windows tells apart.
        const os::FdSlot* slot = os::fdSlot(fd);
        const std::uint32_t flags = slot ? slot->flags.load() : os::kConnectCalled;
        if (flags & os::kShutSend) return fail(WSAESHUTDOWN);
        if (!(flags & os::kConnectCalled)) return fail(WSAENOTCONN);
    }
    return failErrno(static_cast<int>(rc));
}

// Applies the fault table to a transfer: false with the last error set when the call fails.
bool transferFault(SocketCall call, int* length) {
    const auto fault = takeSocketFault(call);
    if (!fault) return true;
    if (fault->fault == SocketFault::Fail) {
        fail(fault->value);
        return false;
    }
    *length = std::min(*length, fault->value);
    return true;
}

int sendCommon(SOCKET s, const char* buffer, int length, int flags, const os::Inet4* to) {
    int fd;
    if (!enter(s, &fd)) return SOCKET_ERROR;
    if (length < 0 || (buffer == nullptr && length > 0)) return fail(WSAEFAULT);
    if (!transferFault(SocketCall::Send, &length)) return SOCKET_ERROR;
    BlockingCall call(fd);
    const long n = to ? os::sendTo(fd, buffer, static_cast<std::size_t>(length), flags, *to)
                      : os::send(fd, buffer, static_cast<std::size_t>(length), flags);
    if (n >= 0) return static_cast<int>(n);
    if (n == -EAGAIN) watch::noteSendBlocked(fd);
    return transferFailure(fd, n, call);
}

// Receives on a socket with a receive buffer: buffered bytes, else what the kernel has now. Only
// when neither has anything does a blocking socket wait in the kernel, and before that the thread
// runs its deferred flush, so nothing it put off waits for this socket's data. The wait reads
// straight into the caller's memory; the kernel keeps what else came for the next call to buffer.
// A blocking socket whose last read found the kernel empty does not ask it again before the
// wait: the wait takes what came meanwhile at once.
long receiveBuffered(int fd, char* buffer, std::size_t length, int flags, BlockingCall& call) {
    if (os::isNonBlocking(fd) != 0)
        return os::recvBuffered(fd, buffer, length, flags, call.closeCount());
    const long n = os::recvBufferedBeforeWait(fd, buffer, length, flags, call.closeCount());
    if (n != -EAGAIN) return n;
    if (!call.beforeWaiting()) return -EBADF;
    runDeferredFlush();
    return os::recvWaiting(fd, buffer, length, flags);
}

int recvCommon(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength) {
    int fd;
    if (!enter(s, &fd)) return SOCKET_ERROR;
    if (length < 0 || (buffer == nullptr && length > 0) || !addressFits(from, fromLength))
        return fail(WSAEFAULT);
    if (!transferFault(SocketCall::Recv, &length)) {
        watch::noteRecv(fd);  // any recv call re-enables FD_READ
        return SOCKET_ERROR;
    }
    const bool buffered = length > 0 && !(flags & MSG_OOB) && os::hasRecvBuffer(fd);
    BlockingCall call(fd, buffered ? BlockingCall::BeforeWaiting : BlockingCall::Now);
    os::Inet4 source;  // a stream socket names no sender
    const auto size = static_cast<std::size_t>(length);
    long n;
    if (buffered)
        n = receiveBuffered(fd, buffer, size, flags, call);
    else
        n = from ? os::recvFrom(fd, buffer, size, flags, &source)
                 : os::recv(fd, buffer, size, flags);
    // Re-enabled after the read, so the watcher judges what the read left behind.
    watch::noteRecv(fd);
    if (n < 0) return transferFailure(fd, n, call);
    // closesocket wakes a blocked receive with a shutdown, which reads as end of stream.
    if (n == 0 && length > 0 && call.closedMeanwhile()) return fail(WSAEINTR);
    if (from) writeAddress(source, from, fromLength);
    return static_cast<int>(n);
}

// The options the system uses, by Windows level and name.
bool optionOf(int level, int name, os::Option* option) {
    if (level == IPPROTO_TCP && name == TCP_NODELAY) {
        *option = os::Option::NoDelay;
        return true;
    }
    if (level != SOL_SOCKET) return false;
    switch (name) {
        case SO_REUSEADDR:
            *option = os::Option::ReuseAddr;
            return true;
        case SO_KEEPALIVE:
            *option = os::Option::KeepAlive;
            return true;
        case SO_BROADCAST:
            *option = os::Option::Broadcast;
            return true;
        case SO_LINGER:
            *option = os::Option::Linger;
            return true;
        case SO_SNDBUF:
            *option = os::Option::SendBuffer;
            return true;
        case SO_RCVBUF:
            *option = os::Option::ReceiveBuffer;
            return true;
        case SO_SNDTIMEO:
            *option = os::Option::SendTimeout;
            return true;
        case SO_RCVTIMEO:
            *option = os::Option::ReceiveTimeout;
            return true;
        case SO_ERROR:
            *option = os::Option::Error;
            return true;
        case SO_TYPE:
            *option = os::Option::Type;
            return true;
        case SO_ACCEPTCONN:
            *option = os::Option::AcceptConn;
            return true;
        default:
            return false;
    }
}

// The descriptor of an IPX socket whose link carries hub records (a datagram socket, or an SPX
// socket that is not connected), or -1. A connected SPX socket's bytes take the stream path.
int framedIpx(int fd) {
    return fd >= 0 && ipx::isFramed(fd) && !ipx::settle(fd) ? fd : -1;
}

}  // namespace

bool started() {
    if (startCount.load() > 0) return true;
    WSASetLastError(WSANOTINITIALISED);
    return false;
}

}  // namespace platform::winsock

using namespace platform;
using namespace platform::winsock;
namespace os = platform::sockos;
namespace watch = platform::sockwatch;

int WSAStartup(WORD versionRequested, LPWSADATA data) {
    const int major = versionRequested & 0xFF;
    const int minor = versionRequested >> 8;
    constexpr WORD kHighest = MAKEWORD(2, 2);
    if (data == nullptr) return WSAEFAULT;
    std::memset(data, 0, sizeof *data);
    data->wHighVersion = kHighest;
    std::strncpy(data->szDescription, "Windows Sockets over BSD sockets", WSADESCRIPTION_LEN);
    std::strncpy(data->szSystemStatus, "Running", WSASYS_STATUS_LEN);
    data->iMaxSockets = 0x7FFF;
    data->iMaxUdpDg = 65467;
    if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
    data->wVersion = (major > 2 || (major == 2 && minor > 2)) ? kHighest : versionRequested;
    // The stack reads its settings when it starts: the first start of the process, or the first
    // after every start was cleaned up.
    if (startCount.fetch_add(1) == 0) loadKeepAliveTime();
    return 0;
}

int WSACleanup() {
    int count = startCount.load();
    do {
        if (count <= 0) return fail(WSANOTINITIALISED);
    } while (!startCount.compare_exchange_weak(count, count - 1));
    return 0;
}

int WSAGetLastError() {
    return static_cast<int>(GetLastError());
}

void WSASetLastError(int error) {
    SetLastError(static_cast<DWORD>(error));
}

SOCKET socket(int af, int type, int protocol) {
    if (!started()) return INVALID_SOCKET;
    if (af == AF_IPX) return openIpxSocket(type, protocol);
    if (af != AF_INET) return fail(WSAEAFNOSUPPORT), INVALID_SOCKET;
    os::Kind kind;
    if (type == SOCK_STREAM && (protocol == 0 || protocol == IPPROTO_TCP)) {
        kind = os::Kind::Stream;
    } else if (type == SOCK_DGRAM && (protocol == 0 || protocol == IPPROTO_UDP)) {
        kind = os::Kind::Datagram;
    } else {
        fail(type == SOCK_STREAM || type == SOCK_DGRAM ? WSAEPROTONOSUPPORT : WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    const int fd = os::open(kind, protocol);
    if (fd < 0) return failErrno(fd), INVALID_SOCKET;
    if (os::FdSlot* slot = os::fdSlot(fd)) slot->flags.store(0);
    // TCP receives through a buffer. Datagrams stay whole in the kernel, and IPX and SPX sockets
    // (openIpxSocket, above) read their links to the hub record by record: no buffer for them.
    if (kind == os::Kind::Stream) os::startRecvBuffer(fd);
    return static_cast<SOCKET>(fd);
}

int bind(SOCKET s, const sockaddr* name, int nameLength) {
    int fd;
    if (!enter(s, &fd)) return SOCKET_ERROR;
    if (ipx::isIpx(fd)) return ipx::bind(fd, name, nameLength);
    os::Inet4 address;
    if (const int error = readAddress(name, nameLength, &address)) return fail(error);
    allowBindBesideTimeWait(fd, address);
    if (const int rc = os::bind(fd, address); rc < 0) return failErrno(rc);
    return 0;
}

int listen(SOCKET s, int backlog) {
    int fd;
    if (!enter(s, &fd)) return SOCKET_ERROR;
    if (ipx::isIpx(fd)) return ipx::listen(fd);
    if (const int rc = os::listen(fd, backlog); rc < 0) return failErrno(rc);
    if (os::FdSlot* slot = os::fdSlot(fd)) slot->flags.fetch_or(os::kListening);
    watch::noteListen(fd);
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* address, int* addressLength) {
    int fd;
    if (!enter(s, &fd)) return INVALID_SOCKET;
    if (ipx::isIpx(fd)) return ipx::accept(fd, address, addressLength);
    if (!addressFits(address, addressLength)) return fail(WSAEFAULT), INVALID_SOCKET;
    if (const auto fault = takeSocketFault(SocketCall::Accept)) {
        watch::noteAccept(fd);
        return fail(fault->value), INVALID_SOCKET;
    }
    // One that will wait for a caller runs the thread's deferred flush first.
    if (deferredFlushPending() && os::isNonBlocking(fd) == 0 && !os::readableNow(fd))
        runDeferredFlush();
    BlockingCall call(fd);
    os::Inet4 peer;
    const int accepted = os::accept(fd, &peer);
    watch::noteAccept(fd);
    if (accepted < 0) {
        if (call.closedMeanwhile()) return fail(WSAEINTR), INVALID_SOCKET;
        return fail(accepted == -EAGAIN ? WSAEWOULDBLOCK : wsaError(-accepted)), INVALID_SOCKET;
    }
    if (os::FdSlot* slot = os::fdSlot(accepted)) slot->flags.store(os::kConnectCalled);
    os::startRecvBuffer(accepted);
    // The new socket takes the listening socket's mode and event selection, as on Windows.
    if (os::isNonBlocking(fd) == 1) os::setNonBlocking(accepted, true);
    watch::inherit(fd, accepted);
    writeAddress(peer, address, addressLength);
    return static_cast<SOCKET>(accepted);
}

int connect(SOCKET s, const sockaddr* name, int nameLength) {
    int fd;
    if (!enter(s, &fd)) return SOCKET_ERROR;
    if (ipx::isIpx(fd)) return ipx::connect(fd, name, nameLength);
    os::Inet4 address;
    if (const int error = readAddress(name, nameLength, &address)) return fail(error);
    if (const auto fault = takeSocketFault(SocketCall::Connect)) {
        if (fault->fault == SocketFault::Fail) return fail(fault->value);
        // Stall: nothing is sent, so the socket stays unconnected and never turns ready.
        return fail(os::isNonBlocking(fd) == 1 ? WSAEWOULDBLOCK : WSAETIMEDOUT);
    }
    // A blocking connect waits for the peer's answer: the thread's deferred flush goes first.
    if (deferredFlushPending() && os::isNonBlocking(fd) == 0) runDeferredFlush();
    BlockingCall call(fd);
    os::FdSlot* slot = os::fdSlot(fd);
    const bool calledBefore =
        slot && (slot->flags.fetch_or(os::kConnectCalled) & os::kConnectCalled);
    const int rc = os::connect(fd, address);
    if (rc == -EINPROGRESS) {
        if (slot) slot->flags.fetch_or(os::kConnecting);
        watch::noteConnect(fd);
        return fail(WSAEWOULDBLOCK);
    }
    if (rc < 0) return call.closedMeanwhile() ? fail(WSAEINTR) : failErrno(rc);
    if (slot) slot->flags.fetch_and(~os::kConnecting);
    // Linux answers a repeated connect with success once the first has completed; Windows says
    // the socket is already connected.
    if (calledBefore) return fail(WSAEISCONN);
    watch::noteConnect(fd);
    return 0;
}

int send(SOCKET s, const char* buffer, int length, int flags) {
    if (const int fd = framedIpx(fdOf(s)); fd >= 0 && started())
        return ipx::sendTo(fd, buffer, length, nullptr, 0);
    return sendCommon(s, buffer, length, flags, nullptr);
}

int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength) {
    if (to == nullptr) return send(s, buffer, length, flags);
    if (!started()) return SOCKET_ERROR;
    if (const int fd = fdOf(s); fd >= 0 && ipx::isIpx(fd)) {
        // A connected SPX socket ignores the address, as a connected stream socket does.
        if (framedIpx(fd) >= 0) return ipx::sendTo(fd, buffer, length, to, toLength);
        return sendCommon(s, buffer, length, flags, nullptr);
    }
    os::Inet4 address;
    if (const int error = readAddress(to, toLength, &address)) return fail(error);
    return sendCommon(s, buffer, length, flags, &address);
}

int recv(SOCKET s, char* buffer, int length, int flags) {
    return recvfrom(s, buffer, length, flags, nullptr, nullptr);
}

int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength) {
    if (const int fd = fdOf(s); fd >= 0 && ipx::isIpx(fd) && started()) {
        if (framedIpx(fd) >= 0) return ipx::recvFrom(fd, buffer, length, flags, from, fromLength);
        return recvCommon(s, buffer, length, flags, nullptr, nullptr);
    }
    return recvCommon(s, buffer, length, flags, from, fromLength);
}

int ioctlsocket(SOCKET s, LONG command, u_long* argument) {
    int fd;
    if (!enter(s, &fd)) return SOCKET_ERROR;
    if (argument == nullptr) return fail(WSAEFAULT);
    if (command == FIONBIO) {
        // Windows refuses blocking mode while WSAAsyncSelect is in force.
        if (*argument == 0 && watch::isWatched(fd)) return fail(WSAEINVAL);
        if (const int rc = os::setNonBlocking(fd, *argument != 0); rc < 0) return failErrno(rc);
        return 0;
    }
    if (command == FIONREAD && ipx::isIpx(fd)) return ipx::bytesReadable(fd, argument);
    if (command == FIONREAD) {
        unsigned long count = 0;
        if (const int rc = os::readableBytes(fd, &count); rc < 0) return failErrno(rc);
        *argument = count;
        return 0;
    }
    return fail(WSAEINVAL);
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
    int fd;
    if (!enter(s, &fd)) return SOCKET_ERROR;
    if (ipx::isIpx(fd)) {
        bool handled = false;
        const int rc = ipx::setOption(fd, level, name, value, length, &handled);
        if (handled) return rc;
    }
    os::Option option;
    if (!optionOf(level, name, &option) || option == os::Option::Error ||
        option == os::Option::Type || option == os::Option::AcceptConn)
        return fail(WSAENOPROTOOPT);
    if (value == nullptr || length < 1) return fail(WSAEFAULT);
    int first = 0, second = 0;
    if (option == os::Option::Linger) {
        if (length < static_cast<int>(sizeof(linger))) return fail(WSAEFAULT);
        linger lg;
        std::memcpy(&lg, value, sizeof lg);
        first = lg.l_onoff;
        second = lg.l_linger;
    } else if (length >= static_cast<int>(sizeof(int))) {
        std::memcpy(&first, value, sizeof first);
    } else {
        first = static_cast<unsigned char>(value[0]);  // a one-byte BOOL, as Windows accepts
    }
    if (const int rc = os::setOption(fd, option, first, second); rc < 0) return failErrno(rc);
    if (option == os::Option::KeepAlive && first != 0)
        if (const int rc = applyKeepAliveTime(fd); rc < 0) return failErrno(rc);
    return 0;
}

int getsockopt(SOCKET s, int level, int name, char* value, int* length) {
    int fd;
    if (!enter(s, &fd)) return SOCKET_ERROR;
    if (ipx::isIpx(fd)) {
        bool handled = false;
        const int rc = ipx::getOption(fd, level, name, value, length, &handled);
        if (handled) return rc;
    }
    os::Option option;
    if (!optionOf(level, name, &option)) return fail(WSAENOPROTOOPT);
    const int size = option == os::Option::Linger ? static_cast<int>(sizeof(linger))
                                                  : static_cast<int>(sizeof(int));
    if (value == nullptr || length == nullptr || *length < size) return fail(WSAEFAULT);
    int first = 0, second = 0;
    if (const int rc = os::getOption(fd, option, &first, &second); rc < 0) return failErrno(rc);
    if (option == os::Option::Error) first = wsaError(first);
    if (option == os::Option::Linger) {
        const linger lg{static_cast<u_short>(first), static_cast<u_short>(second)};
        std::memcpy(value, &lg, sizeof lg);
    } else {
        std::memcpy(value, &first, sizeof first);
    }
    *length = size;
    return 0;
}

namespace {

// getsockname and getpeername: the same checks and copy-out, with the IPX or the TCP/UDP query
// of the one end.
int endName(SOCKET s, sockaddr* name, int* nameLength, int (*ipxName)(int, sockaddr*, int*),
            int (*osName)(int, os::Inet4*)) {
    int fd;
    if (!enter(s, &fd)) return SOCKET_ERROR;
    if (ipx::isIpx(fd)) return ipxName(fd, name, nameLength);
    if (name == nullptr || !addressFits(name, nameLength)) return fail(WSAEFAULT);
    os::Inet4 address;
    if (const int rc = osName(fd, &address); rc < 0) return failErrno(rc);
    writeAddress(address, name, nameLength);
    return 0;
}

}  // namespace

int getsockname(SOCKET s, sockaddr* name, int* nameLength) {
    return endName(s, name, nameLength, ipx::localName, os::localName);
}

int getpeername(SOCKET s, sockaddr* name, int* nameLength) {
    return endName(s, name, nameLength, ipx::peerName, os::peerName);
}

int shutdown(SOCKET s, int how) {
    int fd;
    if (!enter(s, &fd)) return SOCKET_ERROR;
    if (how < SD_RECEIVE || how > SD_BOTH) return fail(WSAEINVAL);
    if (const int rc = os::shutdown(fd, how); rc < 0) return failErrno(rc);
    if (how != SD_RECEIVE)
        if (os::FdSlot* slot = os::fdSlot(fd)) slot->flags.fetch_or(os::kShutSend);
    return 0;
}

int closesocket(SOCKET s) {
    int fd;
    if (!enter(s, &fd)) return SOCKET_ERROR;
    if (const int rc = os::isSocket(fd); rc < 0) return failErrno(rc);
    if (ipx::isIpx(fd)) ipx::forget(fd);
    watch::unwatch(fd);
    if (os::FdSlot* slot = os::fdSlot(fd)) {
        slot->flags.store(0);
        slot->closeCount.fetch_add(1);
        // Closing a descriptor does not wake a thread blocked on it under Linux; a shutdown
        // does. Only then, so that an abortive close (SO_LINGER with time 0) stays a reset.
        // The released calls are let out before the descriptor goes, so none of them can touch
        // a new socket that reuses the number.
        if (slot->busy.load() > 0) {
            os::shutdown(fd, SD_BOTH);
            for (int waited = 0; slot->busy.load() > 0 && waited < kReleaseWaitMs; ++waited)
                Sleep(1);
        }
    }
    os::endRecvBuffer(fd);
    if (const int rc = os::close(fd); rc < 0) return failErrno(rc);
    return 0;
}

int WSAAsyncSelect(SOCKET s, HWND window, UINT message, LONG events) {
    int fd;
    if (!enter(s, &fd)) return SOCKET_ERROR;
    constexpr LONG kAll = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
    if (events & ~kAll) return fail(WSAEINVAL);
    if (const int rc = os::isSocket(fd); rc < 0) return failErrno(rc);
    if (events != 0)
        if (const int rc = os::setNonBlocking(fd, true); rc < 0) return failErrno(rc);
    if (const int rc = watch::watch(fd, window, message, events); rc < 0) return failErrno(rc);
    return 0;
}
