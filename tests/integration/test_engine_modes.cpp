// The engine's connection kinds end to end: raw, forced version 2 (in-band), a server without a
// control connection, listening ports that the device server calls, and NoDiscon.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/driver.h"
#include "support/engine_process.h"
#include "support/serial_app.h"

namespace {

using namespace std::chrono_literals;
using vsptest::LogEvent;

constexpr int kPort = 0;

using vsptest::countEvents;
using vsptest::waitForEvent;

// True when a TCP connection to 127.0.0.1:port is accepted by someone.
bool canConnect(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

class EngineModes : public ::testing::Test {
  protected:
    vsptest::EngineRun run;

    void open(std::uint32_t baud = 9600, std::uint32_t flow = DRV_FLOW_RTSCTS) {
        ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_OPEN, baud, flow, 0x03));
    }
    void echoes(const std::string& text) {
        const std::size_t before = run.harness.data(kPort).size();
        ASSERT_TRUE(run.harness.sendData(kPort, text));
        ASSERT_TRUE(run.harness.waitData(kPort, before + text.size())) << run.engine().err();
        EXPECT_EQ(run.harness.data(kPort).substr(before), text);
    }
};

TEST_F(EngineModes, RawGoesToTheServicePortItselfWithoutAnyControl) {
    auto& dev = run.startDevsim({"--raw-port", "3001"});
    run.service(kPort, 0, "IP:" + dev.ip() + ":3001:");
    run.option(kPort, "Raw", 1);
    ASSERT_TRUE(run.startEngine());
    open();
    auto announced = run.harness.waitSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT, 15s);
    ASSERT_TRUE(announced) << run.engine().err();
    EXPECT_EQ(announced->argument, 0u);  // no channel
    echoes(std::string("raw\xff\x00\x40 bytes", 12));
    EXPECT_TRUE(waitForEvent(dev, {{"event", "open"}, {"kind", "raw"}, {"local_port", "3001"}}));
    EXPECT_EQ(countEvents(dev, {{"event", "open"}, {"kind", "control"}}), 0u);
}

TEST_F(EngineModes, ForceV2SendsSettingsAndBreakInBandAndDtrDropDisconnects) {
    auto& dev = run.startDevsim({"--service", "3001"});
    const std::string addr = dev.ip() + ":3001";
    run.service(kPort, 0, "IP:" + addr + ":");
    run.option(kPort, "ForceV2", 1);
    ASSERT_TRUE(run.startEngine());
    open(9600, DRV_FLOW_RTSCTS);
    auto announced = run.harness.waitSubf(kPort, DRV_SUBF_CONNECTED_INBAND, 15s);
    ASSERT_TRUE(announced) << run.engine().err();
    EXPECT_EQ(announced->argument, 0u);
    // 9600 baud is code 4; hardware flow adds 0x10.
    EXPECT_TRUE(waitForEvent(dev, {{"event", "inband"}, {"byte", "14"}, {"kind", "settings"}}));
    EXPECT_EQ(countEvents(dev, {{"event", "open"}, {"kind", "control"}}), 0u);

    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_BREAK));
    EXPECT_TRUE(waitForEvent(dev, {{"event", "inband"}, {"byte", "40"}, {"kind", "break"}}));
    // A rate without a code is not sent in-band at all.
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_SETTINGS, 14400, 0, 0x03));
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_SETTINGS, 115200, DRV_FLOW_XONXOFF, 0x03));
    EXPECT_TRUE(waitForEvent(dev, {{"event", "inband"}, {"byte", "28"}}));
    EXPECT_EQ(countEvents(dev, {{"event", "inband"}, {"kind", "settings"}}), 2u);

    // Version 2 has no DTR command: dropping DTR ends the connection.
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_DTR_DROPPED));
    ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CLOSED));
    EXPECT_TRUE(run.waitNotice("Closing connection to " + addr + " on COM5"));
    EXPECT_TRUE(waitForEvent(dev, {{"event", "close"}, {"kind", "data"}}));
}

