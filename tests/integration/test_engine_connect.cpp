// The engine end to end on its main path: an application (the driver harness) opens a virtual
// port whose first service is a device server (devsim); the engine connects the control and data
// connections, announces the settings, moves data both ways, and disconnects when the port is
// closed, disconnected from vspctl or the engine stops.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/driver.h"
#include "support/engine_process.h"

namespace {

using namespace std::chrono_literals;
using vsptest::LogEvent;

constexpr int kPort = 0;

class EngineConnect : public ::testing::Test {
  protected:
    vsptest::EngineRun run;
    vsptest::Devsim* dev = nullptr;
    std::string addr;  // the service's address text: "<ip>:3001"

    void SetUp() override {
        dev = &run.startDevsim({"--service", "3001"});
        addr = dev->ip() + ":3001";
        run.service(kPort, 0, "IP:" + addr + ":");
        ASSERT_TRUE(run.startEngine()) << run.engine().err();
    }

    // Opens the port and waits until the engine announced the connection to the driver.
    void openConnected(std::size_t occurrence = 1) {
        ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_OPEN, 9600, DRV_FLOW_RTSCTS, 0x03));
        ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT, 15s, occurrence))
            << run.engine().err();
    }

    std::vector<LogEvent> frames(const std::string& dir, const std::string& cmd) const {
        std::vector<LogEvent> found;
        for (const LogEvent& e : dev->events())
            if (vsptest::matches(e, {{"event", "frame"}, {"dir", dir}, {"cmd", cmd}}))
                found.push_back(e);
        return found;
    }

    std::optional<LogEvent> waitFrame(const LogEvent& fields) {
        LogEvent wanted = fields;
        wanted["event"] = "frame";
        wanted["dir"] = "rx";
        return dev->waitEvent([&](const LogEvent& e) { return vsptest::matches(e, wanted); });
    }

    std::size_t count(const LogEvent& fields) const {
        std::size_t n = 0;
        for (const LogEvent& e : dev->events()) n += vsptest::matches(e, fields);
        return n;
    }
};

TEST_F(EngineConnect, OpenBindsTheChannelAndAnnouncesCapsSettingsAndKey) {
    openConnected();
    // The control connection starts with the engine's version; the data connection goes to the
    // service port plus 11000 and is bound by the server's CMD_CAPS.
    ASSERT_TRUE(waitFrame({{"cmd", "CMD_VER"}, {"id", "255"}, {"payload", "03"}}));
    auto data = dev->waitEvent([](const LogEvent& e) {
        return vsptest::matches(e, {{"event", "open"}, {"kind", "data"}});
    });
    ASSERT_TRUE(data);
    EXPECT_EQ(data->at("local_port"), "14001");
    auto bind = dev->waitEvent([](const LogEvent& e) { return e.at("event") == "bind"; });
    ASSERT_TRUE(bind);
    const std::string id = bind->at("id");

    // The engine's own capabilities, then the settings it was opened with, on the bound channel.
    EXPECT_TRUE(waitFrame({{"cmd", "CMD_CAPS"}, {"id", id}, {"payload", "00000000ff0f"}}));
    EXPECT_TRUE(waitFrame({{"cmd", "CMD_BAUD"}, {"id", id}, {"baud", "9600"}}));
    EXPECT_TRUE(waitFrame({{"cmd", "CMD_FLOW"}, {"id", id}, {"flow", "1"}}));
    EXPECT_TRUE(waitFrame({{"cmd", "CMD_LINE"}, {"id", id}, {"line", "3"}}));
    EXPECT_EQ(frames("rx", "CMD_VER").size(), 1u);

    // Connected with a channel (argument 1), then the key block with key length 0.
    auto announced = run.harness.waitSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->argument, 1u);
    auto key = run.harness.waitSubf(kPort, DRV_SUBF_SET_KEY);
    ASSERT_TRUE(key);
    ASSERT_EQ(key->extra.size(), 40u);
    std::uint32_t keyBits = 1;
    std::memcpy(&keyBits, key->extra.data(), 4);
    EXPECT_EQ(keyBits, 0u);

    EXPECT_TRUE(run.waitNotice("Attempting to connect to service " + addr));
    EXPECT_TRUE(run.waitNotice("Successfully redirected COM5 to service " + addr));
    EXPECT_EQ(run.portState(kPort), "Connected to " + addr + " over IP");
}

TEST_F(EngineConnect, DataFlowsBothWaysByteExact) {
    openConnected();
    // devsim echoes: a megabyte written by the application comes back whole and in order, so
    // neither direction lost, duplicated or reordered a byte. Every byte value is in it.
    const std::string sent = vsptest::patternBytes(1 << 20);
    for (std::size_t at = 0; at < sent.size(); at += 4096)
        ASSERT_TRUE(run.harness.sendData(kPort, std::string_view(sent).substr(at, 4096)));
    ASSERT_TRUE(run.harness.waitData(kPort, sent.size(), 120s))
        << run.harness.data(kPort).size() << " bytes back";
    const std::string back = run.harness.data(kPort);
    ASSERT_EQ(back.size(), sent.size());
    EXPECT_TRUE(back == sent) << "first difference at "
                              << std::mismatch(back.begin(), back.end(), sent.begin()).first -
                                     back.begin();
}

