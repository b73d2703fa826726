// The BSD socket calls beneath the Windows Sockets stand-in (see socket_os.h).
#include "socket_os.h"

#include "deferred_flush.h"
#include "ipx_link.h"
#include "socket_recvbuf.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <string_view>

namespace platform::sockos {
namespace {

// Puts a Windows Sockets-style interface on top of BSD sockets. Each call converts Inet4 values to
// sockaddr_in, translates flag and option numbers, and reports failure as a negative errno instead
// of -1. The slots array, reached only through fdSlot for descriptors below kTrackedFds, is state
// shared across calls. It keeps per-descriptor flags (non-blocking, connecting, SPX connecting)
// that setNonBlocking, isNonBlocking, classify and pollSockets read to shape readiness the way
// Windows select reports it. pollSockets builds pollfd entries, treats input held in receive
// buffers as already readable, and may run a deferred flush before a real wait. pollReady then
// loops until something is ready or the deadline passes.
FdSlot slots[kTrackedFds];

// errno must be read right after the failing call; for example, a close on a bad descriptor gives
// -EBADF.
int result(int rc) {
    return rc < 0 ? -errno : rc;
}
long result(ssize_t rc) {
    return rc < 0 ? -static_cast<long>(errno) : static_cast<long>(rc);
}

// Address and port are copied unchanged, so both stay in network byte order.
sockaddr_in toSockaddr(Inet4 address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = address.port;
    sa.sin_addr.s_addr = address.addr;
    return sa;
}

Inet4 fromSockaddr(const sockaddr_in& sa) {
    return Inet4{sa.sin_addr.s_addr, sa.sin_port};
}

// Bits 0x1, 0x2 and 0x4 are the Windows out-of-band, peek and don't-route flags; other bits are
// dropped. MSG_NOSIGNAL is always added so that a send on a broken stream returns -EPIPE instead
// of raising SIGPIPE.
int osFlags(int flags) {
    int os = MSG_NOSIGNAL;
    if (flags & 0x1) os |= MSG_OOB;
    if (flags & 0x2) os |= MSG_PEEK;
    if (flags & 0x4) os |= MSG_DONTROUTE;
    return os;
}

struct OsOption {
    int level;
    int name;
};
// Each Option maps to one level and name; a value outside the switch falls through to name -1,
// which setsockopt and getsockopt do not accept, so the call returns an error.
OsOption osOption(Option option) {
    switch (option) {
        case Option::ReuseAddr:
            return {SOL_SOCKET, SO_REUSEADDR};
        case Option::KeepAlive:
            return {SOL_SOCKET, SO_KEEPALIVE};
        case Option::Broadcast:
            return {SOL_SOCKET, SO_BROADCAST};
        case Option::Linger:
            return {SOL_SOCKET, SO_LINGER};
        case Option::SendBuffer:
            return {SOL_SOCKET, SO_SNDBUF};
        case Option::ReceiveBuffer:
            return {SOL_SOCKET, SO_RCVBUF};
        case Option::SendTimeout:
            return {SOL_SOCKET, SO_SNDTIMEO};
        case Option::ReceiveTimeout:
            return {SOL_SOCKET, SO_RCVTIMEO};
        case Option::Error:
            return {SOL_SOCKET, SO_ERROR};
        case Option::Type:
            return {SOL_SOCKET, SO_TYPE};
        case Option::AcceptConn:
            return {SOL_SOCKET, SO_ACCEPTCONN};
        case Option::NoDelay:
            return {IPPROTO_TCP, TCP_NODELAY};
    }
    return {SOL_SOCKET, -1};
}

// The monotonic clock keeps poll deadlines from moving when the wall clock is changed.
long long nowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Windows' view of one descriptor's poll result. A connect in progress shows as writable once
// it succeeded and as exceptional once it failed (Linux reports a failed connect as writable and
// in error). A stream socket that was never connected polls as hung up and writable on Linux;
// Windows reports nothing for it. Returns false for such a socket, which cannot become ready
// while it stays unconnected.
bool classify(PollEntry& entry, short revents) {
    int type = 0;
    socklen_t length = sizeof type;
    // A descriptor that is not a socket is marked invalid, and pollReady then fails the whole wait
    // with -ENOTSOCK.
    if (getsockopt(entry.fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
        entry.invalid = true;
        return true;
    }
    FdSlot* slot = fdSlot(entry.fd);
    const bool error = revents & POLLERR;
    const bool hangup = revents & POLLHUP;
    bool readable = false, writable = false, exceptional = revents & POLLPRI;
    if (slot && (slot->flags.load() & kSpxConnecting)) {
        // An SPX connect is answered by the hub on the link: writable once accepted,
        // exceptional once refused or when the link ends.
        const int answer = ipxlink::spxConnectAnswer(entry.fd);
        // A positive answer means accepted and a negative one means refused; zero means pending,
        // unless the link itself reported an error or hang-up.
        writable = answer > 0;
        exceptional = answer < 0 || (answer == 0 && (error || hangup));
        // Answered, but not in a way this select waits for: it stays so until the answer is
        // taken, so leave it out of the rest of the wait instead of polling it again.
        if ((writable || exceptional) && !(entry.wantWrite && writable) &&
            !(entry.wantExcept && exceptional))
            return false;
    } else if (type != SOCK_STREAM) {
        // On a datagram socket an error counts as readable, so the next receive returns the
        // pending error.
        readable = revents & (POLLIN | POLLERR);
        writable = revents & POLLOUT;
    } else if (slot && (slot->flags.load() & kConnecting)) {
        // A non-blocking TCP connect still in progress: POLLOUT without error means it succeeded,
        // and clearing kConnecting sends later polls down the ordinary connected path.
        if (error || hangup) {
            exceptional = true;
        } else if (revents & POLLOUT) {
            writable = true;
            slot->flags.fetch_and(~kConnecting);
        }
    } else if (hangup && !(revents & POLLIN)) {
        // A hang-up with nothing to read is the never-connected case described above.
        return false;
    } else {
        // On a connected stream, peer close, hang-up and error all count as readable, so the next
        // recv returns 0 or the error.
        readable = revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR);
        writable = revents & POLLOUT;
    }
    // Readiness is reported only for the conditions the caller asked about.
    entry.readable = entry.wantRead && readable;
    entry.writable = entry.wantWrite && writable;
    entry.exceptional = entry.wantExcept && exceptional;
    return true;
}

}  // namespace

// Descriptors outside 0 to kTrackedFds-1, such as -1, have no slot, and callers must handle
// nullptr.
FdSlot* fdSlot(int fd) {
    return fd >= 0 && fd < kTrackedFds ? &slots[fd] : nullptr;
}

int open(Kind kind, int protocol) {
    // SOCK_CLOEXEC keeps the socket from leaking into processes started with exec.
    const int type = (kind == Kind::Stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC;
    return result(::socket(AF_INET, type, protocol));
}

int close(int fd) {
    return result(::close(fd));
}

int isSocket(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    return result(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length));
}

int bind(int fd, Inet4 address) {
    const sockaddr_in sa = toSockaddr(address);
    return result(::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa));
}

