// Running the emulated IPX network in tests: start ipxhub on a loopback port of its own and
// point this process (and the children it starts) at it through VSP_IPX_HUB.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/test_env.h"

namespace vsptest {

class IpxHub {
  public:
    // Starts ipxhub with the given network number and waits up to 10 s for its ready line.
    // With `env`, VSP_IPX_HUB is set there for the test's lifetime.
    explicit IpxHub(std::uint32_t network = 0x0000ABCD, TempEnv* env = nullptr);

    bool ready() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    std::uint32_t network() const { return network_; }
    // "127.0.0.1:PORT", the value of VSP_IPX_HUB.
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    ChildProcess& process() { return *process_; }

  private:
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
    std::uint32_t network_;
};

}  // namespace vsptest
