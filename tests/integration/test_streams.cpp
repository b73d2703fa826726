// Connection streams against real peers on loopback: devsim as the device server, or a bare
// listener of the test where the peer must misbehave (stop reading, close). A window on its own
// thread stands in for the engine's, so the streams' socket events reach CSOnMessage.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/driver.h"
#include "engine/ports.h"
#include "engine/protocol.h"
#include "engine/streams.h"
#include "platform/driver.h"
#include "platform/registry.h"
#include "support/devsim_support.h"
#include "support/driver_harness.h"
#include "support/engine_window.h"
#include "support/registry_fixture.h"
#include "support/test_env.h"
#include "unit/winsock_fixture.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<BYTE>;
using vsptest::Devsim;
using vsptest::LogEvent;
using vsptest::matches;

constexpr u_short kService = 3001;
constexpr u_short kDataPort = kService + 11000;

using wstest::endpoint;

u_short localPortOf(SOCKET s) {
    sockaddr_in sa{};
    int length = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length);
    return ntohs(sa.sin_port);
}

// A channel's id as devsim logs it; read under the lock, since the window thread binds channels.
std::string idOf(const CSPort* channel) {
    CSLock lock;
    return std::to_string(channel->id);
}

std::size_t count(const std::vector<LogEvent>& events, const LogEvent& fields) {
    std::size_t n = 0;
    for (const LogEvent& e : events) n += matches(e, fields) ? 1 : 0;
    return n;
}

// A port's data connection to the device. Its local port is taken (bind) and stored in the channel
// before the connect: devsim sends CMD_CAPS the moment the connection opens, and a pair the
// channel does not know yet would be dropped.
struct DataConnection {
    OwnedSocket sock;
    u_short local = 0;

    DataConnection(CSPort* channel, ULONG addr, u_short port)
        : sock(socket(AF_INET, SOCK_STREAM, 0)) {
        const sockaddr_in any = endpoint(INADDR_ANY, 0);
        if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return;
        CSSetLsock(channel, htons(localPortOf(sock.get())));
        const sockaddr_in to = endpoint(addr, port);
        if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
            local = localPortOf(sock.get());
    }
};

class Streams : public ::testing::Test {
  protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
        ASSERT_EQ(CSInit(), 0);
        window = std::make_unique<vsptest::EngineWindowThread>();
        ASSERT_NE(window->window(), nullptr);
        ip = vsptest::uniqueLoopbackAddress();
        addr = inet_addr(ip.c_str());
    }
    void TearDown() override {
        window.reset();
        WSACleanup();
    }

    std::unique_ptr<Devsim> startDevsim(std::vector<std::string> args) {
        auto dev = std::make_unique<Devsim>(ip, env.path("devsim.log"), std::move(args));
        EXPECT_TRUE(dev->ready()) << dev->process().err();
        return dev;
    }

    // A port's channel bound the way the connection manager binds it: stream first, then the
    // data connection, and the wait for the server's CMD_CAPS.
    CSPort* connectPort(DWORD port, std::unique_ptr<DataConnection>& data) {
        CSPort* channel = nullptr;
        EXPECT_EQ(CSAddStream(addr, htons(kDataPort), port, 0, &channel), 0);
        if (!channel) return nullptr;
        data = std::make_unique<DataConnection>(channel, addr, kDataPort);
        EXPECT_NE(data->local, 0);
        EXPECT_EQ(CSWaitPort(channel), 0);
        return channel;
    }

    // A bare listener on the device's control port, for peers that misbehave.
    OwnedSocket controlListener() {
        OwnedSocket s(socket(AF_INET, SOCK_STREAM, 0));
        const BOOL on = TRUE;
        setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                   sizeof on);
        // A small receive window, inherited by the accepted socket, fills up quickly.
        const int small = 4096;
        setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small),
                   sizeof small);
        const sockaddr_in sa = endpoint(addr, CS_CONTROL_PORT);
        EXPECT_EQ(bind(s.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(listen(s.get(), 4), 0);
        return s;
    }

    vsptest::TempEnv env;
    std::unique_ptr<vsptest::EngineWindowThread> window;
    std::string ip;
    ULONG addr = 0;
};

