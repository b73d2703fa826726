// Many ports at once, again and again: 64 ports, each opened, carrying data and closed 20
// times, all at the same time. Two of them share one control connection to a device server,
// 32 share another server's address in-band, the rest go raw to a third. No byte may be lost or
// reordered, no race may be reported (under ThreadSanitizer the engine reports to its standard
// error), and the engine's descriptors and threads must come back to where they were.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/driver.h"
#include "support/engine_process.h"
#include "support/process_counts.h"
#include "support/registry_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPorts = 64;
// Every connection attempt re-reads the settings of all 64 ports from the registry database,
// and the closes of the ports with a control connection hold the main thread for a second's
// drain and another for the stream's closing pause, which every other close waits behind;
// under a sanitizer's
// instrumentation a cycle of 64 ports takes many seconds, so the sanitizer builds run fewer
// cycles of the same test (all 20 under ThreadSanitizer take about three minutes on an idle
// machine, and time out on a busy one). VSP_STRESS_CYCLES sets the count for a longer run by
// hand (`make stress`).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultCycles = 6;
#else
constexpr int kDefaultCycles = 20;
#endif

int cycleCount() {
    const char* text = std::getenv("VSP_STRESS_CYCLES");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : kDefaultCycles;
}

constexpr int kChannelPorts = 2;  // ports 0-1: control connection, one shared stream
constexpr int kInbandPorts = 32;  // ports 2-33: ForceV2 to one address
constexpr std::size_t kChunk = 256;

enum class Kind { Channel, Inband, Raw };

Kind kindOf(int port) {
    if (port < kChannelPorts) return Kind::Channel;
    if (port < kChannelPorts + kInbandPorts) return Kind::Inband;
    return Kind::Raw;
}

// The bytes a port writes in one cycle. In-band connections carry no 0xFF: the server would
// take it for the start of a command, and the engine does not escape data.
std::string chunk(int port, int cycle) {
    const unsigned modulus = kindOf(port) == Kind::Inband ? 255 : 256;
    std::string bytes(kChunk, '\0');
    for (std::size_t i = 0; i < kChunk; ++i)
        bytes[i] = static_cast<char>(
            (i * 7 + static_cast<unsigned>(port) * 13 + static_cast<unsigned>(cycle) * 3) %
            modulus);
    return bytes;
}

std::vector<int> comNumbers() {
    std::vector<int> numbers;
    for (int i = 0; i < kPorts; ++i) numbers.push_back(10 + i);
    return numbers;
}

TEST(EngineStress, SixtyFourPortsOpenMoveDataAndCloseTwentyTimes) {
    vsptest::EngineRun run(comNumbers());
    std::vector<std::string> inbandArgs, rawArgs;
    for (int i = 0; i < kInbandPorts; ++i) {
        inbandArgs.push_back("--service");
        inbandArgs.push_back(std::to_string(3000 + i));
    }
    for (int i = 0; i < kPorts - kChannelPorts - kInbandPorts; ++i) {
        rawArgs.push_back("--raw-port");
        rawArgs.push_back(std::to_string(5000 + i));
    }
    auto& control = run.startDevsim({"--service", "3100"}, "control");
    auto& inband = run.startDevsim(inbandArgs, "inband");
    auto& raw = run.startDevsim(rawArgs, "raw");
    for (int port = 0; port < kPorts; ++port) {
        switch (kindOf(port)) {
            case Kind::Channel:
                run.service(port, 0, "IP:" + control.ip() + ":3100:");
                break;
            case Kind::Inband:
                run.service(port, 0,
                            "IP:" + inband.ip() + ":" + std::to_string(3000 + port - 2) + ":");
                run.option(port, "ForceV2", 1);
                break;
            case Kind::Raw:
                run.service(port, 0,
                            "IP:" + raw.ip() + ":" + std::to_string(5000 + port - 34) + ":");
                run.option(port, "Raw", 1);
                break;
        }
    }
    // The notices are another test's subject; here they would only slow every cycle down.
    vsptest::writeSetting("Silent", DWORD{1});
    ASSERT_TRUE(run.startEngine());
    const int pid = run.engine().pid();

    // One open and close first, on a port with a control connection: Windows Sockets starts with
    // the first connection and stays, and so does its event watcher once a control connection
    // asked for events; the count to come back to is taken after it.
    const auto announced = [&](int port) {
        return run.harness.countSubf(port, DRV_SUBF_CONNECTED_TRANSPARENT) +
               run.harness.countSubf(port, DRV_SUBF_CONNECTED_INBAND);
    };
    const int warm = 0;
    ASSERT_TRUE(run.harness.sendCommand(warm, DRV_CMD_OPEN));
    ASSERT_TRUE(vsptest::waitUntil([&] { return announced(warm) == 1; }, 30s));
    ASSERT_TRUE(run.harness.sendCommand(warm, DRV_CMD_CLOSE));
    ASSERT_TRUE(run.harness.waitSubf(warm, DRV_SUBF_CLOSED, 30s));
    // The port shows idle before its pump threads have quite ended (slowly so under the
    // sanitizers): the counts are taken once they have held still for a second.
    const auto base = vsptest::steadyCounts(pid, [&] { return run.portState(warm) == "Idle"; });
    ASSERT_TRUE(base);

    const int cycles = cycleCount();
    std::atomic<int> failures{0};
    std::vector<std::string> expected(kPorts);
    std::vector<std::thread> apps;
    for (int port = 0; port < kPorts; ++port) {
        apps.emplace_back([&, port] {
            const std::size_t before = port == warm ? 1 : 0;
            for (int cycle = 0; cycle < cycles && failures == 0; ++cycle) {
                const std::size_t nth = before + static_cast<std::size_t>(cycle) + 1;
                const std::string bytes = chunk(port, cycle);
                const std::size_t have = run.harness.data(port).size();
                const bool ok = run.harness.sendCommand(port, DRV_CMD_OPEN) &&
                                vsptest::waitUntil([&] { return announced(port) >= nth; }, 60s) &&
                                run.harness.sendData(port, bytes) &&
                                run.harness.waitData(port, have + bytes.size(), 60s) &&
                                run.harness.sendCommand(port, DRV_CMD_CLOSE) &&
                                run.harness.waitSubf(port, DRV_SUBF_CLOSED, 60s, nth);
                if (!ok) {
                    ADD_FAILURE() << "port " << port << " cycle " << cycle;
                    ++failures;
                    return;
                }
                expected[port] += bytes;
            }
        });
    }
    for (std::thread& app : apps) app.join();
    ASSERT_EQ(failures, 0) << run.engine().err().substr(0, 4000);

    for (int port = 0; port < kPorts; ++port)
        EXPECT_TRUE(run.harness.data(port) == expected[port]) << "port " << port;

    // Every port idle again, and nothing left behind.
    EXPECT_TRUE(vsptest::waitUntil(
        [&] {
            const vsptest::ProcessCounts now = vsptest::processCounts(pid);
            return now.fds == base->fds && now.threads == base->threads;
        },
        20s))
        << "descriptors " << vsptest::processCounts(pid).fds << " (" << base->fds
        << " at start), threads " << vsptest::processCounts(pid).threads << " (" << base->threads
        << ")";

    EXPECT_EQ(run.stopEngine(10s), std::optional<int>(0));
    const std::string err = run.engine().err();
    EXPECT_EQ(err.find("ThreadSanitizer"), std::string::npos) << err.substr(err.find("WARNING"));
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
    EXPECT_EQ(run.harness.badRecords(), 0);
}

}  // namespace
