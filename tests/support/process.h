// Child processes and polling against a deadline, shared by the tests (support/test_env.h) and
// the benchmark (bench/proc.h). Needs nothing but the C++ library and POSIX, so the benchmark,
// which links no gtest, builds it among its own sources.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vspproc {

// One child process, owned and reaped by this object.
class Process {
  public:
    // Starts argv[0] (a path) with the current environment plus `env` (NAME=VALUE entries, which
    // replace the variables of those names). Standard input is /dev/null; standard output and
    // error go to the files given, created or truncated. Check pid() > 0.
    Process(std::vector<std::string> argv, const std::string& outPath, const std::string& errPath,
            std::vector<std::string> env = {});
    ~Process();  // kills the child (SIGKILL) and reaps it if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return pid_; }
    // The exit code once the child has ended within the time-out; -(signal) when it was killed by
    // a signal; nullopt on time-out, when it never started or when it cannot be waited for.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();        // started and not yet ended
    void signal(int sig);  // only while it has not been reaped, so never to a reused pid
    // SIGTERM, at most `grace` for the child to end, then SIGKILL.
    void stop(std::chrono::milliseconds grace);

  private:
    int pid_ = -1;
    std::optional<int> status_;
};

// Calls `condition` every `step` until it holds (true), or until the time-out passes or
// `giveUp` holds (false).
template <typename Condition, typename GiveUp>
bool pollUntil(Condition&& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step, GiveUp&& giveUp) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (giveUp() || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

template <typename Condition>
bool pollUntil(Condition&& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step) {
    return pollUntil(condition, timeout, step, [] { return false; });
}

// The whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace vspproc
