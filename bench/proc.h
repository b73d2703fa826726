// Child processes of the benchmark and what /proc tells about them.
//
// Every child is recorded in a table that the SIGINT/SIGTERM handler walks, so Ctrl-C never
// leaves an engine, a devsim or a socat behind; the handler also raises a flag that every
// bounded wait of the benchmark looks at, so the run unwinds through its destructors.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace bench {

using vspproc::readFile;

// Installs the SIGINT/SIGTERM handler (once, at start).
void installInterruptHandler();
// True once SIGINT or SIGTERM arrived.
bool interrupted();

class Child {
  public:
    // Starts argv[0] (a path) with the current environment; standard input is /dev/null,
    // standard output and error go to outPath and errPath. Check pid() > 0.
    Child(const std::vector<std::string>& argv, const std::string& outPath,
          const std::string& errPath);
    ~Child();  // stop(): SIGTERM, at most 2 s, then SIGKILL
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return process_.pid(); }
    bool running();
    // The exit status once the child ended within the time-out (-signal when killed).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(2));
    std::string out() const { return readFile(outPath_); }
    std::string err() const { return readFile(errPath_); }

  private:
    std::string outPath_;
    std::string errPath_;
    vspproc::Process process_;
};

// Runs a program to its end, at most `timeout`; its exit code (nullopt on time-out or when it
// could not start) and its standard output in *out.
std::optional<int> runProgram(const std::vector<std::string>& argv, const std::string& scratchDir,
                              std::string* out = nullptr,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// CPU time of a process in seconds: the sum of its live threads' run time from
// /proc/<pid>/task/*/schedstat (nanoseconds), or utime + stime of /proc/<pid>/stat where
// schedstat is missing; nullopt when it is gone. The ticks of stat (10 ms) are too coarse for
// socat, which moves 20 MB in a few dozen milliseconds of CPU; the threads of a port live
// through a whole transfer, so no time of an ended thread is lost between two readings.
std::optional<double> cpuSeconds(int pid);
// utime + stime of /proc/<pid>/stat (all threads, also those that ended), in seconds.
std::optional<double> cpuSecondsFromStat(int pid);
// CPU time of every kernel worker thread (kworker/...) on the machine, in seconds. A
// pseudo-terminal hands what one side writes to the other side's line discipline in a kernel
// worker, so that part of a pty's cost counts for neither process. Machine-wide: it includes
// whatever else ran meanwhile, and the time of a worker that ended between two readings is lost.
double kernelWorkersCpuSeconds();
// VmRSS of a process in bytes; nullopt when it is gone.
std::optional<long long> residentBytes(int pid);

// Polls `condition` every `step` until it holds, the time-out passes or the run is interrupted.
template <typename F>
bool waitFor(F condition, std::chrono::milliseconds timeout,
             std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    return vspproc::pollUntil(condition, timeout, step, interrupted);
}
bool sleepUnlessInterrupted(std::chrono::milliseconds d);

}  // namespace bench
