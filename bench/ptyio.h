// The application's side of a benchmark: a serial port opened as an application opens it
// (termios raw mode, optionally a speed), and the timed exchanges on it. Every wait is bounded
// by a deadline and ends early when the run is interrupted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// An open serial port (a pseudo-terminal slave, through its link). Closes on destruction.
class SerialPort {
  public:
    // Opens `path` non-blocking and sets raw mode, keeping the speed found at open, so that no
    // new settings reach the engine (its sending stays unpaced until someone sets a speed).
    explicit SerialPort(const std::string& path);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Sets a new speed with tcsetattr, as an application changes it on an open port: the
    // engine then gets new settings and paces its sending to them.
    bool setSpeed(unsigned baud);

    bool ok() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    std::string error_;
};

struct Outcome {
    bool ok = false;
    std::string error;  // when not ok: what went wrong, with the bytes moved so far
    double seconds = 0;
    std::uint64_t bytes = 0;  // bytes that made it (all of them when ok)
};

// Writes `size` bytes and reads them back as one round trip, `count` times after `warmup`
// untimed ones; the round-trip times in microseconds. Fails on a wrong echo or a round trip
// that takes longer than `perTrip`.
Outcome roundTrips(int fd, std::size_t size, int warmup, int count, std::vector<double>* micros,
                   std::chrono::milliseconds perTrip = std::chrono::seconds(2));

// Writes `total` bytes; done when `delivered()` (bytes the peer has) reaches `total`. Timed from
// the first write to the poll that sees the last byte delivered (polled every millisecond).
Outcome sendTo(int fd, std::uint64_t total, const std::function<std::uint64_t()>& delivered,
               std::chrono::milliseconds limit);

// Writes `total` bytes from a second thread while reading the echo on this one, checking every
// byte; timed from the first write to the last byte read.
Outcome echoLoop(int fd, std::uint64_t total, std::chrono::milliseconds limit);

// Median and 99th percentile (nearest rank) of a sample; sorts it.
double percentile(std::vector<double>& sample, double fraction);

}  // namespace bench