TEST_F(EngineModes, AServerRefusingTheControlPortIsServedInBand) {
    auto& dev = run.startDevsim({"--service", "3001", "--no-control"});
    run.service(kPort, 0, "IP:" + dev.ip() + ":3001:");
    ASSERT_TRUE(run.startEngine());
    open(19200, DRV_FLOW_NONE);
    auto announced = run.harness.waitSubf(kPort, DRV_SUBF_CONNECTED_INBAND, 15s);
    ASSERT_TRUE(announced) << run.engine().err();
    EXPECT_EQ(announced->argument, 0u);
    EXPECT_TRUE(waitForEvent(dev, {{"event", "inband"}, {"byte", "05"}, {"kind", "settings"}}));
    echoes("in-band data");
    // Control-bit operations have no in-band form: nothing reaches the server for them.
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_RAISE_RTS | DRV_CMD_PURGE_RX));
    echoes("after");
    EXPECT_EQ(countEvents(dev, {{"event", "inband"}}), 1u);
}

TEST_F(EngineModes, ListenAcceptsOneCallerAndBindsItsControlChannel) {
    const unsigned short listenPort = vsptest::freeLoopbackPort();
    auto& dev = run.startDevsim({"--call-in", "127.0.0.1:" + std::to_string(listenPort)});
    run.service(kPort, 0, "IP:listen:" + std::to_string(listenPort) + ":");
    ASSERT_TRUE(run.startEngine());
    open();
    // Listening counts as connected; the caller's data connection is transparent.
    ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT, 15s))
        << run.engine().err();
    EXPECT_TRUE(run.waitNotice("Listening"));
    EXPECT_TRUE(run.waitNotice("Accepted a connection from " + dev.ip()));
    // The control stream to the caller is up and bound: the driver hears so.
    ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_INCOMING_ACCEPTED, 15s)) << run.engine().err();
    EXPECT_TRUE(waitForEvent(dev, {{"event", "frame"}, {"dir", "rx"}, {"cmd", "CMD_CAPS"}}));
    echoes("called in");
    // The listening socket went with the first caller: a second one is refused.
    EXPECT_FALSE(canConnect(listenPort));
}

TEST_F(EngineModes, ListenAutoListensAgainAfterTheServerClosesWithoutACloseNotice) {
    const unsigned short listenPort = vsptest::freeLoopbackPort();
    auto& dev = run.startDevsim({"--call-in", "127.0.0.1:" + std::to_string(listenPort),
                                 "--close-after-bytes", "4", "--call-in-retry-ms", "200"});
    const std::string addr = "listen_auto:" + std::to_string(listenPort);
    run.service(kPort, 0, "IP:" + addr + ":");
    ASSERT_TRUE(run.startEngine());
    open();
    ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_INCOMING_ACCEPTED, 15s)) << run.engine().err();
    EXPECT_TRUE(run.waitNotice("Listening with auto reconnect"));
    // Four bytes make the server close; the engine listens again and the server calls again.
    ASSERT_TRUE(run.harness.sendData(kPort, "bye!"));
    ASSERT_TRUE(run.waitNotice("Listening with auto reconnect", 15s, 2)) << run.engine().err();
    ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_INCOMING_ACCEPTED, 15s, 2))
        << run.engine().err();
    EXPECT_EQ(run.countNotice(addr + " closed the connection on COM5"), 0u);
    EXPECT_EQ(run.harness.countSubf(kPort, DRV_SUBF_CLOSED), 0u);
    EXPECT_EQ(run.portState(kPort), "Connected to " + addr + " over IP");
    EXPECT_GE(countEvents(dev, {{"event", "open"}, {"kind", "callin"}}), 2u);
}

