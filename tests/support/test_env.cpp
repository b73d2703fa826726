/*
 * Gives each test a private temporary directory with VSP_REGISTRY, VSP_RUNTIME_DIR and VSP_DEVDIR
 * pointing into it, restoring the earlier values on destruction, and runs child programs whose
 * output goes to files. ChildProcess delegates to vspproc::Process, while runProgram, waitUntil
 * and writeWithin each bound their wait by a deadline.
 */
#include "support/test_env.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace vsptest {

std::string binPath(const std::string& name) {
    return std::string(VSP_BIN_DIR) + "/" + name;
}
std::string testBinPath(const std::string& name) {
    return std::string(VSP_TEST_BIN_DIR) + "/" + name;
}

TempEnv::TempEnv() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vsptest-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and creates the directory; without it the test has no
    // private place to work, so the process aborts.
    if (!mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    std::filesystem::create_directories(runtimeDir());
    // The platform refuses a runtime directory that other users may write to, whatever the umask.
    std::filesystem::permissions(runtimeDir(), std::filesystem::perms::owner_all);
    set("VSP_REGISTRY", registryPath());
    set("VSP_RUNTIME_DIR", runtimeDir());
    set("VSP_DEVDIR", dir_ + "/dev");
}

TempEnv::~TempEnv() {
    // Each variable goes back to the value it had before its first set, and one that did not exist
    // then is unset.
    for (const auto& [name, value] : saved_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void TempEnv::set(const std::string& name, std::optional<std::string> value) {
    // Only the first set of a name records the old value, so a later set does not save the test's
    // own value as the one to restore.
    if (!saved_.count(name)) {
        const char* old = getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
}

namespace {

int childCounter = 0;

// The pid plus a counter keeps output files of parallel test processes and of successive children
// apart, e.g. vspchild-4242-1, then vspchild-4242-2.
std::string newChildBase() {
    return (std::filesystem::temp_directory_path() /
            ("vspchild-" + std::to_string(getpid()) + "-" + std::to_string(++childCounter)))
        .string();
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env)
    : base_(newChildBase()),
      process_(std::move(argv), base_ + ".out", base_ + ".err", std::move(env)) {}

// process_, destroyed after this, kills the child if it still runs.
ChildProcess::~ChildProcess() {
    unlink((base_ + ".out").c_str());
    unlink((base_ + ".err").c_str());
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (process_.pid() <= 0) return -127;  // never started, as a shell reports it
    return process_.wait(timeout);
}

bool ChildProcess::running() {
    return process_.running();
}

void ChildProcess::signal(int sig) {
    process_.signal(sig);
}

std::string ChildProcess::out() const {
    return readFile(base_ + ".out");
}
std::string ChildProcess::err() const {
    return readFile(base_ + ".err");
}

std::optional<int> runProgram(std::vector<std::string> argv, std::string* out, std::string* err,
                              std::chrono::milliseconds timeout, std::vector<std::string> env) {
    ChildProcess child(std::move(argv), std::move(env));
    auto code = child.wait(timeout);
    if (out) *out = child.out();
    if (err) *err = child.err();
    return code;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return vspproc::pollUntil(condition, timeout, std::chrono::milliseconds(5));
}

bool writeWithin(int fd, const std::string& data, std::chrono::milliseconds timeout) {
    // Non-blocking mode lets a full pipe or socket return at once instead of blocking past the
    // deadline; the original flags are put back after the loop.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::size_t done = 0;
    while (done < data.size() && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLOUT, 0};
        // Each poll waits at most 50 ms, so the deadline is checked often; a partial write only
        // advances done for the next round.
        if (::poll(&p, 1, 50) != 1) continue;
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    ::fcntl(fd, F_SETFL, flags);
    return done == data.size();
}

}  // namespace vsptest
