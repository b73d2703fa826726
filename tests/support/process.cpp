// Included by its own folder, as the benchmark builds this file too.
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

// The parent's environment, copied as the base of the child's.
extern char** environ;

namespace vspproc {

Process::Process(std::vector<std::string> argv, const std::string& outPath,
                 const std::string& errPath, std::vector<std::string> env) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    for (auto& extra : env) {
        // The name keeps its '=', e.g. "PATH=/x" gives "PATH=", so the prefix match removes PATH
        // but not PATHEXT.
        const auto name = extra.substr(0, extra.find('=') + 1);
        // Entries added by earlier extras are erased too, so with duplicate names the last one
        // wins.
        std::erase_if(envStrings, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
        envStrings.push_back(extra);
    }
    std::vector<char*> envp;
    // The pointers point into envStrings and argv, which are not changed again before the spawn.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child before exec. Descriptors 0, 1 and 2 are reopened here, and the
    // output files get mode 0600.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    // posix_spawn takes the path as given, without a PATH search. pid_ stays -1 when argv is empty
    // or the spawn fails.
    if (args[0] && posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0)
        pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
    // Only a child not yet reaped is killed. waitpid then reaps it so no zombie is left.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    // The status is cached because a reaped pid cannot be waited for again.
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // For example exit(3) gives 3, and death by SIGKILL gives -9.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return status_;
        }
        // EINTR is retried; any other error, such as ECHILD, gives nullopt.
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Polls every 2 ms. A zero timeout makes a single non-blocking check.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool Process::running() {
    // The zero-timeout wait also reaps an ended child and records its status.
    return pid_ > 0 && !wait(std::chrono::milliseconds(0));
}

void Process::signal(int sig) {
    if (pid_ > 0 && !status_) kill(pid_, sig);
}

void Process::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0 || status_) return;
    kill(pid_, SIGTERM);
    if (wait(grace)) return;
    kill(pid_, SIGKILL);
    // After SIGKILL the child gets up to 5 s to be reaped.
    wait(std::chrono::seconds(5));
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace vspproc