TEST_F(Streams, PortsToOneAddressShareAStreamUntilTheLastCloses) {
    auto dev = startDevsim({"--service", std::to_string(kService), "--id", "DEV-7"});
    std::unique_ptr<DataConnection> data0, data1;
    CSPort* c0 = connectPort(0, data0);
    CSPort* c1 = connectPort(1, data1);
    ASSERT_NE(c0, nullptr);
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(c0->owner, c1->owner);
    EXPECT_EQ(CSFindAddr(addr), c0->owner);

    // Each channel took the id the server gave the pair of its own data connection.
    for (auto [channel, data] : {std::pair{c0, data0.get()}, std::pair{c1, data1.get()}}) {
        auto bind = dev->waitEvent([&](const LogEvent& e) {
            return matches(e, {{"event", "bind"}, {"lsock", std::to_string(data->local)}});
        });
        ASSERT_TRUE(bind);
        CSLock lock;
        EXPECT_EQ(std::to_string(channel->id), bind->at("id"));
        EXPECT_EQ(channel->rsock, kDataPort);
        EXPECT_EQ(channel->lsock, data->local);
    }
    EXPECT_NE(idOf(c0), idOf(c1));
    ASSERT_TRUE(vsptest::waitUntil(
        [&] {
            CSLock lock;
            return std::string(c1->idText) == "DEV-7";
        },
        5s));

    // One control connection, one CMD_VER.
    auto events = dev->events();
    EXPECT_EQ(count(events, {{"event", "open"}, {"kind", "control"}}), 1u);
    EXPECT_EQ(count(events, {{"event", "frame"}, {"dir", "rx"}, {"cmd", "CMD_VER"}}), 1u);

    // Closing the first port keeps the stream for the second.
    EXPECT_EQ(CSClosePort(c0), 0);
    ASSERT_EQ(CSFindAddr(addr), c1->owner);
    ASSERT_EQ(CSSendFlow(c1, 2), 0);
    EXPECT_TRUE(dev->waitEvent([&](const LogEvent& e) {
        return matches(e,
                       {{"event", "frame"}, {"cmd", "CMD_FLOW"}, {"flow", "2"}, {"id", idOf(c1)}});
    }));
    EXPECT_EQ(count(dev->events(), {{"event", "close"}, {"kind", "control"}}), 0u);

    // The last port takes the stream with it.
    EXPECT_EQ(CSClosePort(c1), 0);
    EXPECT_EQ(CSFindAddr(addr), nullptr);
    EXPECT_TRUE(dev->waitEvent([](const LogEvent& e) {
        return matches(e, {{"event", "close"}, {"kind", "control"}});
    }));
}

TEST_F(Streams, RefusedControlPortLeavesNoStreamAndNoChannel) {
    auto dev = startDevsim({"--no-control", "--service", std::to_string(kService)});
    CSPort* channel = reinterpret_cast<CSPort*>(0x1);
    EXPECT_EQ(CSAddStream(addr, htons(kDataPort), 0, 0, &channel), -1);
    EXPECT_EQ(channel, nullptr);
    EXPECT_EQ(CSFindAddr(addr), nullptr);
    // A later attempt starts from nothing as well.
    EXPECT_EQ(CSAddStream(addr, htons(kDataPort), 1, 0, &channel), -1);
    EXPECT_EQ(CSFindAddr(addr), nullptr);
}

TEST_F(Streams, QueuedOutputLeavesInOrderOnceTheSocketIsWritable) {
    OwnedSocket listener = controlListener();
    CSPort* channel = nullptr;
    ASSERT_EQ(CSAddStream(addr, htons(kDataPort), 0, 0, &channel), 0);
    OwnedSocket peer(accept(listener.get(), nullptr, nullptr));
    ASSERT_NE(peer.get(), INVALID_SOCKET);
    CS* stream = channel->owner;

    // Numbered blocks until the socket cannot take more and output is queued.
    Bytes expected = {0xFF, CMD_VER, 0xFF, 1, 3};
    std::uint32_t counter = 0;
    auto block = [&] {
        Bytes b;
        for (int i = 0; i < 1024; ++i, ++counter)
            for (int shift = 24; shift >= 0; shift -= 8) b.push_back(BYTE(counter >> shift));
        return b;
    };
    while (CSPendingCount(stream) == 0) {
        ASSERT_LT(expected.size(), 256u << 20) << "the socket never filled";
        const Bytes b = block();
        ASSERT_EQ(CSWrite(b.data(), stream, static_cast<int>(b.size())), 0);
        expected.insert(expected.end(), b.begin(), b.end());
    }
    Bytes got;
    std::vector<char> buf(65536);
    auto receive = [&] {
        const int n = recv(peer.get(), buf.data(), static_cast<int>(buf.size()), 0);
        ASSERT_GT(n, 0) << WSAGetLastError();
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    };
    {
        // The window thread cannot flush while we hold the lock. The peer reads until the socket
        // could take more: later writes must still queue whole behind what is pending.
        CSLock lock;
        const SOCKET engineSide = stream->sock.get();
        for (;;) {
            receive();
            fd_set writable;
            FD_ZERO(&writable);
            FD_SET(engineSide, &writable);
            const timeval poll{0, 1000};
            if (select(0, nullptr, &writable, nullptr, &poll) == 1) break;
        }
        for (int i = 0; i < 3; ++i) {
            const std::size_t before = CSPendingCount(stream);
            const Bytes b = block();
            ASSERT_EQ(CSWrite(b.data(), stream, static_cast<int>(b.size())), 0);
            EXPECT_EQ(CSPendingCount(stream), before + b.size());
            expected.insert(expected.end(), b.begin(), b.end());
        }
        const Bytes frame = {0xFF, CMD_FLOW, CHANNEL_UNBOUND, 1, 2};
        ASSERT_EQ(CSSendFlow(channel, 2), 0);
        expected.insert(expected.end(), frame.begin(), frame.end());
    }

    // The peer reads on: FD_WRITE at the window drains the queue.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_NO_FATAL_FAILURE(receive());
    }
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "bytes arrived out of order";
    EXPECT_TRUE(vsptest::waitUntil([&] { return CSPendingCount(stream) == 0; }, 5s));

    EXPECT_EQ(CSClosePort(channel), 0);
    EXPECT_EQ(CSFindAddr(addr), nullptr);
}

