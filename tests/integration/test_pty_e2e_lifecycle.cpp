// The life of a real virtual port: an application that closes and reopens it, one that dies
// holding it, and an engine stopped while an application holds it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "support/engine_process.h"
#include "support/serial_app.h"

namespace {

using namespace std::chrono_literals;
using vsptest::EngineRun;

constexpr int kRounds = 10;

class PtyLifecycle : public ::testing::Test {
  protected:
    EngineRun run{{5}, EngineRun::Backend::Pty};
    vsptest::Devsim* dev = nullptr;
    std::string addr;

    void SetUp() override {
        dev = &run.startDevsim({"--service", "4001"});
        addr = dev->ip() + ":4001";
        run.service(0, 0, "IP:" + addr + ":");
        ASSERT_TRUE(run.startEngine()) << run.engine().err();
    }

    // An application holding the port open once it has echoed a few bytes through it.
    std::unique_ptr<vsptest::ChildProcess> holdPort() {
        auto app = std::make_unique<vsptest::ChildProcess>(
            vsptest::serialAppArgv({"hold", run.portPath(0)}));
        EXPECT_TRUE(vsptest::waitUntil(
            [&] { return app->out().find("holding") != std::string::npos || !app->running(); },
            20s));
        EXPECT_NE(app->out().find("holding"), std::string::npos) << app->err();
        return app;
    }
};

// Each round opens the port, echoes and closes it. Paced: the next open waits until the server
// saw the close, so every round is a connection of its own, and the reopen meets the engine
// still finishing the shutdown of the connection before. Back to back: the reopen may also come
// before the close was noticed at all.
void cycles(EngineRun& run, vsptest::Devsim& dev, const std::string& addr, bool paced) {
    std::vector<std::string> args{"cycles", run.portPath(0), std::to_string(kRounds)};
    if (paced) args.push_back(run.env.path("devsim.log"));
    std::string out, err;
    ASSERT_EQ(vsptest::runProgram(vsptest::serialAppArgv(args), &out, &err, 120s), 0)
        << out << err << run.engine().err();
    if (paced) {
        EXPECT_TRUE(run.waitNotice("Closing connection to " + addr + " on COM5", 10s, kRounds));
        EXPECT_EQ(vsptest::countEvents(dev, {{"event", "open"}, {"kind", "data"}}),
                  std::size_t{kRounds});
        EXPECT_EQ(run.countNotice("Successfully redirected COM5 to service " + addr),
                  std::size_t{kRounds});
    }
    // However the rounds fell, the last close ends the last connection.
    EXPECT_TRUE(vsptest::waitUntil(
        [&] {
            return vsptest::countEvents(dev, {{"event", "open"}, {"kind", "data"}}) ==
                   vsptest::countEvents(dev, {{"event", "close"}, {"kind", "data"}});
        },
        10s));
    EXPECT_TRUE(run.waitNotice("Closing connection to " + addr + " on COM5"));
    EXPECT_TRUE(vsptest::waitUntil([&] { return run.portState(0) == "Idle"; }, 10s))
        << run.portState(0);
}

TEST_F(PtyLifecycle, ClosingAndReopeningTenTimesWorksEveryTime) {
    cycles(run, *dev, addr, true);
}

TEST_F(PtyLifecycle, ReopeningBackToBackTenTimesWorksEveryTime) {
    cycles(run, *dev, addr, false);
}

TEST_F(PtyLifecycle, AnApplicationThatDiesHoldingThePortClosesTheConnection) {
    auto app = holdPort();
    ASSERT_TRUE(vsptest::waitForEvent(*dev, {{"event", "open"}, {"kind", "data"}}));
    app->signal(SIGKILL);
    EXPECT_EQ(app->wait(5s), -SIGKILL);
    EXPECT_TRUE(run.waitNotice("Closing connection to " + addr + " on COM5")) << run.engine().err();
    EXPECT_TRUE(vsptest::waitForEvent(*dev, {{"event", "close"}, {"kind", "data"}}));
    // The port is free for the next application.
    std::string out, err;
    EXPECT_EQ(vsptest::runProgram(vsptest::serialAppArgv({"echo", run.portPath(0), "1000"}), &out,
                                  &err, 60s),
              0)
        << out << err;
}

TEST_F(PtyLifecycle, TheEngineStopsCleanlyWhileAnApplicationHoldsThePort) {
    auto app = holdPort();
    const std::string link = run.portPath(0);
    ASSERT_EQ(::access(link.c_str(), F_OK), 0);
    EXPECT_EQ(run.stopEngine(5s), 0) << run.engine().err();
    EXPECT_NE(::access(link.c_str(), F_OK), 0) << "the link is still there";
    EXPECT_TRUE(vsptest::waitForEvent(*dev, {{"event", "close"}, {"kind", "data"}}));
    // The application is not left hanging on a port that no longer exists.
    EXPECT_EQ(app->wait(10s), 0) << app->out() << app->err();
    EXPECT_NE(app->out().find("hangup"), std::string::npos);
}

}  // namespace
