/*
 * Drives one pseudo-terminal port for the benchmark. It opens the port raw and non-blocking, then
 * measures round trips, one-way sends and a full-duplex echo. Each of these carries a
 * position-derived byte pattern that is checked where it comes back. writeAll and readSome wrap
 * the non-blocking calls in poll waits of at most 100 ms, checking interrupted() and a deadline
 * between waits. Each measurement reports ok, bytes, seconds and the first error in an Outcome,
 * and percentile summarizes round-trip times.
 */
#include "bench/ptyio.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "bench/proc.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// B0 marks a rate outside this list, and setSpeed refuses it.
speed_t speedCode(unsigned baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 921600:
            return B921600;
        default:
            return B0;
    }
}

// A byte stream that shows lost, doubled or reordered blocks: position modulo a prime.
std::uint8_t patternByte(std::uint64_t position) {
    return static_cast<std::uint8_t>(position % 251);
}

// Past the deadline this gives 0, so poll returns at once and the caller's deadline check ends the
// loop.
int msLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Short slices, so an interrupt is noticed soon.
    return static_cast<int>(std::clamp<long long>(left, 0, 100));
}

// Writes all of data before the deadline. False with *error set otherwise.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size, Clock::time_point deadline,
              std::string* error) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // EAGAIN means the port's buffer is full and EINTR means a signal arrived; both wait and
        // retry.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            *error = std::string("write: ") + std::strerror(errno);
            return false;
        }
        if (interrupted() || Clock::now() >= deadline) {
            *error = interrupted() ? "interrupted" : "write timed out";
            return false;
        }
        // poll's result is not checked: the loop simply retries the write and checks the deadline
        // again.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, msLeft(deadline));
    }
    return true;
}

// Reads up to `size` bytes, waiting until some arrive or the deadline passes. The count read,
// 0 on time-out, -1 with *error set on failure.
ssize_t readSome(int fd, std::uint8_t* data, std::size_t size, Clock::time_point deadline,
                 std::string* error) {
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n > 0) return n;
        // End of file is a failure here, not a time-out, because the other side is gone.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            // A pseudo-terminal whose other side went away reads EIO (or end of file).
            *error = n == 0 ? "end of file" : std::string("read: ") + std::strerror(errno);
            return -1;
        }
        // Both a time-out and an interrupt return 0; callers tell them apart through
        // interrupted().
        if (interrupted() || Clock::now() >= deadline) return 0;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, msLeft(deadline));
    }
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

SerialPort::SerialPort(const std::string& path) {
    // O_NONBLOCK makes read and write return EAGAIN instead of blocking, so all waiting goes
    // through poll with a deadline.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = "open " + path + ": " + std::strerror(errno);
        return;
    }
    termios t{};
    bool set = ::tcgetattr(fd_, &t) == 0;
    if (set) {
        ::cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    }
    // On any termios failure the port is closed and fd_ set to -1, with the reason kept in error_.
    if (!set || ::tcsetattr(fd_, TCSANOW, &t) != 0) {
        error_ = "termios on " + path + ": " + std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
    }
}

bool SerialPort::setSpeed(unsigned baud) {
    termios t{};
    if (fd_ < 0 || speedCode(baud) == B0 || ::tcgetattr(fd_, &t) != 0) return false;
    // Input and output get the same rate, and the attributes change only if both cfset calls
    // succeed.
    return ::cfsetispeed(&t, speedCode(baud)) == 0 && ::cfsetospeed(&t, speedCode(baud)) == 0 &&
           ::tcsetattr(fd_, TCSANOW, &t) == 0;
}

SerialPort::~SerialPort() {
    if (fd_ >= 0) ::close(fd_);
}

Outcome roundTrips(int fd, std::size_t size, int warmup, int count, std::vector<double>* micros,
                   std::chrono::milliseconds perTrip) {
    Outcome result;
    std::vector<std::uint8_t> message(size), echo(size);
    micros->clear();
    micros->reserve(static_cast<std::size_t>(count));
    const auto begin = Clock::now();
    for (int trip = 0; trip < warmup + count; ++trip) {
        // The pattern continues across trips: trip 2 with size 64 starts at position 128, so a
        // late echo of an earlier trip shows as different.
        for (std::size_t i = 0; i < size; ++i) message[i] = patternByte(trip * size + i);
        const auto start = Clock::now();
        // One deadline covers both the write and the whole echo of this trip.
        const auto deadline = start + perTrip;
        if (!writeAll(fd, message.data(), size, deadline, &result.error)) return result;
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = readSome(fd, echo.data() + got, size - got, deadline, &result.error);
            if (n < 0) return result;
            if (n == 0) {
                result.error = "round trip " + std::to_string(trip) + ": " + std::to_string(got) +
                               " of " + std::to_string(size) + " bytes came back in time";
                return result;
            }
            got += static_cast<std::size_t>(n);
        }
        // The time is taken before comparing, so the check is not counted in the trip.
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (echo != message) {
            result.error = "round trip " + std::to_string(trip) + ": the echo differs";
            return result;
        }
        // Warm-up trips are checked and counted in bytes but not timed.
        if (trip >= warmup) micros->push_back(us);
        result.bytes += size;
    }
    result.ok = true;
    result.seconds = secondsSince(begin);
    return result;
}