TEST_F(Streams, StreamClosedByTheServerTakesNoNewPortAndWritesToItFail) {
    OwnedSocket listener = controlListener();
    CSPort* c0 = nullptr;
    CSPort* c1 = nullptr;
    ASSERT_EQ(CSAddStream(addr, htons(kDataPort), 0, 0, &c0), 0);
    ASSERT_EQ(CSAddStream(addr, htons(kDataPort), 1, 0, &c1), 0);
    CS* closed = c0->owner;
    {
        OwnedSocket peer(accept(listener.get(), nullptr, nullptr));
        ASSERT_NE(peer.get(), INVALID_SOCKET);
    }  // the server closes the control connection

    // Whichever sees the end first, the window's read or the next port's look at the socket, the
    // stream is given up: a third port gets a connection of its own.
    CSPort* c2 = nullptr;
    ASSERT_EQ(CSAddStream(addr, htons(kDataPort), 2, 0, &c2), 0);
    ASSERT_NE(c2, nullptr);
    ASSERT_NE(c2->owner, closed) << "joined the stream its server closed";
    OwnedSocket second(accept(listener.get(), nullptr, nullptr));
    EXPECT_NE(second.get(), INVALID_SOCKET);
    EXPECT_EQ(CSFindAddr(addr), c2->owner);

    EXPECT_EQ(CSSendBaud(c0, 9600), WSAECONNRESET);
    EXPECT_EQ(CSSendLine(c1, 3), WSAECONNRESET);
    EXPECT_EQ(CSSendLine(c2, 3), 0);

    // The old stream goes with the last of its ports, without the new one.
    EXPECT_EQ(CSClosePort(c0), 0);
    EXPECT_EQ(CSClosePort(c1), 0);
    EXPECT_EQ(CSFindAddr(addr), c2->owner);
    EXPECT_EQ(CSClosePort(c2), 0);
    EXPECT_EQ(CSFindAddr(addr), nullptr);
}

// While output is queued, a settings frame replaces the queued one of its command and channel in
// its place (a baud rate without a code makes the frame longer); other frames queue as they are.
TEST_F(Streams, QueuedSettingsAreReplacedByTheNewestOfTheirKind) {
    OwnedSocket listener = controlListener();
    CSPort* channel = nullptr;
    ASSERT_EQ(CSAddStream(addr, htons(kDataPort), 0, 0, &channel), 0);
    OwnedSocket peer(accept(listener.get(), nullptr, nullptr));
    ASSERT_NE(peer.get(), INVALID_SOCKET);
    CS* stream = channel->owner;

    const Bytes filler(4096, 0x00);
    std::size_t filled = 0;
    while (CSPendingCount(stream) == 0) {
        ASSERT_LT(filled, 256u << 20) << "the socket never filled";
        ASSERT_EQ(CSWrite(filler.data(), stream, static_cast<int>(filler.size())), 0);
        filled += filler.size();
    }
    constexpr BYTE kId = 7;
    auto write = [&](const OutFrame& frame) {
        ASSERT_EQ(CSWrite(frame.bytes.data(), stream, static_cast<int>(frame.size)), 0);
    };
    const BYTE rts[] = {0x10};
    const OutFrame control = BuildControlFrame(kId, rts);
    const OutFrame baud = BuildBaudFrame(kId, 14400), flow = BuildFlowFrame(kId, 999 % 3),
                   other = BuildFlowFrame(kId + 1, 2);
    Bytes tail;
    for (const OutFrame* f : {&baud, &flow, &control, &other})
        tail.insert(tail.end(), f->bytes.begin(), f->bytes.begin() + f->size);
    {
        // Held, so that the window thread does not flush meanwhile: nothing of ours leaves yet.
        CSLock hold;
        const std::size_t before = CSPendingCount(stream);
        write(BuildBaudFrame(kId, 9600));
        write(BuildFlowFrame(kId, 1));
        write(control);
        write(other);  // another channel's setting keeps its own place
        for (unsigned i = 0; i < 1000; ++i) {
            write(BuildBaudFrame(kId, i % 2 ? 14400 : 115200));
            write(BuildFlowFrame(kId, i % 3));
        }
        EXPECT_EQ(CSPendingCount(stream), before + tail.size());
    }

    // The peer reads it all: after the filler, exactly the newest of each, in first-queued order.
    const std::size_t expected = 5 + filled + tail.size();  // CMD_VER first
    Bytes got;
    std::vector<char> buf(65536);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got.size() < expected && std::chrono::steady_clock::now() < deadline) {
        const int n = recv(peer.get(), buf.data(), static_cast<int>(buf.size()), 0);
        ASSERT_GT(n, 0) << WSAGetLastError();
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    ASSERT_EQ(got.size(), expected);
    EXPECT_EQ(Bytes(got.end() - static_cast<std::ptrdiff_t>(tail.size()), got.end()), tail);
    EXPECT_EQ(CSClosePort(channel), 0);
}

