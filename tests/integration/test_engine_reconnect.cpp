// Automatic reconnection end to end: which end of a connection reconnects (a reset or an orderly
// close by the server, against AutoReconErr and AutoReconPeer), passes every 10 s while the
// server is away, the pass limit, data written meanwhile, and the application closing the port
// during a reconnection.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <csignal>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "platform/driver.h"
#include "support/engine_process.h"
#include "support/raw_server.h"

namespace {

using namespace std::chrono_literals;
using vsptest::LogEvent;

constexpr int kPort = 0;

using vsptest::RawServer;

struct EndCase {
    const char* name;
    const char* option;  // the one reconnect option the port has
    bool reset;          // the server resets the connection (else closes it in order)
    bool reconnects;
    const char* closeText;  // the notice when it does not reconnect; %s = the address
};

const EndCase kEndCases[] = {
    {"ResetWithAutoReconErr", "AutoReconErr", true, true, nullptr},
    {"ResetWithAutoReconPeer", "AutoReconPeer", true, false,
     "Unrecoverable error: shutting down connection to %s on COM5."},
    {"CloseWithAutoReconErr", "AutoReconErr", false, false, "%s closed the connection on COM5"},
    {"CloseWithAutoReconPeer", "AutoReconPeer", false, true, nullptr},
};

class ConnectionEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ConnectionEnd, ReconnectsOnlyForItsOption) {
    const EndCase& c = GetParam();
    vsptest::EngineRun run;
    const std::string ip = vsptest::uniqueLoopbackAddress();
    const unsigned short tcpPort = vsptest::freeLoopbackPort();
    RawServer server(ip, tcpPort);
    ASSERT_TRUE(server.ok());
    const std::string addr = ip + ":" + std::to_string(tcpPort);
    run.service(kPort, 0, "IP:" + addr + ":");
    run.option(kPort, "Raw", 1);
    run.option(kPort, c.option, 1);
    ASSERT_TRUE(run.startEngine());
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_OPEN));
    const int first = server.accept();
    ASSERT_GE(first, 0) << run.engine().err();
    ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
    ASSERT_TRUE(run.harness.sendData(kPort, "one"));
    EXPECT_EQ(RawServer::read(first, 3), "one");

    if (c.reset)
        server.reset(first);
    else
        ::shutdown(first, SHUT_WR);

    if (c.reconnects) {
        EXPECT_TRUE(run.waitNotice("Attempt 1 to connect to service " + addr));
        const int second = server.accept();
        ASSERT_GE(second, 0) << run.engine().err();
        EXPECT_TRUE(run.waitNotice("Successfully redirected COM5 to service " + addr, 10s, 2));
        // Sending resumes on the new connection; the driver is told that the lost connection
        // is being replaced before the new one exists and handed the key again, but not told of
        // the connection again. All of it follows the open's own announcement and key, however
        // soon the server ended the first connection.
        ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_SET_KEY, 10s, 2));
        ASSERT_TRUE(run.harness.sendData(kPort, "two"));
        EXPECT_EQ(RawServer::read(second, 3), "two");
        std::vector<std::pair<int, std::uint32_t>> order;
        for (const vsptest::SubfRecord& s : run.harness.subfunctions())
            if (s.port == kPort) order.emplace_back(s.subf, s.argument);
        EXPECT_EQ(order, (std::vector<std::pair<int, std::uint32_t>>{
                             {DRV_SUBF_CONNECTED_TRANSPARENT, 0},
                             {DRV_SUBF_SET_KEY, 1},
                             {DRV_SUBF_CONNECT_FAILED, DRV_CONNECT_REPLACING},
                             {DRV_SUBF_SET_KEY, 1}}));
    } else {
        char text[200];
        std::snprintf(text, sizeof text, c.closeText, addr.c_str());
        EXPECT_TRUE(run.waitNotice(text)) << run.engine().err();
        EXPECT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CLOSED));
        EXPECT_EQ(run.portState(kPort), "Idle");
        EXPECT_EQ(server.accept(300ms), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, ConnectionEnd, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A port whose device server went away, reconnecting with AutoReconPeer.
class ServerAway : public ::testing::Test {
  protected:
    vsptest::EngineRun run;
    vsptest::Devsim* dev = nullptr;
    std::string ip;
    std::string addr;

    void SetUp() override {
        dev = &run.startDevsim({"--service", "3001"});
        ip = dev->ip();
        addr = ip + ":3001";
        run.service(kPort, 0, "IP:" + addr + ":");
        run.option(kPort, "AutoReconPeer", 1);
    }

    void connectThenStopServer() {
        ASSERT_TRUE(run.startEngine());
        ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_OPEN));
        ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT, 15s))
            << run.engine().err();
        dev->process().signal(SIGTERM);
        ASSERT_TRUE(dev->process().wait(5s));
        ASSERT_TRUE(run.waitNotice("Attempt 1 to connect to service " + addr))
            << run.engine().err();
    }
};