TEST_F(EngineModes, NoDisconKeepsTheConnectionWhileThePortIsClosed) {
    auto& dev = run.startDevsim({"--service", "3001"});
    run.service(kPort, 0, "IP:" + dev.ip() + ":3001:");
    run.option(kPort, "NoDiscon", 1);
    ASSERT_TRUE(run.startEngine());
    open();
    ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT, 15s))
        << run.engine().err();
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_CLOSE));
    // The driver hears the port is closed, and that the network connection stays (so it keeps
    // what goes with the connection, such as the key's session).
    const auto closed = run.harness.waitSubf(kPort, DRV_SUBF_CLOSED);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->argument, DRV_CLOSED_KEPT);
    EXPECT_EQ(run.countNotice("Disconnecting COM5"), 0u);
    EXPECT_EQ(run.portState(kPort), "Connected to " + dev.ip() + ":3001 over IP");

    open();
    ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT, 5s, 2));
    echoes("same connection");
    EXPECT_EQ(countEvents(dev, {{"event", "open"}, {"kind", "data"}}), 1u);
    EXPECT_EQ(countEvents(dev, {{"event", "close"}}), 0u);
}

// A listen_auto port with automatic reconnection whose caller went, while another program took
// its TCP port: listening again fails on the main thread, which reports the close at once instead
// of retrying there every 10 s, deaf to status queries meanwhile.
TEST_F(EngineModes, ListenAutoThatCannotListenAgainReportsTheCloseAndKeepsAnswering) {
    const unsigned short listenPort = vsptest::freeLoopbackPort();
    const std::string addr = "listen_auto:" + std::to_string(listenPort);
    run.service(kPort, 0, "IP:" + addr + ":");
    run.option(kPort, "Raw", 1);
    run.option(kPort, "AutoReconErr", 1);
    run.option(kPort, "AutoReconPeer", 1);
    ASSERT_TRUE(run.startEngine());
    open();
    ASSERT_TRUE(run.waitNotice("Listening with auto reconnect"));

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listenPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int caller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(run.waitNotice("Accepted a connection from 127.0.0.1"));
    // The engine's listening socket went with the accept: another program takes the port.
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(other, 1), 0);
    ::close(caller);

    EXPECT_TRUE(run.waitNotice(addr + " closed the connection on COM5", 5s)) << run.engine().err();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(run.portState(kPort), "Idle");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_EQ(run.countNotice("Attempt 2 to connect to service " + addr), 0u);
    ::close(other);
}

// The application closes a listening port with a caller connected, so the engine ends that
// connection first and its end waits out TIME_WAIT on the listening port; opened again at once,
// the port listens again and takes the caller's next call.
class ListenAgain : public EngineModes, public ::testing::WithParamInterface<const char*> {};

TEST_P(ListenAgain, AReopenedPortListensWhileItsLastConnectionIsInTimeWait) {
    const unsigned short listenPort = vsptest::freeLoopbackPort();
    auto& dev = run.startDevsim(
        {"--call-in", "127.0.0.1:" + std::to_string(listenPort), "--call-in-retry-ms", "200"});
    const std::string host = GetParam();
    run.service(kPort, 0, "IP:" + host + ":" + std::to_string(listenPort) + ":");
    ASSERT_TRUE(run.startEngine());
    const std::string listening = host == "listen" ? "Listening" : "Listening with auto reconnect";
    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        open();
        ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_INCOMING_ACCEPTED, 15s, round))
            << run.engine().err();
        EXPECT_EQ(run.countNotice(listening), round);
        echoes("round " + std::to_string(round));
        ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_CLOSE));
        ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CLOSED, 5s, round));
        // The caller saw the engine end the connection: the engine closed first.
        ASSERT_TRUE(
            waitForEvent(dev, {{"event", "close"}, {"kind", "callin"}, {"reason", "peer"}}));
    }
    EXPECT_EQ(run.countNotice("Failed to connect to any service."), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engine, ListenAgain, ::testing::Values("listen", "listen_auto"));

}  // namespace