// Writes total pattern bytes, then polls delivered() every millisecond until it reports them all.
// seconds therefore runs to delivery, not to the last write.
Outcome sendTo(int fd, std::uint64_t total, const std::function<std::uint64_t()>& delivered,
               std::chrono::milliseconds limit) {
    Outcome result;
    std::vector<std::uint8_t> block(65536);
    const auto start = Clock::now();
    const auto deadline = start + limit;
    for (std::uint64_t sent = 0; sent < total;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - sent));
        for (std::size_t i = 0; i < n; ++i) block[i] = patternByte(sent + i);
        if (!writeAll(fd, block.data(), n, deadline, &result.error)) {
            // On a write failure, bytes reports what was delivered, not what was written, and
            // seconds stays 0.
            result.bytes = delivered();
            result.error += " after " + std::to_string(result.bytes) + " bytes delivered";
            return result;
        }
        sent += n;
    }
    for (;;) {
        result.bytes = delivered();
        if (result.bytes >= total) break;
        if (interrupted() || Clock::now() >= deadline) {
            result.error = std::string(interrupted() ? "interrupted" : "timed out") + " with " +
                           std::to_string(result.bytes) + " of " + std::to_string(total) +
                           " bytes delivered";
            result.seconds = secondsSince(start);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    result.seconds = secondsSince(start);
    result.ok = true;
    return result;
}

Outcome echoLoop(int fd, std::uint64_t total, std::chrono::milliseconds limit) {
    Outcome result;
    const auto start = Clock::now();
    const auto deadline = start + limit;
    std::atomic<bool> stop{false};
    std::string writeError;
    // The writer runs on its own thread, so reading and checking the echo proceeds while writing
    // continues.
    std::thread writer([&] {
        std::vector<std::uint8_t> block(4096);
        std::size_t offset = 0, filled = 0;
        for (std::uint64_t sent = 0; sent < total && !stop;) {
            // The block is refilled only once it has been written out, so a partial write resumes
            // at offset with the same bytes.
            if (offset == filled) {
                filled =
                    static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - sent));
                for (std::size_t i = 0; i < filled; ++i) block[i] = patternByte(sent + i);
                offset = 0;
            }
            const ssize_t n = ::write(fd, block.data() + offset, filled - offset);
            if (n > 0) {
                offset += static_cast<std::size_t>(n);
                sent += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                writeError = std::string("write: ") + std::strerror(errno);
                return;
            }
            // The writer stops quietly on time-out or interrupt; the reader's error reports it.
            if (interrupted() || Clock::now() >= deadline) return;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, msLeft(deadline));
        }
    });
    std::vector<std::uint8_t> buffer(65536);
    std::uint64_t got = 0;
    while (got < total) {
        const ssize_t n = readSome(fd, buffer.data(), buffer.size(), deadline, &result.error);
        if (n <= 0) {
            if (n == 0) result.error = interrupted() ? "interrupted" : "timed out";
            break;
        }
        bool same = true;
        for (ssize_t i = 0; i < n; ++i)
            same &= buffer[static_cast<std::size_t>(i)] == patternByte(got + i);
        if (!same) {
            result.error = "echo differs near byte " + std::to_string(got);
            break;
        }
        got += static_cast<std::uint64_t>(n);
    }
    result.seconds = secondsSince(start);
    // stop makes the writer leave its loop when the reader has already given up, so join does not
    // wait on the whole remaining stream.
    stop = true;
    writer.join();
    result.bytes = got;
    if (got == total) {
        result.ok = true;
    } else {
        // writeError is read only after join, so the writer is no longer touching it.
        if (!writeError.empty()) result.error += " (writer: " + writeError + ")";
        result.error += " after " + std::to_string(got) + " of " + std::to_string(total) + " bytes";
    }
    return result;
}

// Nearest-rank percentile that sorts sample in place. The rank is ceil(fraction times count),
// clamped to the range 1 to count. For 2000 samples at 0.99 the rank is 1980, which gives
// sample[1979]. A fraction of 0 yields the minimum, and an empty sample yields NaN.
double percentile(std::vector<double>& sample, double fraction) {
    if (sample.empty()) return NAN;
    std::sort(sample.begin(), sample.end());
    const auto rank =
        static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sample.size())));
    return sample[std::clamp<std::size_t>(rank, 1, sample.size()) - 1];
}

}  // namespace bench
