// Running devsim in tests: start it on a loopback address of its own, wait for its ready line,
// and read its JSON-lines log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace vsptest {

// One log line: key -> value. Strings are unescaped, numbers kept as their text, null is
// "null". devsim's lines are flat objects, so no nesting is needed.
using LogEvent = std::map<std::string, std::string>;

std::optional<LogEvent> parseLogLine(const std::string& line);
std::vector<LogEvent> readLogEvents(const std::string& path);

// A loopback address (127.x.y.z, never 127.0.0.1) that differs between test processes, so
// devsims of parallel tests can all take the fixed port 11000.
std::string uniqueLoopbackAddress();

class Devsim {
  public:
    // Starts devsim with --bind ip --log logPath and `args`; waits up to 10 s for its ready
    // line. Check ready() before use.
    Devsim(std::string ip, const std::string& logPath, std::vector<std::string> args);

    bool ready() const { return ready_; }
    const std::string& ip() const { return ip_; }
    std::optional<std::uint16_t> controlPort() const { return controlPort_; }
    const std::vector<std::uint16_t>& dataPorts() const { return dataPorts_; }
    const std::vector<std::uint16_t>& rawPorts() const { return rawPorts_; }
    ChildProcess& process() { return *process_; }

    std::vector<LogEvent> events() const { return readLogEvents(logPath_); }
    const std::string& logPath() const { return logPath_; }
    // Polls the log until an event satisfies `pred`.
    std::optional<LogEvent> waitEvent(const std::function<bool(const LogEvent&)>& pred,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

  private:
    std::string ip_;
    std::string logPath_;
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
    std::optional<std::uint16_t> controlPort_;
    std::vector<std::uint16_t> dataPorts_;
    std::vector<std::uint16_t> rawPorts_;
};

// True when `event` has every key of `fields` with that value.
bool matches(const LogEvent& event, const LogEvent& fields);

}  // namespace vsptest
