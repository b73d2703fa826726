// The load users size machines by: many ports at once, each application writing at its line
// rate on a fixed schedule and reading the echo, every byte checked against what its port sent.
//
// One thread drives every port: each slice it writes what the schedule says is due, then reads
// whatever has come back, then sleeps until the next slice. No poll wakes it per echoed chunk,
// so the generator stays cheap whatever the carrier writes in how many pieces, and it never
// runs more than one core's worth of work beside the process under measurement.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// The byte at `position` of port `port`'s stream: position modulo a prime, shifted per port, so
// that a lost, doubled or reordered block shows, and so does a byte that crossed to another port.
std::uint8_t loadByte(std::size_t port, std::uint64_t position);

struct LoadPlan {
    double bytesPerSecond = 11520;  // per port and direction
    std::chrono::milliseconds duration{20000};
    std::chrono::milliseconds slice{10};  // how often the applications write and read
    // After the schedule ends, how long the echo of what was written may still take.
    std::chrono::milliseconds drain{5000};
};

struct LoadOutcome {
    std::uint64_t offered = 0;    // bytes the schedule asked the applications to write, all ports
    std::uint64_t written = 0;    // bytes the ports took from the applications
    std::uint64_t intact = 0;     // echoed bytes equal to what was sent at their place
    std::uint64_t corrupted = 0;  // echoed bytes that differ (or came beyond what was written)
    std::uint64_t lost = 0;       // written bytes whose echo never came
    // The most any port's echo fell behind its schedule, in milliseconds of its line rate (whole
    // slices: the applications look once a slice).
    double worstLagMs = 0;
    double seconds = 0;        // from the first write to the last read
    double ownCpuSeconds = 0;  // the generator's own CPU time (not the carriers')
    std::string error;         // a port that failed (the first one), empty when none did
};

// Runs `plan` on the open, non-blocking ports `fds` (one stream each, port i carrying
// loadByte(i, ...)). Returns when every port's echo is complete after the schedule, or the
// drain time has passed, or the run was interrupted.
LoadOutcome runLoad(const std::vector<int>& fds, const LoadPlan& plan);

}  // namespace bench
