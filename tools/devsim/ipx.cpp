/*
 * Opens devsim's links to the IPX hub named by VSP_IPX_HUB and sets them up with blocking
 * request-and-answer exchanges. Each link first sends Hello and reads the Address the hub gives
 * it, then either binds a socket (and may listen for SPX) or joins an announced SPX connection.
 * Every answer is read as one record whose type and body size must match what the request expects,
 * and every wait is capped at kAnswerMs. On a failure the link's descriptor is closed and an error
 * text is set, so callers test only fd.valid().
 */
#include "tools/devsim/ipx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/devsim/options.h"

namespace devsim {
namespace {

// Longest wait, in milliseconds, of each poll while reading an answer or waiting to send.
constexpr int kAnswerMs = 5000;

Fd connectHub(std::string* error) {
    const char* hub = std::getenv("VSP_IPX_HUB");
    const std::string text = hub ? hub : "";
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || !isLoopbackAddress(text.substr(0, colon))) {
        *error = "VSP_IPX_HUB: not a loopback address and port: '" + text + "'";
        return Fd();
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)));
    inet_pton(AF_INET, text.substr(0, colon).c_str(), &sa.sin_addr);
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        *error = "connect to IPX hub " + text + ": " + errorText(errno);
        return Fd();
    }
    const int on = 1;
    // Records are small and each request waits for its answer, so Nagle's delay is turned off.
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool readExact(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        // Each poll waits up to kAnswerMs for more bytes; a timeout, an error, or recv returning 0
        // at a closed peer ends the read with false, and the loop carries on across partial reads.
        if (::poll(&pfd, 1, kAnswerMs) <= 0) return false;
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Reads the answer record of `type` with a body of `size` bytes.
bool readAnswer(int fd, ipxwire::Type type, std::uint8_t* body, std::size_t size) {
    std::uint8_t header[ipxwire::kHeaderSize];
    if (!readExact(fd, header, sizeof header)) return false;
    // The header's first byte is the record type and the next two the body size, high byte first;
    // a mismatch returns false before the body is read.
    if (header[0] != type || ((std::size_t{header[1]} << 8) | header[2]) != size) return false;
    return readExact(fd, body, size);
}

bool hello(int fd, std::vector<std::uint8_t> body, ipxwire::IpxAddr* local) {
    std::uint8_t address[ipxwire::kAddressBody];
    if (!ipxSend(fd, ipxwire::Hello, body) ||
        !readAnswer(fd, ipxwire::Address, address, sizeof address))
        return false;
    // The Address body holds the four-byte network and then the six-byte node.
    std::memcpy(local->network.data(), address, 4);
    std::memcpy(local->node.data(), address + 4, 6);
    return true;
}

std::vector<std::uint8_t> helloBody(ipxwire::Role role) {
    // The Hello body starts with the role byte followed by this process's id; ipxJoin appends the
    // connection id after it.
    std::vector<std::uint8_t> body{role};
    ipxwire::putU32(body, static_cast<std::uint32_t>(::getpid()));
    return body;
}

}  // namespace

bool ipxSend(int fd, ipxwire::Type type, const std::vector<std::uint8_t>& body) {
    const auto bytes = ipxwire::record(type, body);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed hub fail with an error instead of raising SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // On EAGAIN or EINTR, waits up to kAnswerMs for room and then retries the bytes still
        // unsent.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd pfd{fd, POLLOUT, 0};
            ::poll(&pfd, 1, kAnswerMs);
            continue;
        }
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

IpxLink ipxOpen(ipxwire::Role role, std::uint16_t socket, bool reuse, bool listen,
                std::string* error) {
    IpxLink link;
    link.fd = connectHub(error);
    if (!link.fd.valid()) return link;
    const int fd = link.fd.get();
    std::uint8_t bound[ipxwire::kBoundBody];
    // The Bind body is the requested socket, high byte then low byte, followed by the reuse flag
    // as 0 or 1.
    const std::vector<std::uint8_t> bind = {static_cast<std::uint8_t>(socket >> 8),
                                            static_cast<std::uint8_t>(socket),
                                            static_cast<std::uint8_t>(reuse)};
    if (!hello(fd, helloBody(role), &link.local) || !ipxSend(fd, ipxwire::Bind, bind) ||
        !readAnswer(fd, ipxwire::Bound, bound, sizeof bound) || bound[0] != ipxwire::Ok) {
        *error = "IPX bind of socket " + std::to_string(socket) + " failed";
        link.fd.reset();
        return link;
    }
    // Bound carries a status byte and then the socket actually bound, high byte first, which is
    // how a request for socket 0 learns its dynamic socket.
    link.local.socket = static_cast<std::uint16_t>((bound[1] << 8) | bound[2]);
    std::uint8_t status = ipxwire::Invalid;
    // Listen has an empty body and is sent only when asked for; its one-byte answer must be Ok.
    if (listen && (!ipxSend(fd, ipxwire::Listen, {}) ||
                   !readAnswer(fd, ipxwire::Listening, &status, 1) || status != ipxwire::Ok)) {
        *error = "SPX listen on socket " + std::to_string(socket) + " failed";
        // A failed listen closes the descriptor even though the bind succeeded, so the caller sees
        // one failure.
        link.fd.reset();
    }
    return link;
}

IpxLink ipxJoin(std::uint32_t connId, ipxwire::IpxAddr* peer, std::string* error) {
    IpxLink link;
    link.fd = connectHub(error);
    if (!link.fd.valid()) return link;
    auto body = helloBody(ipxwire::RoleJoin);
    ipxwire::putU32(body, connId);
    std::uint8_t answer[ipxwire::kConnectedBody];
    // The Connected answer is a status byte followed by the peer's address, which getAddress
    // reads.
    if (!hello(link.fd.get(), body, &link.local) ||
        !readAnswer(link.fd.get(), ipxwire::Connected, answer, sizeof answer) ||
        answer[0] != ipxwire::Ok) {
        *error = "SPX join failed";
        link.fd.reset();
        return link;
    }
    *peer = ipxwire::getAddress(answer + 1);
    return link;
}

std::string ipxText(const ipxwire::IpxAddr& a) {
    char text[40];
    // Uppercase hex, network then node then socket: network 00000001, node 02-00-00-00-00-01 and
    // socket 0x4000 give "00000001:02-00-00-00-00-01:4000", 31 characters, within the 40-byte
    // buffer.
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X:%02X-%02X-%02X-%02X-%02X-%02X:%04X",
                  a.network[0], a.network[1], a.network[2], a.network[3], a.node[0], a.node[1],
                  a.node[2], a.node[3], a.node[4], a.node[5], a.socket);
    return text;
}

}  // namespace devsim
