// Small POSIX socket helpers for devsim: an owning descriptor, non-blocking TCP listen and
// connect, and the addresses of a connected socket.
#pragma once

#include <cstdint>
#include <string>

namespace devsim {

// Owns one file descriptor; closes it on destruction. Move-only.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset();

  private:
    int fd_ = -1;
};

struct Endpoint {
    std::string ip;
    std::uint16_t port = 0;

    std::string text() const { return ip + ":" + std::to_string(port); }
};

// A non-blocking listening TCP socket on ip:port (port 0: any free port). On failure returns an
// invalid Fd and a message such as "bind 127.0.0.2:11000: Address already in use".
Fd listenTcp(const std::string& ip, std::uint16_t port, std::string* error);

// Starts a non-blocking connect from fromIp (any port) to `to`. *inProgress tells whether the
// connect completes later (poll for writability, then connectResult).
Fd connectTcp(const std::string& fromIp, const Endpoint& to, bool* inProgress, std::string* error);
// 0 once a pending connect succeeded, otherwise its errno.
int connectResult(int fd);

Endpoint localEndpoint(int fd);
Endpoint peerEndpoint(int fd);

std::string errorText(int err);

}  // namespace devsim
