// Waiting for a datagram with a deadline, while staying responsive to a cancelled search.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "platform/winsock.h"

namespace discovery {

using Clock = std::chrono::steady_clock;

enum class WaitResult { Readable, TimedOut, Cancelled, Failed };

// Waits until `s` is readable (or reports an error), `deadline` passes or `stopped` says so.
// The wait is taken in short slices, so a cancelled search lets go of its threads within a
// tenth of a second.
WaitResult WaitReadable(SOCKET s, Clock::time_point deadline, const std::function<bool()>& stopped);

}  // namespace discovery
