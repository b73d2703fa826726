// A TCP server on loopback that never answers a new connection: its accept backlog of 0 is
// filled by one connection that is never accepted, and Linux then drops further handshakes
// instead of refusing them, as packets to a host that is gone are lost. It stays on loopback and
// needs no privileges, where a network namespace that drops packets would need both.
#pragma once

#include <string>

namespace vsptest {

class FullServer {
  public:
    FullServer(const std::string& ip, unsigned short port);
    ~FullServer();
    FullServer(const FullServer&) = delete;
    FullServer& operator=(const FullServer&) = delete;
    bool ok() const { return ok_; }

  private:
    int listener_ = -1;
    int filler_ = -1;
    bool ok_ = false;
};

}  // namespace vsptest