TEST_F(EngineConnect, CloseDisconnectsAndTheNextOpenConnectsAgain) {
    openConnected();
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_CLOSE));
    ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CLOSED));
    EXPECT_TRUE(run.waitNotice("Disconnecting COM5"));
    EXPECT_TRUE(run.waitNotice("Disconnected."));
    EXPECT_TRUE(run.waitNotice("Closing connection to " + addr + " on COM5"));
    EXPECT_TRUE(dev->waitEvent([](const LogEvent& e) {
        return vsptest::matches(e, {{"event", "close"}, {"kind", "data"}, {"reason", "peer"}});
    }));
    EXPECT_EQ(run.portState(kPort), "Idle");

    openConnected(2);
    EXPECT_TRUE(run.waitNotice("Successfully redirected COM5 to service " + addr, 10s, 2));
    // The new connection carries data.
    ASSERT_TRUE(run.harness.sendData(kPort, "again"));
    EXPECT_TRUE(run.harness.waitData(kPort, 5));
    EXPECT_EQ(run.harness.data(kPort), "again");
    EXPECT_EQ(run.harness.countSubf(kPort, DRV_SUBF_CLOSED), 1u);
}

TEST_F(EngineConnect, OpenAndCloseInOneBurstConnectsAndStaysConnected) {
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_OPEN | DRV_CMD_CLOSE));
    ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT, 15s));
    // Anything the engine does next arrives within a moment; nothing closes the port.
    ASSERT_TRUE(run.harness.sendData(kPort, "still here"));
    EXPECT_TRUE(run.harness.waitData(kPort, 10));
    EXPECT_EQ(run.harness.countSubf(kPort, DRV_SUBF_CLOSED), 0u);
    EXPECT_EQ(run.portState(kPort), "Connected to " + addr + " over IP");
}

TEST_F(EngineConnect, OpeningAConnectedPortRepeatsTheAnnouncementOnly) {
    openConnected();
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_OPEN));
    ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT, 5s, 2));
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_REANNOUNCE));
    ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT, 5s, 3));
    EXPECT_EQ(count({{"event", "open"}, {"kind", "data"}}), 1u);
    EXPECT_EQ(run.countNotice("Attempting to connect to service " + addr), 1u);
}

TEST_F(EngineConnect, VspctlDisconnectClosesAConnectedPortWithTheCloseNotice) {
    openConnected();
    int code = -1;
    run.vspctl({"disconnect", "0"}, &code);
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CLOSED));
    EXPECT_TRUE(run.waitNotice("Closing connection to " + addr + " on COM5"));
    EXPECT_EQ(run.portState(kPort), "Idle");
    // A second disconnect finds the port idle: nothing more is reported.
    run.vspctl({"disconnect", "0"}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(run.harness.countSubf(kPort, DRV_SUBF_CLOSED), 1u);
    EXPECT_EQ(run.countNotice("Closing connection to " + addr + " on COM5"), 1u);
}

// The JSON status counts the bytes of the connection each way, and a new connection counts from
// zero: a monitor sees each connection's traffic, not a running total of the port.
TEST_F(EngineConnect, StatusJsonCountsTheBytesOfEachConnectionEachWay) {
    const auto json = [&](unsigned toServer, unsigned fromServer) {
        return "{\"ports\":[{\"index\":0,\"name\":\"COM5\",\"state\":\"connected\",\"text\":"
               "\"Connected to " +
               addr +
               " over IP\",\"service\":{\"slot\":0,\"kind\":\"IP\","
               "\"address\":\"" +
               addr + "\"},\"bytes_to_server\":" + std::to_string(toServer) +
               ",\"bytes_from_server\":" + std::to_string(fromServer) + "}]}\n";
    };
    // The echo may reach the harness a moment before the engine's count of it is read.
    const auto waitStatus = [&](const std::string& wanted) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        do {
            got = run.vspctl({"status", "--json"});
            if (got == wanted) break;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return got;
    };
    openConnected();
    EXPECT_EQ(waitStatus(json(0, 0)), json(0, 0));
    const std::string sent = vsptest::patternBytes(3000);
    ASSERT_TRUE(run.harness.sendData(kPort, sent));
    ASSERT_TRUE(run.harness.waitData(kPort, sent.size()));
    EXPECT_EQ(waitStatus(json(3000, 3000)), json(3000, 3000));

    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_CLOSE));
    ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CLOSED));
    openConnected(2);
    ASSERT_TRUE(run.harness.sendData(kPort, "again"));
    ASSERT_TRUE(run.harness.waitData(kPort, sent.size() + 5));
    EXPECT_EQ(waitStatus(json(5, 5)), json(5, 5));
}

TEST_F(EngineConnect, StopWithThePortConnectedClosesItAndExitsWithinFiveSeconds) {
    openConnected();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run.stopEngine(5s), std::optional<int>(0)) << run.engine().err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(run.harness.countSubf(kPort, DRV_SUBF_CLOSED), 1u);
    EXPECT_EQ(run.countNotice("Closing connection to " + addr + " on COM5"), 1u);
}

}  // namespace
