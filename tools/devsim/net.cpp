/*
 * Wraps POSIX descriptors and IPv4 TCP sockets. Fd closes what it owns and hands ownership on by
 * move or release, and the helpers build sockaddr_in values from dotted text, open non-blocking
 * sockets, and turn failures into "what: reason" messages. The reason is taken from errno at the
 * moment of failure, so fail must run straight after the call that failed.
 */
#include "tools/devsim/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace devsim {

Fd& Fd::operator=(Fd&& other) noexcept {
    // Self-assignment is skipped, since reset would otherwise close the descriptor about to be
    // kept.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

// Gives up ownership without closing; this Fd is left invalid at -1.
int Fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string errorText(int err) {
    return std::strerror(err);
}

namespace {

bool toSockaddr(const std::string& ip, std::uint16_t port, sockaddr_in* out) {
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    // Only dotted IPv4 text is accepted: inet_pton returns 1 for that, and anything else makes
    // this false.
    return inet_pton(AF_INET, ip.c_str(), &out->sin_addr) == 1;
}

Endpoint fromSockaddr(const sockaddr_in& addr) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return {text, ntohs(addr.sin_port)};
}

Fd fail(const std::string& what, std::string* error) {
    *error = what + ": " + errorText(errno);
    return Fd();
}

}  // namespace

Fd listenTcp(const std::string& ip, std::uint16_t port, std::string* error) {
    const std::string where = ip + ":" + std::to_string(port);
    sockaddr_in addr;
    if (!toSockaddr(ip, port, &addr)) {
        *error = "bad address " + where;
        return Fd();
    }
    // Non-blocking, so an accept on this socket returns at once when no connection is waiting.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail("socket", error);
    // A restarted simulator must get its ports back while old connections sit in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail("bind " + where, error);
    // Up to 16 connections can wait in the queue before they are accepted.
    if (::listen(fd.get(), 16) != 0) return fail("listen " + where, error);
    return fd;
}

Fd connectTcp(const std::string& fromIp, const Endpoint& to, bool* inProgress, std::string* error) {
    *inProgress = false;
    sockaddr_in from, dest;
    if (!toSockaddr(fromIp, 0, &from) || !toSockaddr(to.ip, to.port, &dest)) {
        *error = "bad address " + to.text();
        return Fd();
    }
    // The socket is bound to fromIp with port 0 below, so the kernel picks the source port.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail("socket", error);
    // The call comes from our own address: the engine opens its control connection to the
    // address a call came from, and that must be this simulator.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        return fail("bind " + fromIp, error);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&dest), sizeof dest) != 0) {
        // A non-blocking connect usually returns EINPROGRESS; that is not a failure, and the
        // caller completes it with connectResult once the socket turns writable.
        if (errno != EINPROGRESS) return fail("connect " + to.text(), error);
        *inProgress = true;
    }
    return fd;
}

int connectResult(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR yields the pending connect error and clears it; if getsockopt itself fails, its
    // errno is returned instead.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

Endpoint localEndpoint(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // On failure an empty Endpoint results: ip "" and port 0.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
    return fromSockaddr(addr);
}

Endpoint peerEndpoint(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
    return fromSockaddr(addr);
}

}  // namespace devsim
