// The application's line actions reach the device server over the control connection, status
// requests are answered or time out, an incompatible server version closes the port, and the
// sending direction is paced to the serial speed.
#include <gtest/gtest.h>

#include "platform/driver.h"
#include "support/engine_process.h"

namespace {

using namespace std::chrono_literals;
using vsptest::LogEvent;

constexpr int kPort = 0;

class EngineCommands : public ::testing::Test {
  protected:
    vsptest::EngineRun run;
    vsptest::Devsim* dev = nullptr;
    std::string addr;

    void connect(std::vector<std::string> devsimArgs = {}) {
        devsimArgs.insert(devsimArgs.begin(), {"--service", "3001"});
        dev = &run.startDevsim(devsimArgs);
        addr = dev->ip() + ":3001";
        run.service(kPort, 0, "IP:" + addr + ":");
        ASSERT_TRUE(run.startEngine());
        ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_OPEN));
        ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT, 15s))
            << run.engine().err();
        ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_SET_KEY));
    }

    std::vector<std::string> controlFrames() const {
        std::vector<std::string> names;
        for (const LogEvent& e : dev->events())
            if (vsptest::matches(e, {{"event", "frame"}, {"dir", "rx"}, {"cmd", "CMD_CONTROL"}}))
                names.push_back(e.at("control"));
        return names;
    }
};

TEST_F(EngineCommands, EachLineActionSendsItsControlFrameInOrder) {
    connect();
    // One command word with every action: the engine sends them in its fixed order.
    const std::uint32_t all = DRV_CMD_PURGE_TX | DRV_CMD_PURGE_RX | DRV_CMD_BREAK |
                              DRV_CMD_RAISE_DTR | DRV_CMD_RAISE_RTS | DRV_CMD_LOWER_RTS;
    ASSERT_TRUE(run.harness.sendCommand(kPort, all));
    // With a control connection, dropping DTR is a control bit, not a disconnect.
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_DTR_DROPPED));
    const std::vector<std::string> expected = {"flush_tx",  "flush_rx",  "break",    "raise_dtr",
                                               "raise_rts", "lower_rts", "lower_dtr"};
    EXPECT_TRUE(vsptest::waitUntil([&] { return controlFrames().size() >= 7; }, 5s));
    EXPECT_EQ(controlFrames(), expected);
    EXPECT_EQ(run.harness.countSubf(kPort, DRV_SUBF_CLOSED), 0u);
}

TEST_F(EngineCommands, NewSettingsSendOnlyWhatChanged) {
    connect();
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_SETTINGS, 14400, 0, 0x03));
    ASSERT_TRUE(dev->waitEvent([](const LogEvent& e) {
        return vsptest::matches(e, {{"event", "frame"}, {"cmd", "CMD_BAUD"}, {"baud", "14400"}});
    }));
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_SETTINGS, 14400, 0, 0x1F));
    ASSERT_TRUE(dev->waitEvent([](const LogEvent& e) {
        return vsptest::matches(e, {{"event", "frame"}, {"cmd", "CMD_LINE"}, {"line", "31"}});
    }));
    std::size_t bauds = 0, flows = 0;
    for (const LogEvent& e : dev->events()) {
        bauds += vsptest::matches(e, {{"event", "frame"}, {"cmd", "CMD_BAUD"}});
        flows += vsptest::matches(e, {{"event", "frame"}, {"cmd", "CMD_FLOW"}});
    }
    EXPECT_EQ(bauds, 2u);  // at the open, then 14400 once
    EXPECT_EQ(flows, 1u);  // at the open only
}

TEST_F(EngineCommands, AnsweredStatusRequestReachesTheDriver) {
    connect({"--status", "a55a"});
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_STATUS_REQUEST));
    auto report = run.harness.waitSubf(kPort, DRV_SUBF_STATUS_REPORT, 5s);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->extra, std::string("\xa5\x5a", 2));
    EXPECT_EQ(run.harness.countSubf(kPort, DRV_SUBF_STATUS_TIMEOUT), 0u);
}

TEST_F(EngineCommands, UnansweredStatusRequestTimesOutAfterFiveSeconds) {
    connect({"--no-status"});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_STATUS_REQUEST));
    ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_STATUS_TIMEOUT, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
    EXPECT_EQ(run.harness.countSubf(kPort, DRV_SUBF_STATUS_REPORT), 0u);
}

TEST_F(EngineCommands, IncompatibleVersionClosesWithItsReason) {
    connect();
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_INCOMPATIBLE));
    ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CLOSED));
    EXPECT_TRUE(run.waitNotice(
        "Redirector version incompatible with server version: closing connection to " + addr +
        " on COM5"));
    EXPECT_EQ(run.portState(kPort), "Idle");
}

TEST_F(EngineCommands, SendingIsPacedToTheSerialSpeed) {
    connect();
    // 9600 baud: 960 bytes per 1000 ms window. The driver hands the engine at most 1024 bytes a
    // read: the first read passes the limit, and the engine pauses (1024 - 960) / 0.96 = 66 ms
    // before it reads the rest.
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_SETTINGS, 9600, 0, 0x03));
    ASSERT_TRUE(dev->waitEvent([](const LogEvent& e) {
        return vsptest::matches(e, {{"event", "frame"}, {"cmd", "CMD_BAUD"}, {"baud", "9600"}}) &&
               e.at("ms") != "";
    }));
    const std::string block = vsptest::patternBytes(2000, 3);
    ASSERT_TRUE(run.harness.sendData(kPort, block));
    ASSERT_TRUE(run.harness.waitData(kPort, block.size(), 10s));
    EXPECT_EQ(run.harness.data(kPort), block);

    // When the bytes reached the server: the millisecond of each data event, by count received.
    long firstAt = -1, afterLimitAt = -1;
    for (const LogEvent& e : dev->events()) {
        if (e.at("event") != "data") continue;
        const long rx = std::stol(e.at("rx"));
        const long ms = std::stol(e.at("ms"));
        if (firstAt < 0) firstAt = ms;
        if (rx > 1024 && afterLimitAt < 0) afterLimitAt = ms;
    }
    ASSERT_GE(firstAt, 0);
    ASSERT_GE(afterLimitAt, 0);
    EXPECT_GE(afterLimitAt - firstAt, 60);
    EXPECT_LE(afterLimitAt - firstAt, 600);
}

TEST_F(EngineCommands, WithoutNewSettingsSendingIsNotPaced) {
    connect();
    // The open's settings do not set the pace: 8000 bytes leave well within a second, where
    // 9600 baud would need over seven.
    const std::string block = vsptest::patternBytes(8000, 5);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.harness.sendData(kPort, block));
    ASSERT_TRUE(run.harness.waitData(kPort, block.size(), 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