TEST_F(ServerAway, PassesEveryTenSecondsDropWhatIsWrittenAndResumeOnTheNewConnection) {
    connectThenStopServer();
    EXPECT_EQ(run.portState(kPort), "Reconnecting to " + addr + " over IP");
    // The first pass meets nobody (a refused connect ends it at once); written meanwhile, this
    // is dropped rather than kept for the next connection.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(run.harness.sendData(kPort, "lost while away"));
    const auto firstPass = std::chrono::steady_clock::now();

    auto& back = run.startDevsimAt(ip, {"--service", "3001"}, "devsim-back");
    ASSERT_TRUE(run.waitNotice("Attempt 2 to connect to service " + addr, 15s))
        << run.engine().err();
    const auto gap = std::chrono::steady_clock::now() - firstPass;
    EXPECT_GT(gap, 8s);
    EXPECT_LT(gap, 13s);
    ASSERT_TRUE(run.waitNotice("Successfully redirected COM5 to service " + addr, 15s, 2));
    ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_SET_KEY, 10s, 2));

    ASSERT_TRUE(run.harness.sendData(kPort, "fresh"));
    ASSERT_TRUE(run.harness.waitData(kPort, 5)) << run.engine().err();
    EXPECT_EQ(run.harness.data(kPort), "fresh");
    std::string received;
    for (const LogEvent& e : back.events())
        if (e.at("event") == "data") received += e.at("hex");
    EXPECT_EQ(received, "6672657368");  // "fresh" only
    EXPECT_EQ(run.harness.countSubf(kPort, DRV_SUBF_CLOSED), 0u);
}

TEST_F(ServerAway, ReconLimitStopsAfterTheThirdPassAndClosesThePort) {
    run.option(kPort, "ReconLimit", 3);
    connectThenStopServer();
    ASSERT_TRUE(run.waitNotice("Attempt 3 to connect to service " + addr, 30s));
    EXPECT_TRUE(run.waitNotice("Failed to connect to any service.", 5s));
    EXPECT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CLOSED, 5s));
    EXPECT_TRUE(run.waitNotice(addr + " closed the connection on COM5", 5s));
    EXPECT_EQ(run.portState(kPort), "Idle");
    EXPECT_EQ(run.countNotice("Attempt 4 to connect to service " + addr), 0u);
}

TEST_F(ServerAway, ClosingThePortStopsTheReconnection) {
    connectThenStopServer();
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_CLOSE));
    // Answered "not connected" while reconnecting (after the 5 that began the reconnection),
    // then the loop ends without another pass.
    EXPECT_TRUE(vsptest::waitUntil(
        [&] {
            for (const vsptest::SubfRecord& s : run.harness.subfunctions())
                if (s.port == kPort && s.subf == DRV_SUBF_CONNECT_FAILED && s.argument == 0)
                    return true;
            return false;
        },
        5s));
    EXPECT_TRUE(vsptest::waitUntil([&] { return run.portState(kPort) == "Idle"; }, 5s));
    EXPECT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CLOSED, 5s)) << run.engine().err();
    EXPECT_EQ(run.countNotice("Attempt 2 to connect to service " + addr), 0u);

    // The port opens normally again once the server is back.
    run.startDevsimAt(ip, {"--service", "3001"}, "devsim-back");
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_OPEN));
    EXPECT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT, 15s, 2))
        << run.engine().err();
}

}  // namespace
