// The control connection to port 11000 when the device server misbehaves: it resets the
// connection, never answers it, or stops reading it. The real engine on the driver harness, with
// devsim as the server, or a server of the test's own that never answers.
#include <gtest/gtest.h>

#include "platform/driver.h"
#include "support/engine_process.h"
#include "support/full_server.h"
#include "support/serial_app.h"

namespace {

using namespace std::chrono_literals;
using vsptest::LogEvent;

using vsptest::countEvents;
using vsptest::waitForEvent;

class ControlStream : public ::testing::Test {
  protected:
    vsptest::EngineRun run{{5, 6}};
    std::string addr;  // the service's address text of both ports

    // Both ports get the service <ip>:3001 and the connection time-out.
    void serve(const std::string& ip, unsigned cnTmo) {
        addr = ip + ":3001";
        for (int port : {0, 1}) {
            run.service(port, 0, "IP:" + addr + ":");
            run.option(port, "CnTmo", cnTmo);
        }
        ASSERT_TRUE(run.startEngine()) << run.engine().err();
    }
    std::string redirected(int port) const {
        return "Successfully redirected " + run.comName(port) + " to service " + addr;
    }
};

// The server resets the control connection while port 0 stays connected. Port 1, opened next,
// must not join the dead stream (its channel would never be bound): it opens a new one.
TEST_F(ControlStream, APortOpenedAfterTheServerResetTheStreamOpensANewOne) {
    auto& dev = run.startDevsim({"--service", "3001", "--control-reset-after-ms", "2000"});
    serve(dev.ip(), 7);
    ASSERT_TRUE(run.harness.sendCommand(0, DRV_CMD_OPEN));
    ASSERT_TRUE(run.harness.waitSubf(0, DRV_SUBF_CONNECTED_TRANSPARENT, 15s)) << run.engine().err();
    ASSERT_TRUE(waitForEvent(dev, {{"event", "close"}, {"kind", "control"}, {"reason", "reset"}}));

    ASSERT_TRUE(run.harness.sendCommand(1, DRV_CMD_OPEN));
    auto announced = run.harness.waitSubf(1, DRV_SUBF_CONNECTED_TRANSPARENT, 8s);
    ASSERT_TRUE(announced) << run.engine().err();
    EXPECT_EQ(announced->argument, 1u) << "connected with a channel";
    EXPECT_TRUE(run.waitNotice(redirected(1)));
    EXPECT_EQ(countEvents(dev, {{"event", "open"}, {"kind", "control"}}), 2u);
    EXPECT_EQ(run.countNotice("Failed to connect to any service."), 0u);
}

// Port 11000 of the server never answers; its data port does. Each port waits its connection
// time-out (2 s) for the control connection, then goes on in-band; neither hangs.
TEST_F(ControlStream, AControlPortThatNeverAnswersCostsTheConnectionTimeOutOnly) {
    const std::string ip = vsptest::uniqueLoopbackAddress();
    vsptest::FullServer control(ip, 11000);
    ASSERT_TRUE(control.ok());
    auto& dev = run.startDevsimAt(ip, {"--no-control", "--service", "3001"}, "devsim");
    ASSERT_TRUE(dev.ready());
    serve(ip, 2);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.harness.sendCommand(0, DRV_CMD_OPEN));
    ASSERT_TRUE(run.harness.sendCommand(1, DRV_CMD_OPEN));
    for (int port : {0, 1}) {
        SCOPED_TRACE(port);
        auto announced = run.harness.waitSubf(port, DRV_SUBF_CONNECTED_INBAND, 15s);
        ASSERT_TRUE(announced) << run.engine().err();
        EXPECT_EQ(announced->argument, 0u) << "no channel";
        EXPECT_TRUE(run.waitNotice(redirected(port)));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The application closes the port while the attempt waits for a control connection that never
// comes (a time-out far off): the attempt ends, and a port nobody holds is not connected.
TEST_F(ControlStream, AnApplicationThatClosesDuringTheAttemptEndsIt) {
    const std::string ip = vsptest::uniqueLoopbackAddress();
    vsptest::FullServer control(ip, 11000);
    ASSERT_TRUE(control.ok());
    auto& dev = run.startDevsimAt(ip, {"--no-control", "--service", "3001"}, "devsim");
    ASSERT_TRUE(dev.ready());
    serve(ip, 60);
    ASSERT_TRUE(run.harness.sendCommand(0, DRV_CMD_OPEN));
    ASSERT_TRUE(run.waitNotice("Attempting to connect to service " + addr));
    ASSERT_TRUE(run.harness.sendCommand(0, DRV_CMD_CLOSE));
    ASSERT_TRUE(run.harness.waitSubf(0, DRV_SUBF_CONNECT_FAILED, 5s)) << run.engine().err();
    EXPECT_EQ(run.countNotice(redirected(0)), 0u);
    EXPECT_EQ(run.harness.countSubf(0, DRV_SUBF_CONNECTED_INBAND), 0u);
    EXPECT_EQ(countEvents(dev, {{"event", "open"}, {"kind", "data"}}), 0u);
    EXPECT_EQ(run.portState(0), "Idle");

    // The port is free for the next application, which gets its own attempt.
    ASSERT_TRUE(run.harness.sendCommand(0, DRV_CMD_OPEN));
    ASSERT_TRUE(run.waitNotice("Attempting to connect to service " + addr, 5s, 2));
}

// The server binds the channel, then reads nothing more on port 11000 while the application
// keeps changing the speed. The frames that cannot leave do not pile up: the port's connection
// fails once the server has taken nothing for the connection time-out.
TEST_F(ControlStream, AServerThatStopsReadingControlFailsThePortsConnection) {
    auto& dev = run.startDevsim({"--service", "3001", "--control-stall"});
    serve(dev.ip(), 2);
    ASSERT_TRUE(run.harness.sendCommand(0, DRV_CMD_OPEN));
    ASSERT_TRUE(run.harness.waitSubf(0, DRV_SUBF_CONNECTED_TRANSPARENT, 15s)) << run.engine().err();
    ASSERT_TRUE(waitForEvent(dev, {{"event", "stall"}}));

    const std::string failed =
        "Unrecoverable error: shutting down connection to " + addr + " on COM5.";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool ended = false;
    for (unsigned i = 0; !ended && std::chrono::steady_clock::now() < deadline; ++i) {
        ASSERT_TRUE(run.harness.sendCommand(0, DRV_CMD_SETTINGS, i % 2 ? 19200 : 9600));
        if (i % 256 == 0) ended = run.countNotice(failed) > 0;
    }
    ASSERT_TRUE(ended) << run.engine().err();
    EXPECT_TRUE(run.harness.waitSubf(0, DRV_SUBF_CLOSED, 5s));
    EXPECT_EQ(run.portState(0), "Idle");
}

}  // namespace
