// What a process holds, read from /proc: open descriptors, threads and resident memory. Long
// tests compare them before and after a run to find what was left behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace vsptest {

struct ProcessCounts {
    std::size_t fds = 0;
    std::size_t threads = 0;
    long rssKb = 0;  // VmRSS
};

ProcessCounts processCounts(int pid);

// The counts once descriptors and threads have held still for `still` while `ready` holds (a
// process that has just gone idle may still be ending a thread); nullopt when that does not
// happen within `timeout`.
std::optional<ProcessCounts> steadyCounts(
    int pid, const std::function<bool()>& ready,
    std::chrono::milliseconds still = std::chrono::seconds(1),
    std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace vsptest
