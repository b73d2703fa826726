// Test support: a private registry and runtime directory per test, child processes with a
// deadline, and polling against a deadline instead of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace vsptest {

// Path of one of our programs in the build tree (build/bin/<name>).
std::string binPath(const std::string& name);
// Path of a test helper program (build/tests/<name>).
std::string testBinPath(const std::string& name);

// A temporary directory holding the registry database and the runtime directory, exported as
// VSP_REGISTRY, VSP_RUNTIME_DIR and VSP_DEVDIR for this process and the children it starts.
// The previous values are restored and the directory removed on destruction.
class TempEnv {
  public:
    TempEnv();
    ~TempEnv();
    TempEnv(const TempEnv&) = delete;
    TempEnv& operator=(const TempEnv&) = delete;

    const std::string& dir() const { return dir_; }
    std::string registryPath() const { return dir_ + "/registry.db"; }
    std::string runtimeDir() const { return dir_ + "/run"; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Sets (or with nullopt unsets) a variable for the test's lifetime.
    void set(const std::string& name, std::optional<std::string> value);

  private:
    std::string dir_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// A child process with standard output and error captured to files.
class ChildProcess {
  public:
    // Starts argv[0] (a path) with the current environment plus `env` (NAME=VALUE entries).
    // Standard input is /dev/null.
    ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return process_.pid(); }
    // The exit code once the child has ended within the time-out; -(signal) when it was killed
    // by a signal; nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();
    void signal(int sig);
    std::string out() const;
    std::string err() const;

  private:
    std::string base_;  // the output goes to base_ + ".out" and ".err"
    vspproc::Process process_;
};

// Runs a program to completion (at most `timeout`) and returns its exit code (or nullopt on
// time-out, after killing it), with its output in *out and *err when given.
std::optional<int> runProgram(std::vector<std::string> argv, std::string* out = nullptr,
                              std::string* err = nullptr,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20),
                              std::vector<std::string> env = {});

// Polls `condition` every few milliseconds until it holds or the time-out passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Writes all of `data` to `fd` (made non-blocking for it), unless the reader keeps the writer
// waiting past `timeout`: false then.
bool writeWithin(int fd, const std::string& data, std::chrono::milliseconds timeout);

using vspproc::readFile;

}  // namespace vsptest
