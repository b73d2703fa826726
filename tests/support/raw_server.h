// A plain TCP server on a loopback address, playing a raw device server in integration tests:
// it accepts the engine's connections, reads what arrives, and can end a connection with an
// orderly close or a reset.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vsptest {

class RawServer {
  public:
    // Listens on ip:port (SO_REUSEADDR) with the given accept backlog.
    RawServer(const std::string& ip, unsigned short port, int backlog = 4);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    bool ok() const { return ok_; }

    // The next connection, within the time-out; -1 when none came. The server closes it at
    // the end.
    int accept(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Reads what arrives within the time-out, up to `n` bytes.
    static std::string read(int fd, std::size_t n,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Ends an accepted connection with a reset.
    void reset(int fd);

  private:
    int fd_ = -1;
    bool ok_ = false;
    std::vector<int> accepted_;
};

// A client connection to ip:port (a loopback address), or -1 when it cannot be made.
int connectTo(const std::string& ip, unsigned short port);

}  // namespace vsptest