int listen(int fd, int backlog) {
    return result(::listen(fd, backlog));
}

int accept(int fd, Inet4* peer) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    // accept4 sets close-on-exec on the accepted socket in the same call, with no window before it
    // is set.
    const int accepted = accept4(fd, reinterpret_cast<sockaddr*>(&sa), &length, SOCK_CLOEXEC);
    if (accepted < 0) return -errno;
    if (peer) *peer = fromSockaddr(sa);
    return accepted;
}

int connect(int fd, Inet4 address) {
    const sockaddr_in sa = toSockaddr(address);
    return result(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa));
}

long send(int fd, const void* data, std::size_t length, int flags) {
    return result(::send(fd, data, length, osFlags(flags)));
}

long sendTo(int fd, const void* data, std::size_t length, int flags, Inet4 to) {
    const sockaddr_in sa = toSockaddr(to);
    return result(::sendto(fd, data, length, osFlags(flags), reinterpret_cast<const sockaddr*>(&sa),
                           sizeof sa));
}

long recv(int fd, void* data, std::size_t length, int flags) {
    // MSG_NOSIGNAL only matters for sends, so it is removed for receives.
    return result(::recv(fd, data, length, osFlags(flags) & ~MSG_NOSIGNAL));
}

long recvFrom(int fd, void* data, std::size_t length, int flags, Inet4* from) {
    sockaddr_in sa{};
    socklen_t saLength = sizeof sa;
    const ssize_t n = ::recvfrom(fd, data, length, osFlags(flags) & ~MSG_NOSIGNAL,
                                 reinterpret_cast<sockaddr*>(&sa), &saLength);
    if (n < 0) return -errno;
    // A source that is not IPv4 is reported as a zeroed Inet4.
    if (from) *from = sa.sin_family == AF_INET ? fromSockaddr(sa) : Inet4{};
    return n;
}

int shutdown(int fd, int how) {
    // 0 shuts reading, 1 shuts writing, and any other value, such as 2, shuts both.
    const int osHow = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    return result(::shutdown(fd, osHow));
}

int localName(int fd, Inet4* name) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return -errno;
    *name = fromSockaddr(sa);
    return 0;
}

int peerName(int fd, Inet4* name) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return -errno;
    *name = fromSockaddr(sa);
    return 0;
}

int setNonBlocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -errno;
    const int rc = result(fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)));
    // The slot's copy of the mode changes only when fcntl succeeded, so it stays equal to the
    // kernel's.
    if (FdSlot* slot = fdSlot(fd); slot && rc == 0) {
        if (on)
            slot->flags.fetch_or(kNonBlocking);
        else
            slot->flags.fetch_and(~kNonBlocking);
    }
    return rc;
}

int isNonBlocking(int fd) {
    // Every blocking receive asks: the mode kept at the last change spares it a system call.
    if (const FdSlot* slot = fdSlot(fd)) return (slot->flags.load() & kNonBlocking) ? 1 : 0;
    // Untracked descriptors are asked directly.
    const int flags = fcntl(fd, F_GETFL);
    return flags < 0 ? -errno : (flags & O_NONBLOCK) ? 1 : 0;
}

int bytesReadable(int fd, unsigned long* count) {
    int available = 0;
    if (ioctl(fd, FIONREAD, &available) != 0) return -errno;
    *count = static_cast<unsigned long>(std::max(available, 0));
    return 0;
}

int setOption(int fd, Option option, int value, int value2) {
    const OsOption os = osOption(option);
    if (option == Option::Linger) {
        // For Linger, value is on or off and value2 is the time in seconds.
        const ::linger lg{value != 0, value2};
        return result(setsockopt(fd, os.level, os.name, &lg, sizeof lg));
    }
    if (option == Option::SendTimeout || option == Option::ReceiveTimeout) {
        // Milliseconds become a timeval; for example, 2500 becomes 2 seconds and 500000
        // microseconds.
        const timeval tv{value / 1000, (value % 1000) * 1000};
        return result(setsockopt(fd, os.level, os.name, &tv, sizeof tv));
    }
    return result(setsockopt(fd, os.level, os.name, &value, sizeof value));
}

int setKeepAliveTiming(int fd, int idleSeconds, int intervalSeconds, int probes) {
    int type = 0;
    int protocol = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return -errno;
    length = sizeof protocol;
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0) return -errno;
    // A socket that is not TCP is left unchanged and still reports success.
    if (type != SOCK_STREAM || protocol != IPPROTO_TCP) return 0;
    // The options are set in order and the first failure stops the rest; options set before it
    // stay applied.
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0)
        return -errno;
    return 0;
}

int getOption(int fd, Option option, int* value, int* value2) {
    const OsOption os = osOption(option);
    if (option == Option::Linger) {
        ::linger lg{};
        socklen_t length = sizeof lg;
        if (getsockopt(fd, os.level, os.name, &lg, &length) != 0) return -errno;
        *value = lg.l_onoff;
        if (value2) *value2 = lg.l_linger;
        return 0;
    }
    if (option == Option::SendTimeout || option == Option::ReceiveTimeout) {
        timeval tv{};
        socklen_t length = sizeof tv;
        if (getsockopt(fd, os.level, os.name, &tv, &length) != 0) return -errno;
        *value = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
        return 0;
    }
    socklen_t length = sizeof *value;
    const int rc = getsockopt(fd, os.level, os.name, value, &length);
    // Type is reported in Windows numbering: 1 for a stream socket and 2 for anything else.
    if (rc == 0 && option == Option::Type) *value = *value == SOCK_STREAM ? 1 : 2;
    return result(rc);
}

namespace {

// One poll of the entries, repeated until one is ready or the time-out passes. `held` marks the
// entries that are readable from their receive buffers whatever the kernel says.
int pollReady(std::vector<pollfd>& fds, std::vector<PollEntry>& entries,
              const std::vector<bool>& held, long timeoutMs) {
    // A negative time-out waits without limit, marked by the LLONG_MAX deadline.
    const long long deadline = timeoutMs < 0 ? LLONG_MAX : nowMs() + timeoutMs;
    for (;;) {
        const long long left = deadline == LLONG_MAX ? -1 : std::max(0LL, deadline - nowMs());
        // The wait is capped near 2^30 ms to fit poll's int argument; the loop polls again while
        // time remains.
        const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::min(left, 1LL << 30)));
        // An interrupted poll is not an error: the loop recomputes the time left and polls again.
        if (rc < 0 && errno != EINTR) return -errno;
        int ready = 0;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            PollEntry& e = entries[i];
            if (rc > 0 && fds[i].revents != 0) {
                // POLLNVAL means the descriptor is not open, which fails the whole wait.
                if (fds[i].revents & POLLNVAL) return -EBADF;
                if (!classify(e, fds[i].revents)) {
                    fds[i].fd = -1;  // never connected: leave it out of the rest of the wait
                    continue;
                }
                if (e.invalid) return -ENOTSOCK;
            }
            // Held input counts even when poll found nothing, so a zero time-out still reports it.
            if (held[i]) e.readable = true;
            ready += e.readable + e.writable + e.exceptional;
        }
        if (ready > 0) return ready;
        // A zero time-out polls exactly once. Otherwise, time left hits 0 only after the deadline
        // has passed.
        if (left == 0) return 0;
    }
}

}  // namespace

