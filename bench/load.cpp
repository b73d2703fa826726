#include "bench/load.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "bench/proc.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

struct PortStream {
    int fd = -1;
    std::uint64_t written = 0;  // bytes of the stream the port has taken
    std::uint64_t echoed = 0;   // bytes read back, right or wrong: the next one's position
    std::uint64_t wrong = 0;    // of those, bytes that differ from the stream at their place
    std::uint64_t surplus = 0;  // and bytes beyond what was written (doubled or foreign ones)
    bool failed = false;        // read or write failed: the port is left alone from then on
};

// Chunks of one write or read; a slice's due bytes at any line rate up to 921600 baud fit in one
// write, and a read that fills the buffer is simply followed by another.
constexpr std::size_t kChunk = 4096;

std::string describe(std::size_t port, const char* what) {
    return "port " + std::to_string(port) + ": " + what + ": " + std::strerror(errno);
}

// Writes what is due on one port (as much as the port takes now; the rest next slice).
void writeDue(std::size_t index, PortStream& port, std::uint64_t due, std::string* error) {
    if (port.failed || port.written >= due) return;
    std::array<std::uint8_t, kChunk> chunk;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, due - port.written));
    for (std::size_t i = 0; i < n; ++i) chunk[i] = loadByte(index, port.written + i);
    const ssize_t done = ::write(port.fd, chunk.data(), n);
    if (done > 0) {
        port.written += static_cast<std::uint64_t>(done);
    } else if (done < 0 && errno != EAGAIN && errno != EINTR) {
        port.failed = true;
        if (error->empty()) *error = describe(index, "write");
    }
}

// Reads everything the port has now and checks it against the stream.
void readEcho(std::size_t index, PortStream& port, std::string* error) {
    std::array<std::uint8_t, kChunk> chunk;
    while (!port.failed) {
        const ssize_t n = ::read(port.fd, chunk.data(), chunk.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            // A pseudo-terminal whose other side went away reads EIO (or end of file).
            port.failed = true;
            if (error->empty())
                *error = n == 0 ? "port " + std::to_string(index) + ": end of file"
                                : describe(index, "read");
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const std::uint64_t position = port.echoed + static_cast<std::uint64_t>(i);
            if (position >= port.written)
                ++port.surplus;
            else if (chunk[static_cast<std::size_t>(i)] != loadByte(index, position))
                ++port.wrong;
        }
        port.echoed += static_cast<std::uint64_t>(n);
    }
}

double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

std::uint8_t loadByte(std::size_t port, std::uint64_t position) {
    return static_cast<std::uint8_t>((position + 97 * port) % 251);
}

LoadOutcome runLoad(const std::vector<int>& fds, const LoadPlan& plan) {
    LoadOutcome result;
    const double ownCpuAtStart = threadCpuSeconds();
    std::vector<PortStream> ports(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) ports[i].fd = fds[i];
    const double seconds = std::chrono::duration<double>(plan.duration).count();
    const auto total = static_cast<std::uint64_t>(std::llround(plan.bytesPerSecond * seconds));
    const auto start = Clock::now();
    const auto end = start + plan.duration;
    auto finish = start;
    for (auto tick = start;; tick += plan.slice) {
        const auto now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - start).count();
        const std::uint64_t due =
            now >= end ? total
                       : std::min(total, static_cast<std::uint64_t>(plan.bytesPerSecond * elapsed));
        bool complete = true;
        for (std::size_t i = 0; i < ports.size(); ++i) {
            PortStream& port = ports[i];
            writeDue(i, port, due, &result.error);
            readEcho(i, port, &result.error);
            if (port.failed) continue;
            complete &= port.echoed >= total;
            // How long the oldest byte not yet echoed has been due.
            if (port.echoed < due) {
                const double dueAt = static_cast<double>(port.echoed) / plan.bytesPerSecond;
                result.worstLagMs = std::max(result.worstLagMs, (elapsed - dueAt) * 1000);
            }
        }
        finish = Clock::now();
        if (interrupted()) {
            if (result.error.empty()) result.error = "interrupted";
            break;
        }
        if (now >= end && (complete || now >= end + plan.drain)) break;
        // A generator that fell behind (the machine is busy) catches up on the schedule, which
        // follows the clock, not the number of slices.
        if (tick + plan.slice < now) tick = now - plan.slice;
        std::this_thread::sleep_until(tick + plan.slice);
    }
    result.seconds = std::chrono::duration<double>(finish - start).count();
    result.ownCpuSeconds = threadCpuSeconds() - ownCpuAtStart;
    result.offered = total * ports.size();
    for (const PortStream& port : ports) {
        result.written += port.written;
        result.corrupted += port.wrong + port.surplus;
        const std::uint64_t inPlace = std::min(port.echoed, port.written);
        result.lost += port.written - inPlace;
        result.intact += inPlace - port.wrong;
    }
    return result;
}

}  // namespace bench
