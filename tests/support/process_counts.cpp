/*
 * Reads what a process holds from /proc/<pid>. Descriptors and threads are counted by listing the
 * fd and task directories, and resident memory comes from the VmRSS line of status. steadyCounts
 * polls these counts until descriptors and threads have stayed unchanged for a set time while the
 * caller's condition holds.
 */
#include "support/process_counts.h"

#include <dirent.h>

#include <fstream>
#include <string>

#include "support/test_env.h"

namespace vsptest {

namespace {

std::size_t countEntries(const std::string& dir) {
    std::size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

long residentKb(const std::string& proc) {
    std::ifstream status(proc + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

}  // namespace

ProcessCounts processCounts(int pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    return {countEntries(proc + "/fd"), countEntries(proc + "/task"), residentKb(proc)};
}

std::optional<ProcessCounts> steadyCounts(int pid, const std::function<bool()>& ready,
                                          std::chrono::milliseconds still,
                                          std::chrono::milliseconds timeout) {
    ProcessCounts last;
    auto stillSince = std::chrono::steady_clock::now();
    const bool held = waitUntil(
        [&] {
            const ProcessCounts now = processCounts(pid);
            // Any change in descriptors or threads restarts the still period; rssKb is not
            // compared.
            if (now.fds != last.fds || now.threads != last.threads)
                stillSince = std::chrono::steady_clock::now();
            last = now;
            // ready() is asked only once the counts have been still long enough. The result is the
            // last sample taken.
            return std::chrono::steady_clock::now() - stillSince >= still && ready();
        },
        timeout);
    if (!held) return std::nullopt;
    return last;
}

}  // namespace vsptest
