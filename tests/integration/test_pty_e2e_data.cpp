// Data through a real virtual port: pyserial writes a megabyte of every byte value (0xFF
// included) on the port's link and reads it back byte-exact through the engine and an echoing
// device server, in each connection mode, and through a raw server that is not ours (socat).
// Also an application that opens the port and writes before the connection is up.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/engine_process.h"
#include "support/raw_server.h"
#include "support/serial_app.h"

namespace {

using namespace std::chrono_literals;
using vsptest::EngineRun;

constexpr std::size_t kMegabyte = 1 << 20;
constexpr unsigned short kService = 4001;

// True when something accepts a TCP connection on ip:port (loopback only).
bool accepts(const std::string& ip, unsigned short port) {
    const int fd = vsptest::connectTo(ip, port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// Runs the pyserial echo of `size` bytes on the run's port; fails the test with its output.
void expectEcho(EngineRun& run, std::size_t size) {
    std::string out, err;
    const auto code = vsptest::runProgram(
        vsptest::serialAppArgv({"echo", run.portPath(0), std::to_string(size)}), &out, &err, 60s);
    EXPECT_EQ(code, 0) << out << err << run.engine().err();
}

enum class Server { Devsim, Socat };

struct ModeCase {
    const char* name;
    Server server;
    std::vector<std::string> devsimArgs;
    const char* option;  // per-port option set to 1, or null
    const char* kind;    // devsim's kind of the data connection
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

class PtyDataModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(PtyDataModes, AMegabyteOfEveryByteValueEchoesByteExact) {
    const ModeCase& c = GetParam();
    EngineRun run({5}, EngineRun::Backend::Pty);
    std::unique_ptr<vsptest::ChildProcess> socat;
    vsptest::Devsim* dev = nullptr;
    std::string ip;
    if (c.server == Server::Devsim) {
        dev = &run.startDevsim(c.devsimArgs);
        ip = dev->ip();
    } else {
        ip = vsptest::uniqueLoopbackAddress();
        socat = std::make_unique<vsptest::ChildProcess>(std::vector<std::string>{
            "/usr/bin/socat",
            "TCP-LISTEN:" + std::to_string(kService) + ",bind=" + ip + ",reuseaddr,fork", "PIPE"});
        ASSERT_TRUE(vsptest::waitUntil([&] { return accepts(ip, kService); }, 10s)) << socat->err();
    }
    run.service(0, 0, "IP:" + ip + ":" + std::to_string(kService) + ":");
    if (c.option) run.option(0, c.option, 1);
    ASSERT_TRUE(run.startEngine()) << run.engine().err();

    expectEcho(run, kMegabyte);
    ASSERT_TRUE(
        run.waitNotice("Closing connection to " + ip + ":" + std::to_string(kService) + " on COM5"))
        << run.engine().err();
    if (dev) {
        // Everything went over the one data connection of the mode, and the server received
        // exactly the data: in-band, with each 0xFF doubled (one per 256 bytes of the pattern)
        // and the engine's own two-byte commands between.
        std::size_t expected = kMegabyte;
        if (std::string(c.name) == "InBand")
            expected += kMegabyte / 256 + 2 * vsptest::countEvents(*dev, {{"event", "inband"}});
        EXPECT_TRUE(vsptest::waitForEvent(
            *dev, {{"event", "close"}, {"kind", c.kind}, {"rx", std::to_string(expected)}}))
            << "data connection of kind " << c.kind;
        EXPECT_EQ(vsptest::countEvents(*dev, {{"event", "open"}, {"kind", c.kind}}), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PtyDataModes,
    ::testing::Values(
        ModeCase{"ControlConnection", Server::Devsim, {"--service", "4001"}, nullptr, "data"},
        ModeCase{"InBand", Server::Devsim, {"--service", "4001"}, "ForceV2", "data"},
        ModeCase{"RawDevsim", Server::Devsim, {"--raw-port", "4001"}, "Raw", "raw"},
        ModeCase{"RawSocat", Server::Socat, {}, "Raw", nullptr}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// A server that sends one byte by itself and nothing after it, as a device that announces
// itself: the byte reaches the application without anything else coming to push it along.
class PtyDataLoneByte : public ::testing::TestWithParam<ModeCase> {};

TEST_P(PtyDataLoneByte, ReachesTheApplicationWithNothingAfterIt) {
    const ModeCase& c = GetParam();
    EngineRun run({5}, EngineRun::Backend::Pty);
    auto args = c.devsimArgs;
    args.insert(args.end(), {"--greeting", "41", "--no-echo"});
    auto& dev = run.startDevsim(args);
    run.service(0, 0, "IP:" + dev.ip() + ":" + std::to_string(kService) + ":");
    if (c.option) run.option(0, c.option, 1);
    ASSERT_TRUE(run.startEngine()) << run.engine().err();
    std::string out, err;
    EXPECT_EQ(vsptest::runProgram(vsptest::serialAppArgv({"expect", run.portPath(0), "41"}), &out,
                                  &err, 60s),
              0)
        << out << err << run.engine().err();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PtyDataLoneByte,
    ::testing::Values(
        ModeCase{"ControlConnection", Server::Devsim, {"--service", "4001"}, nullptr, "data"},
        ModeCase{"InBand", Server::Devsim, {"--service", "4001"}, "ForceV2", "data"},
        ModeCase{"Raw", Server::Devsim, {"--raw-port", "4001"}, "Raw", "raw"}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// The application opens the port and writes at once, while the engine still waits for the
// server's capabilities: what it wrote waits in the port and is sent once the connection is up.
TEST(PtyDataEarly, WrittenBeforeTheConnectionIsUpArrivesOnceItIs) {
    EngineRun run({5}, EngineRun::Backend::Pty);
    auto& dev = run.startDevsim({"--service", "4001", "--caps-delay-ms", "1500"});
    run.service(0, 0, "IP:" + dev.ip() + ":4001:");
    ASSERT_TRUE(run.startEngine()) << run.engine().err();
    vsptest::ChildProcess app(vsptest::serialAppArgv({"echo", run.portPath(0), "4096"}));
    // The data connection is open but not yet bound: the application has been waiting.
    ASSERT_TRUE(vsptest::waitForEvent(dev, {{"event", "open"}, {"kind", "data"}}, 10s));
    EXPECT_EQ(vsptest::countEvents(dev, {{"event", "frame"}, {"dir", "tx"}, {"cmd", "CMD_CAPS"}}),
              0u);
    EXPECT_TRUE(app.running());
    EXPECT_EQ(app.wait(30s), 0) << app.out() << app.err() << run.engine().err();
    EXPECT_TRUE(run.waitNotice("Successfully redirected COM5 to service " + dev.ip() + ":4001"));
}

// A program that writes to the port and closes it at once, without waiting for the data to
// leave, as one that sends a file and ends: each connection carries exactly what its
// application wrote, none of it lost and none of it left over for the next application.
class PtyDataClose : public ::testing::TestWithParam<ModeCase> {};

TEST_P(PtyDataClose, WhatAnApplicationWroteJustBeforeClosingLeavesOnItsOwnConnection) {
    const ModeCase& c = GetParam();
    constexpr int kRounds = 5;
    constexpr std::size_t kSize = 256 * 1024;
    EngineRun run({5}, EngineRun::Backend::Pty);
    auto& dev = run.startDevsim(c.devsimArgs);
    run.service(0, 0, "IP:" + dev.ip() + ":" + std::to_string(kService) + ":");
    if (c.option) run.option(0, c.option, 1);
    ASSERT_TRUE(run.startEngine()) << run.engine().err();

    const auto app = vsptest::serialAppArgv({"write-close", run.portPath(0), std::to_string(kSize),
                                             std::to_string(kRounds), run.env.path("devsim.log")});
    std::string out, err;
    ASSERT_EQ(vsptest::runProgram(app, &out, &err, 120s), 0) << out << err << run.engine().err();
    EXPECT_EQ(vsptest::countEvents(
                  dev, {{"event", "close"}, {"kind", c.kind}, {"rx", std::to_string(kSize)}}),
              std::size_t{kRounds});
    EXPECT_EQ(vsptest::countEvents(dev, {{"event", "open"}, {"kind", c.kind}}),
              std::size_t{kRounds});
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PtyDataClose,
    ::testing::Values(
        ModeCase{"ControlConnection",
                 Server::Devsim,
                 {"--service", "4001", "--no-echo"},
                 nullptr,
                 "data"},
        ModeCase{"Raw", Server::Devsim, {"--raw-port", "4001", "--no-echo"}, "Raw", "raw"}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

}  // namespace
