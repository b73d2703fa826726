#include "bench/proc.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace bench {
namespace {

// Children the interrupt handler must stop. Slots hold a pid or 0; 64 socats, two devsims, the
// engine and the short-lived tools fit with room to spare, and a child that finds no slot is
// still stopped by its owner, only not by the handler.
std::array<std::atomic<int>, 256> liveChildren{};
volatile sig_atomic_t gotSignal = 0;

void remember(int pid) {
    for (auto& slot : liveChildren) {
        int expected = 0;
        if (slot.compare_exchange_strong(expected, pid)) return;
    }
}

void forget(int pid) {
    for (auto& slot : liveChildren) {
        int expected = pid;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

void onInterrupt(int) {
    gotSignal = 1;
    // Only async-signal-safe calls here: the owners reap and clean up as the run unwinds.
    for (auto& slot : liveChildren) {
        const int pid = slot.load();
        if (pid > 0) ::kill(pid, SIGTERM);
    }
}

}  // namespace

void installInterruptHandler() {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // A socat or engine that goes away under a write must not end the benchmark.
    ::signal(SIGPIPE, SIG_IGN);
}

bool interrupted() {
    return gotSignal != 0;
}

bool sleepUnlessInterrupted(std::chrono::milliseconds d) {
    if (interrupted()) return false;
    std::this_thread::sleep_for(d);
    return !interrupted();
}

Child::Child(const std::vector<std::string>& argv, const std::string& outPath,
             const std::string& errPath)
    : outPath_(outPath), errPath_(errPath), process_(argv, outPath, errPath) {
    if (process_.pid() > 0) remember(process_.pid());
}

Child::~Child() {
    stop();
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    const auto status = process_.wait(timeout);
    if (status) forget(process_.pid());
    return status;
}

bool Child::running() {
    return pid() > 0 && !wait(std::chrono::milliseconds(0));
}

void Child::stop(std::chrono::milliseconds grace) {
    process_.stop(grace);
    wait(std::chrono::milliseconds(0));  // forgets it once reaped
}

std::optional<int> runProgram(const std::vector<std::string>& argv, const std::string& scratchDir,
                              std::string* out, std::chrono::milliseconds timeout) {
    static std::atomic<unsigned> serial{0};
    const std::string base = scratchDir + "/run" + std::to_string(serial++);
    Child child(argv, base + ".out", base + ".err");
    if (child.pid() <= 0) return std::nullopt;
    const auto status = child.wait(timeout);
    if (!status) child.stop(std::chrono::milliseconds(100));
    if (out) *out = child.out();
    ::unlink((base + ".out").c_str());
    ::unlink((base + ".err").c_str());
    return status;
}

std::optional<double> cpuSeconds(int pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    unsigned long long nanoseconds = 0;
    bool any = false;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        const std::string text = readFile(entry.path().string() + "/schedstat");
        if (text.empty()) continue;  // a thread that just ended
        nanoseconds += std::strtoull(text.c_str(), nullptr, 10);
        any = true;
    }
    if (!any) return cpuSecondsFromStat(pid);
    return static_cast<double>(nanoseconds) / 1e9;
}

std::optional<double> cpuSecondsFromStat(int pid) {
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold blanks and parentheses: fields are counted after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream in(text.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && (in >> field); ++index) {
        if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    if (!in) return std::nullopt;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double kernelWorkersCpuSeconds() {
    std::error_code error;
    unsigned long long nanoseconds = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (readFile(entry.path().string() + "/comm").rfind("kworker", 0) != 0) continue;
        // A kernel thread is one task: its schedstat is its own.
        const std::string text = readFile(entry.path().string() + "/schedstat");
        nanoseconds += std::strtoull(text.c_str(), nullptr, 10);
    }
    return static_cast<double>(nanoseconds) / 1e9;
}

std::optional<long long> residentBytes(int pid) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return std::nullopt;
}

}  // namespace bench
