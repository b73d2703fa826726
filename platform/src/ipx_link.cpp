// The TCP link of an IPX or SPX socket to the hub (see ipx_link.h).
#include "ipx_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/ipxwire.h"

namespace platform::ipxlink {
namespace {

// The clock is monotonic, so changes to the wall clock do not move deadlines.
long long nowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for `events` until the deadline (LLONG_MAX: none). 1 ready, 0 time-out, -errno.
int waitFor(int fd, short events, long long deadline) {
    for (;;) {
        // A left of -1 makes poll wait without limit. Because left is recomputed on every pass, a
        // poll interrupted by EINTR resumes with the time that remains and not the full timeout.
        const long long left = deadline == LLONG_MAX ? -1 : deadline - nowMs();
        if (deadline != LLONG_MAX && left <= 0) return 0;
        pollfd p{fd, events, 0};
        // The wait is capped at 2^30 ms so that it fits in poll's int.
        const int rc = ::poll(&p, 1, left < 0 ? -1 : static_cast<int>(std::min(left, 1LL << 30)));
        if (rc < 0 && errno != EINTR) return -errno;
        // A poll that returns 0 loops back, and the deadline check above then returns 0.
        if (rc > 0) return 1;
    }
}

// "127.x.y.z:port" of VSP_IPX_HUB. Anything but a loopback address is refused, so that the
// emulated network never sends to another machine.
bool hubAddress(std::string_view text, sockaddr_in* out) {
    // The last colon separates the port.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string host(text.substr(0, colon));
    in_addr ip{};
    // In host byte order, the top octet must be 127.
    if (inet_pton(AF_INET, host.c_str(), &ip) != 1 || (ntohl(ip.s_addr) >> 24) != 127) return false;
    unsigned port = 0;
    const auto rest = text.substr(colon + 1);
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    if (ec != std::errc() || end != rest.data() + rest.size() || port == 0 || port > 65535)
        return false;
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_addr = ip;
    out->sin_port = htons(static_cast<std::uint16_t>(port));
    return true;
}

}  // namespace

int openHub() {
    const char* hub = std::getenv("VSP_IPX_HUB");
    // An unset or empty variable gives -EAFNOSUPPORT and an unusable address gives -ENETDOWN;
    // other failures return the negated errno of socket or connect.
    if (hub == nullptr || *hub == '\0') return -EAFNOSUPPORT;
    sockaddr_in sa;
    if (!hubAddress(hub, &sa)) return -ENETDOWN;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        // errno is saved because close may change it.
        const int error = errno;
        ::close(fd);
        return -error;
    }
    // Datagrams and short SPX writes go out at once, as they would on the wire.
    const int on = 1;
    // The result is ignored: if the option cannot be set, the link still works, with Nagle left
    // on.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Returns 0 or -errno. On a non-blocking socket, EAGAIN waits without a deadline until the socket
// is writable and then sends again.
int writeAll(int fd, const void* data, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
            if (const int rc = waitFor(fd, POLLOUT, LLONG_MAX); rc < 0) return rc;
            continue;
        }
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return 0;
}

long readExact(int fd, void* data, std::size_t length, long timeoutMs) {
    // A negative timeout means no deadline. The deadline covers the whole read, not each chunk.
    const long long deadline = timeoutMs < 0 ? LLONG_MAX : nowMs() + timeoutMs;
    auto* p = static_cast<std::uint8_t*>(data);
    std::size_t got = 0;
    while (got < length) {
        // MSG_DONTWAIT keeps all blocking inside waitFor, under the deadline.
        const ssize_t n = ::recv(fd, p + got, length - got, MSG_DONTWAIT);
        // End of stream returns -ECONNRESET even after part of the data arrived, and that part is
        // not returned.
        if (n == 0) return -ECONNRESET;
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
        const int rc = waitFor(fd, POLLIN, deadline);
        if (rc < 0) return rc;
        if (rc == 0) return -ETIMEDOUT;
    }
    return static_cast<long>(length);
}

long peek(int fd, void* data, std::size_t length) {
    for (;;) {
        const ssize_t n = ::recv(fd, data, length, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return n;
        // A zero result for a zero-length request is not the end of the stream.
        if (n == 0) return length == 0 ? 0 : -ECONNRESET;
        if (errno == EINTR) continue;
        // When no data has arrived yet, 0 is returned, the same as for an empty request.
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
    }
}

int waitReadable(int fd, long timeoutMs) {
    return waitFor(fd, POLLIN, timeoutMs < 0 ? LLONG_MAX : nowMs() + timeoutMs);
}

long waiting(int fd) {
    int count = 0;
    // FIONREAD gives the number of bytes queued for reading.
    if (ioctl(fd, FIONREAD, &count) != 0) return -errno;
    return count;
}

int spxConnectAnswer(int fd) {
    std::uint8_t answer[ipxwire::kHeaderSize + ipxwire::kConnectedBody];
    const long n = peek(fd, answer, sizeof answer);
    if (n < 0) return -1;
    // Returns 1 for an accepted connection, 0 while the whole answer has not yet arrived, and -1
    // for an error or any other answer. Peeking leaves the bytes queued for a later read.
    if (n < static_cast<long>(sizeof answer)) return 0;
    return answer[0] == ipxwire::Connected && answer[ipxwire::kHeaderSize] == ipxwire::Ok ? 1 : -1;
}

unsigned processId() {
    return static_cast<unsigned>(::getpid());
}

}  // namespace platform::ipxlink
