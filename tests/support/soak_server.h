// A device server for the port soak test that misbehaves at random: on a loopback address of its
// own it accepts the engine's data connections (raw, or in-band with two-byte commands that it
// takes out of the stream), echoes every whole record it receives, and between spells of normal
// service refuses connections, resets or closes the ones it has, or stalls them. Seeded, so a run
// can be repeated; it keeps everything it received per connection for the check.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/soak_check.h"

namespace vsptest::soak {

class SoakServer {
  public:
    // Listens on ip (a raw data port, or for `inband` a data port 11000 above the service port).
    SoakServer(std::string ip, bool inband, unsigned seed);
    ~SoakServer();
    SoakServer(const SoakServer&) = delete;
    SoakServer& operator=(const SoakServer&) = delete;

    bool ready() const { return dataPort_ != 0; }
    // The port the registry's service text names.
    std::uint16_t servicePort() const {
        return static_cast<std::uint16_t>(inband_ ? dataPort_ - 11000 : dataPort_);
    }
    const std::string& ip() const { return ip_; }

    void startMisbehaving();
    // Back to steady service: listening, nothing stalled.
    void behave();
    // Whether every connection it accepted has ended.
    bool idle() const;

    std::vector<ConnLog> connections() const;
    std::vector<Unsteady> unsteady() const;
    // How often each misdeed happened, for the test's report.
    std::string misdeeds() const;

  private:
    struct Conn {
        int fd = -1;
        bool closing = false;  // our side is shut; read to the end
        bool escape = false;   // in-band: the last byte was 0xFF
        std::size_t echoed = 0;
        std::string out;      // echo bytes not sent yet
        std::size_t log = 0;  // index into logs_
    };

    void run();
    bool listen();
    void accept();
    void serve(Conn& c, short revents);
    void misbehave();
    void endAll(bool reset);
    void end(Conn& c);

    const std::string ip_;
    const bool inband_;
    std::uint16_t dataPort_ = 0;
    int listener_ = -1;
    std::vector<Conn> conns_;
    std::mt19937 random_;
    Clock::time_point next_;
    Clock::time_point stallUntil_{};
    Clock::time_point refuseUntil_{};
    std::atomic<unsigned> counts_[4] = {};  // refusals, resets, closes, stalls

    mutable std::mutex lock_;  // guards logs_ and spells_
    std::vector<ConnLog> logs_;
    std::vector<Unsteady> spells_;

    std::atomic<bool> misbehaving_{false};
    std::atomic<bool> behaveNow_{false};
    std::atomic<std::size_t> open_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace vsptest::soak
