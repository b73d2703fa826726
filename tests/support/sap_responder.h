// A scripted SAP responder for tests: a thread with an IPX socket on the SAP socket (0x0452) of
// this process's node that counts the queries it hears and answers each with fixed datagrams.
// Needs Windows Sockets started and VSP_IPX_HUB set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vsptest {

// One 64-byte SAP response entry.
std::vector<std::uint8_t> sapEntry(std::uint16_t type, const std::string& name,
                                   std::uint32_t network, const std::uint8_t (&node)[6],
                                   std::uint16_t socket);
// A response datagram: type 0x0002 and the entries.
std::vector<std::uint8_t> sapResponse(const std::vector<std::vector<std::uint8_t>>& entries);

class SapResponder {
  public:
    // Each query is answered with `replies` in order, `gap` apart (a slower server after a
    // quick one).
    explicit SapResponder(std::vector<std::vector<std::uint8_t>> replies,
                          std::chrono::milliseconds gap = std::chrono::milliseconds(0));
    ~SapResponder();
    SapResponder(const SapResponder&) = delete;
    SapResponder& operator=(const SapResponder&) = delete;

    bool ready() const { return ready_; }
    int queries() const { return queries_.load(); }
    // This process's node and the hub's network, as the responder's socket has them.
    const std::uint8_t* node() const { return node_; }
    std::uint32_t network() const { return network_; }

  private:
    void run();

    std::vector<std::vector<std::uint8_t>> replies_;
    std::chrono::milliseconds gap_;
    std::uintptr_t socket_;
    bool ready_ = false;
    std::uint8_t node_[6] = {};
    std::uint32_t network_ = 0;
    std::atomic<int> queries_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace vsptest
