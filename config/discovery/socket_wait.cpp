/*
 * Waits for one socket to become readable by calling select in slices of at most 100 milliseconds,
 * checking the cancel callback and then the steady-clock deadline before each slice. Because the
 * callback is checked first, a stopped search reports Cancelled even after its time has run out.
 */
#include "config/discovery/socket_wait.h"

#include <algorithm>

namespace discovery {

namespace {
constexpr auto kSlice = std::chrono::milliseconds(100);
}

WaitResult WaitReadable(SOCKET s, Clock::time_point deadline,
                        const std::function<bool()>& stopped) {
    for (;;) {
        if (stopped()) return WaitResult::Cancelled;
        const auto now = Clock::now();
        if (now >= deadline) return WaitResult::TimedOut;
        // Example: with 250 ms left the slice is 100 ms, giving tv 0 s and 100000 µs; with 30 ms
        // left it is 30000 µs.
        const auto slice = std::chrono::duration_cast<std::chrono::microseconds>(
            std::min<Clock::duration>(deadline - now, kSlice));
        timeval tv{};
        tv.tv_sec = static_cast<decltype(tv.tv_sec)>(slice.count() / 1000000);
        tv.tv_usec = static_cast<decltype(tv.tv_usec)>(slice.count() % 1000000);
        fd_set readable, failed;
        FD_ZERO(&readable);
        FD_ZERO(&failed);
        FD_SET(s, &readable);
        FD_SET(s, &failed);
        // The socket sits in both the read and the error set, so an error on it also ends the wait
        // as Readable; Windows Sockets ignores select's first argument.
        const int ready = select(0, &readable, nullptr, &failed, &tv);
        if (ready < 0) return WaitResult::Failed;
        if (ready > 0) return WaitResult::Readable;
    }
}

}  // namespace discovery