bool readableNow(int fd) {
    // A zero time-out only samples the current state and never blocks.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

int pollSockets(std::vector<PollEntry>& entries, long timeoutMs) {
    std::vector<pollfd> fds(entries.size());
    std::vector<bool> held(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PollEntry& e = entries[i];
        short events = 0;
        if (e.wantRead) events |= POLLIN | POLLRDHUP;
        if (e.wantWrite) events |= POLLOUT;
        if (e.wantExcept) events |= POLLPRI;
        // A connecting SPX socket's link is writable from the start; its answer arrives to read.
        if (const FdSlot* slot = fdSlot(e.fd); slot && (slot->flags.load() & kSpxConnecting))
            events = POLLIN;
        fds[i] = pollfd{e.fd, events, 0};
        // Buffered input is readable now: the kernel is only asked what else is ready.
        held[i] = e.wantRead && heldInput(e.fd).any();
        // With input already on hand the kernel is polled without waiting.
        if (held[i]) timeoutMs = 0;
    }
    // Asked without waiting first when the thread has a deferred flush, so that the flush runs
    // only before a real wait.
    if (timeoutMs != 0 && deferredFlushPending()) {
        // Any nonzero result, including a negative error, returns at once and leaves the flush for
        // a later call.
        if (const int ready = pollReady(fds, entries, held, 0); ready != 0) return ready;
        runDeferredFlush();
    }
    return pollReady(fds, entries, held, timeoutMs);
}

namespace {

// Names under the reserved top-level domain "invalid" never resolve (RFC 6761, section 6.4),
// and a resolver library should answer so at once instead of asking a name server.
bool underInvalidDomain(const char* name) {
    std::string_view text(name);
    // A trailing root dot is ignored, so "host.invalid." matches like "host.invalid".
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    constexpr std::string_view kTld = "invalid";
    if (text.size() < kTld.size()) return false;
    const std::string_view tail = text.substr(text.size() - kTld.size());
    for (std::size_t i = 0; i < kTld.size(); ++i) {
        const char c = tail[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kTld[i]) return false;
    }
    // The match must cover the whole name or start just after a dot: "INVALID" and "a.invalid"
    // match, while "notinvalid" does not.
    return text.size() == kTld.size() || text[text.size() - kTld.size() - 1] == '.';
}

}  // namespace

int resolveIpv4(const char* name, std::string* canonicalName, std::vector<std::uint32_t>* addrs) {
    if (underInvalidDomain(name)) return kResolveNotFound;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(name, nullptr, &hints, &found);
    if (rc != 0) {
        switch (rc) {
            case EAI_NONAME:
                return kResolveNotFound;
            case EAI_AGAIN:
                return kResolveTryAgain;
            case EAI_NODATA:
            case EAI_ADDRFAMILY:
                return kResolveNoData;
            default:
                return kResolveFailed;
        }
    }
    // From here on, the list is freed on every return.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
    *canonicalName = found->ai_canonname ? found->ai_canonname : name;
    addrs->clear();
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET) continue;
        const std::uint32_t addr =
            reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
        // Duplicate addresses are skipped, and the first-seen order is kept.
        if (std::find(addrs->begin(), addrs->end(), addr) == addrs->end()) addrs->push_back(addr);
    }
    // A lookup that yields no IPv4 address is reported as no data.
    return addrs->empty() ? kResolveNoData : 0;
}

std::string localHostName() {
    char name[256] = {};
    // Passing one byte less than the buffer keeps the last byte zero, so a truncated name stays
    // terminated.
    if (gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

int listInterfaces(std::vector<InterfaceAddress>* list) {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return -errno;
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(all, ::freeifaddrs);
    list->clear();
    for (const ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
        // Only IPv4 entries are listed; interfaces without an address are skipped.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        InterfaceAddress entry;
        entry.addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        // Without a netmask, the entry keeps its default netmask.
        if (i->ifa_netmask != nullptr)
            entry.netmask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
        entry.up = (i->ifa_flags & IFF_UP) != 0;
        entry.broadcastCapable = (i->ifa_flags & IFF_BROADCAST) != 0;
        entry.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        entry.pointToPoint = (i->ifa_flags & IFF_POINTOPOINT) != 0;
        entry.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
        // The broadcast address is filled only for broadcast-capable interfaces that give an IPv4
        // one.
        if (entry.broadcastCapable && i->ifa_broadaddr != nullptr &&
            i->ifa_broadaddr->sa_family == AF_INET)
            entry.broadcast =
                reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr;
        list->push_back(entry);
    }
    return 0;
}

}  // namespace platform::sockos
