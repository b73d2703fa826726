#include "support/test_env.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vsptest {

std::string binPath(const std::string& name) {
    return std::string(VSP_BIN_DIR) + "/" + name;
}
std::string testBinPath(const std::string& name) {
    return std::string(VSP_TEST_BIN_DIR) + "/" + name;
}

TempEnv::TempEnv() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vsptest-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    std::filesystem::create_directories(runtimeDir());
    set("VSP_REGISTRY", registryPath());
    set("VSP_RUNTIME_DIR", runtimeDir());
    set("VSP_DEVDIR", dir_ + "/dev");
}

TempEnv::~TempEnv() {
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
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env) {
    const std::string base =
        (std::filesystem::temp_directory_path() /
         ("vspchild-" + std::to_string(getpid()) + "-" + std::to_string(++childCounter)))
            .string();
    outPath_ = base + ".out";
    errPath_ = base + ".err";

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    for (auto& extra : env) {
        const auto name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(envStrings, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
        envStrings.push_back(extra);
    }
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    pid_ = pid;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
    unlink(outPath_.c_str());
    unlink(errPath_.c_str());
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return -127;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool ChildProcess::running() {
    return !wait(std::chrono::milliseconds(0)).has_value();
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::string ChildProcess::out() const {
    return readFile(outPath_);
}
std::string ChildProcess::err() const {
    return readFile(errPath_);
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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace vsptest