// The status request's round trip, with the driver played by the harness.
class StatusRequest : public Streams {
  protected:
    static constexpr int kPort = 2;

    void SetUp() override {
        Streams::SetUp();
        vsptest::createDriverServiceKey();
        harness = std::make_unique<vsptest::DriverHarness>(env.path("driver.sock"));
        env.set("VSP_DRIVER", harness->driverSetting());
        ASSERT_EQ(DriverEventCreate(), 0);
        ASSERT_EQ(doNT(nullptr), 0);
        ASSERT_TRUE(harness->waitConnected());
    }
    void TearDown() override {
        comPort[kPort].cs = nullptr;
        portCfg[kPort].connState = CONN_NONE;
        DriverClose();
        Streams::TearDown();
    }

    // Connects the port in control-connection mode to a devsim started with `args`.
    CSPort* connect(std::vector<std::string> args) {
        args.insert(args.end(), {"--service", std::to_string(kService)});
        dev = startDevsim(args);
        CSPort* channel = connectPort(kPort, data);
        comPort[kPort].cs = channel;
        comPort[kPort].transparent = 1;
        comPort[kPort].sockState = SS_CONNECTED;
        portCfg[kPort].connState = CONN_CONNECTED;
        return channel;
    }

    std::unique_ptr<vsptest::DriverHarness> harness;
    std::unique_ptr<Devsim> dev;
    std::unique_ptr<DataConnection> data;
};

TEST_F(StatusRequest, AnswerGoesToTheDriverAsSubfunction9) {
    CSPort* channel = connect({"--status", "0A0B0C"});
    ASSERT_NE(channel, nullptr);
    // The binding's capability report came first.
    auto caps = harness->waitSubf(kPort, DRV_SUBF_CAPS_REPORT);
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->extra, std::string("\x01\x02", 2));

    EXPECT_EQ(SendStatReq(kPort), 0);
    auto status = harness->waitSubf(kPort, DRV_SUBF_STATUS_REPORT);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->extra, std::string("\x0A\x0B\x0C", 3));
    {
        CSLock lock;
        EXPECT_EQ(Bytes(channel->status, channel->status + 3), (Bytes{0x0A, 0x0B, 0x0C}));
    }
    EXPECT_EQ(harness->countSubf(kPort, DRV_SUBF_STATUS_TIMEOUT), 0u);
    EXPECT_TRUE(dev->waitEvent([&](const LogEvent& e) {
        return matches(e, {{"event", "frame"},
                           {"dir", "rx"},
                           {"control", "status_request"},
                           {"id", idOf(channel)}});
    }));
    EXPECT_EQ(CSClosePort(channel), 0);
}

TEST_F(StatusRequest, UnansweredRequestTellsTheDriverSubfunction11) {
    CSPort* channel = connect({"--no-status"});
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(SendStatReq(kPort), 0);  // returns after the 5000 ms wait
    EXPECT_TRUE(harness->waitSubf(kPort, DRV_SUBF_STATUS_TIMEOUT, 1s));
    EXPECT_EQ(harness->countSubf(kPort, DRV_SUBF_STATUS_REPORT), 0u);
    EXPECT_EQ(CSClosePort(channel), 0);
}

}  // namespace
