/*
 * Wraps a listening TCP socket that records every accepted descriptor and closes them all on
 * destruction. It also offers a static reader and a client-connect helper. accept and read both
 * poll, so neither blocks past its time-out. reset aborts one connection and drops it from the
 * record.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace vsptest {

RawServer::RawServer(const std::string& ip, unsigned short port, int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(fd_, backlog) == 0;
}

RawServer::~RawServer() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
}

int RawServer::accept(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // Returns -1 on time-out or on a poll error.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
    const int fd = ::accept(fd_, nullptr, nullptr);
    // Only successful accepts are recorded for closing.
    if (fd >= 0) accepted_.push_back(fd);
    return fd;
}

std::string RawServer::read(int fd, std::size_t n, std::chrono::milliseconds timeout) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Stops once n bytes have come, when the time is up, or when the peer closes or recv fails. It
    // returns whatever has arrived so far.
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Polls in 50 ms slices so the deadline is checked regularly.
        if (::poll(&p, 1, 50) != 1) continue;
        char buf[256];
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

void RawServer::reset(int fd) {
    // Linger on with a zero time makes close send a reset instead of an orderly end, dropping
    // unsent data.
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::shutdown(fd, SHUT_RD);
    ::close(fd);
    // Dropped from the record so the destructor does not close this number again, by then perhaps
    // another descriptor.
    accepted_.erase(std::remove(accepted_.begin(), accepted_.end(), fd), accepted_.end());
}

int connectTo(const std::string& ip, unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    // A blocking connect. On failure the socket is closed and -1 is returned.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

}  // namespace vsptest
