// Running the engine end to end in tests: the engine process on the driver harness, devsims on
// loopback addresses of their own, the notices the engine shows (its text presenter writes one
// line per notice text on standard error) and vspctl.
//
//   vsptest::EngineRun run;                    // TempEnv + harness
//   auto& dev = run.startDevsim({"--service", "3001"});
//   run.service(0, 0, "IP:" + dev.ip() + ":3001:");
//   run.startEngine();
//   run.harness.sendCommand(0, DRV_CMD_OPEN);
//   EXPECT_TRUE(run.waitNotice("Successfully redirected COM5 to service ..."));
//
// With EngineRun::Backend::Pty the engine serves real pseudo-terminals instead (the harness is
// then idle): applications open run.portPath(0).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/devsim_support.h"
#include "support/driver_harness.h"
#include "support/test_env.h"

namespace vsptest {

// Caption of the engine's notice boxes.
inline constexpr char kNoticeCaption[] = "Dar Eziv Uzidirered";

class EngineRun {
  public:
    // Which driver backend the engine gets: the harness plays the applications, or the ports
    // are pseudo-terminals that real programs open.
    enum class Backend { Harness, Pty };

    // A private registry and runtime directory with a port list of the given COM numbers.
    explicit EngineRun(std::vector<int> comNumbers = {5}, Backend backend = Backend::Harness);
    ~EngineRun();
    EngineRun(const EngineRun&) = delete;
    EngineRun& operator=(const EngineRun&) = delete;

    TempEnv env;
    DriverHarness harness;

    // Starts a devsim on a loopback address of its own; `name` keeps the logs of several apart.
    Devsim& startDevsim(std::vector<std::string> args, const std::string& name = "devsim");
    // Starts a devsim on the given address.
    Devsim& startDevsimAt(const std::string& ip, std::vector<std::string> args,
                          const std::string& name);
    // Writes "<COMn>.Service<slot>" and other per-port values of a port index.
    void service(int port, int slot, const std::string& text);
    void option(int port, const std::string& name, unsigned long value);

    // Starts the engine and waits until its window exists and the driver is connected (with the
    // pty backend: until every port's link is there).
    bool startEngine();
    ChildProcess& engine() { return *engine_; }
    // Asks the engine to stop (vspctl stop) and waits up to `timeout` for its exit code.
    std::optional<int> stopEngine(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The notice texts shown so far, in order.
    std::vector<std::string> notices() const;
    // How many times a notice with exactly this text was shown.
    std::size_t countNotice(const std::string& text) const;
    bool waitNotice(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    std::size_t occurrence = 1) const;

    // Runs vspctl with the arguments; its standard output and error together.
    std::string vspctl(const std::vector<std::string>& args, int* exitCode = nullptr) const;
    // The status line of one port index, as vspctl prints it without the index and name.
    std::string portState(int port) const;

    std::string comName(int port) const { return "COM" + std::to_string(comNumbers_.at(port)); }
    // Where the pty backend links a port's pseudo-terminal.
    std::string portPath(int port) const { return env.path("dev/" + comName(port)); }

  private:
    std::vector<int> comNumbers_;
    Backend backend_;
    std::vector<std::unique_ptr<Devsim>> devsims_;
    std::unique_ptr<ChildProcess> engine_;
};

// Bytes 0..255 repeated to `size`, with a twist per block so that a reordering of blocks shows.
std::string patternBytes(std::size_t size, unsigned seed = 0);

// A TCP port that was free a moment ago, for a listening port: one below the ephemeral range, so
// that no outgoing connection of a test running beside this one takes it meanwhile.
unsigned short freeLoopbackPort();

}  // namespace vsptest
