// devsim's side of the device search: answers the discover (0xF6), TCP ports (0xF8) and names
// (0xE2) queries on UDP port 30718, as a device server's firmware does, unicast to the asker.
//
// It listens on the --bind address (loopback), or with --discovery-device on one interface of a
// network namespace (any address, so the limited broadcast of the discover query arrives too).
// Every query is logged as {"event":"discovery","cmd":"f6","from":"ADDR:PORT",...}; with
// --discovery-silent nothing is answered, and --discovery-delay-ms holds every answer back.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tools/devsim/event_log.h"
#include "tools/devsim/net.h"
#include "tools/devsim/options.h"

namespace devsim {

constexpr std::uint16_t DISCOVERY_PORT = 30718;

// The answer to one query, or an empty vector for a query devsim does not answer. Pure, so the
// layouts can be checked without sockets.
std::vector<std::uint8_t> discoveryAnswer(const DiscoveryOptions& device, const std::uint8_t* query,
                                          std::size_t length);

class DiscoveryResponder {
  public:
    DiscoveryResponder(const Options& options, EventLog& log) : opt_(options), log_(log) {}

    // Opens the UDP socket. False with a message when it cannot.
    bool start(std::string* error);
    int fd() const { return fd_.get(); }
    // Reads every waiting query and answers (or schedules the answers of) them.
    void onReadable();
    // Sends the answers that are due.
    void sendDue();
    // When the next held-back answer is due; time_point::max() when none is.
    std::chrono::steady_clock::time_point nextDue() const;

  private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        std::vector<std::uint8_t> answer;
        std::uint32_t addr;  // network order
        std::uint16_t port;  // network order
    };
    void send(const Pending& p);

    const Options& opt_;
    EventLog& log_;
    Fd fd_;
    std::deque<Pending> pending_;  // in the order of their due times (one delay for all)
};

}  // namespace devsim
