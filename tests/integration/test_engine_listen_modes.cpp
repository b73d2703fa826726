// Listening ports end to end: which control mode the connection a device server makes to a
// listening port gets, from the port's options (ListenInband, ForceV2, Raw) and from whether the
// caller takes a control connection. The driver hears the mode when the port starts listening
// (2 in-band, 7 transparent); the application's settings and line actions then reach the caller
// as control frames on a stream to it, as in-band commands on the data connection, or not at all.
#include <gtest/gtest.h>

#include "platform/driver.h"
#include "support/engine_process.h"

namespace {

using namespace std::chrono_literals;
using vsptest::LogEvent;

constexpr int kPort = 0;

// What the accepted connection carries besides data.
enum class Mode {
    Channel,      // a control stream to the caller: frames on it, clean data
    InBand,       // two-byte commands on the data connection
    Transparent,  // nothing at all
};

struct ListenCase {
    const char* name;
    const char* host;  // "listen" or "listen_auto"
    bool listenInband;
    bool forceV2;
    bool raw;
    bool callerControl;  // the caller accepts a control connection on port 11000
    int announced;       // the sub-function the driver hears when listening starts
    Mode mode;
};

void PrintTo(const ListenCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr int kInBand = DRV_SUBF_CONNECTED_INBAND;
constexpr int kTransparent = DRV_SUBF_CONNECTED_TRANSPARENT;

const ListenCase kCases[] = {
    // name, host, ListenInband, ForceV2, Raw, caller takes a control connection, announced, mode
    {"Plain", "listen", false, false, false, true, kTransparent, Mode::Channel},
    {"InbandWithStream", "listen", true, false, false, true, kInBand, Mode::Channel},
    {"InbandNoStream", "listen", true, false, false, false, kInBand, Mode::InBand},
    {"PlainNoStream", "listen", false, false, false, false, kTransparent, Mode::Transparent},
    {"ForceV2Inband", "listen", true, true, false, true, kInBand, Mode::InBand},
    {"ForceV2", "listen", false, true, false, true, kTransparent, Mode::Transparent},
    {"RawInband", "listen", true, false, true, true, kTransparent, Mode::Transparent},
    {"AutoInbandNoStream", "listen_auto", true, false, false, false, kInBand, Mode::InBand},
    {"AutoForceV2Inband", "listen_auto", true, true, false, true, kInBand, Mode::InBand},
};

class EngineListenModes : public ::testing::TestWithParam<ListenCase> {
  protected:
    vsptest::EngineRun run;
    vsptest::Devsim* dev = nullptr;

    std::size_t count(const LogEvent& fields) const {
        std::size_t n = 0;
        for (const LogEvent& e : dev->events()) n += vsptest::matches(e, fields);
        return n;
    }
    bool waitEvent(const LogEvent& fields) {
        return dev->waitEvent([&](const LogEvent& e) { return vsptest::matches(e, fields); })
            .has_value();
    }
    bool waitFrame(LogEvent fields) {
        fields["event"] = "frame";
        fields["dir"] = "rx";
        return waitEvent(fields);
    }
    // Data round trip through the caller's echo; all the engine sent before it has arrived.
    void echoes(const std::string& text) {
        const std::size_t before = run.harness.data(kPort).size();
        ASSERT_TRUE(run.harness.sendData(kPort, text));
        ASSERT_TRUE(run.harness.waitData(kPort, before + text.size())) << run.engine().err();
        EXPECT_EQ(run.harness.data(kPort).substr(before), text);
    }
};

TEST_P(EngineListenModes, TheAcceptedConnectionCarriesTheModeOfThePortsOptions) {
    const ListenCase& c = GetParam();
    const std::string listenPort = std::to_string(vsptest::freeLoopbackPort());
    std::vector<std::string> args{"--call-in", "127.0.0.1:" + listenPort, "--call-in-once"};
    if (!c.callerControl) args.push_back("--no-control");
    dev = &run.startDevsim(args);
    const std::string addr = std::string(c.host) + ":" + listenPort;
    run.service(kPort, 0, "IP:" + addr + ":");
    run.option(kPort, "ListenInband", c.listenInband);
    run.option(kPort, "ForceV2", c.forceV2);
    run.option(kPort, "Raw", c.raw);
    ASSERT_TRUE(run.startEngine());
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_OPEN, 9600, DRV_FLOW_RTSCTS, 0x03));

    // The mode is told once, when listening starts, before any caller: no channel yet.
    auto announced = run.harness.waitSubf(kPort, c.announced, 15s);
    ASSERT_TRUE(announced) << run.engine().err();
    EXPECT_EQ(announced->argument, 0u);
    ASSERT_TRUE(run.waitNotice("Accepted a connection from " + dev->ip())) << run.engine().err();

    switch (c.mode) {
        case Mode::Channel: {
            ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_INCOMING_ACCEPTED, 15s));
            auto bind = dev->waitEvent([](const LogEvent& e) { return e.at("event") == "bind"; });
            ASSERT_TRUE(bind);
            const std::string id = bind->at("id");
            EXPECT_TRUE(waitFrame({{"cmd", "CMD_CAPS"}, {"id", id}, {"payload", "00000000ff0f"}}));
            EXPECT_TRUE(waitFrame({{"cmd", "CMD_BAUD"}, {"id", id}, {"baud", "9600"}}));
            ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_SETTINGS, 115200, DRV_FLOW_XONXOFF));
            EXPECT_TRUE(waitFrame({{"cmd", "CMD_BAUD"}, {"id", id}, {"baud", "115200"}}));
            ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_BREAK));
            EXPECT_TRUE(waitFrame({{"cmd", "CMD_CONTROL"}, {"id", id}, {"payload", "0004"}}));
            // With a control stream, dropping DTR is a control bit, not a disconnect.
            ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_DTR_DROPPED));
            EXPECT_TRUE(waitFrame({{"cmd", "CMD_CONTROL"}, {"id", id}, {"payload", "02"}}));
            echoes("framed");
            EXPECT_EQ(run.harness.countSubf(kPort, DRV_SUBF_CLOSED), 0u);
            break;
        }
        case Mode::InBand: {
            // Accepting sends the settings the application opened with: 9600 (code 4), RTS/CTS.
            EXPECT_TRUE(waitEvent({{"event", "inband"}, {"byte", "14"}, {"kind", "settings"}}));
            ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_SETTINGS, 115200, DRV_FLOW_XONXOFF));
            EXPECT_TRUE(waitEvent({{"event", "inband"}, {"byte", "28"}, {"kind", "settings"}}));
            ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_BREAK));
            EXPECT_TRUE(waitEvent({{"event", "inband"}, {"byte", "40"}, {"kind", "break"}}));
            echoes("in-band");
            EXPECT_EQ(count({{"event", "inband"}}), 3u);
            // In-band has no DTR command: dropping DTR ends the connection, without a re-listen.
            ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_DTR_DROPPED));
            EXPECT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CLOSED));
            EXPECT_TRUE(run.waitNotice("Closing connection to " + addr + " on COM5"));
            EXPECT_TRUE(waitEvent({{"event", "close"}, {"kind", "callin"}}));
            EXPECT_EQ(run.portState(kPort), "Idle");
            break;
        }
        case Mode::Transparent: {
            ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_SETTINGS, 115200, DRV_FLOW_XONXOFF));
            ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_BREAK | DRV_CMD_DTR_DROPPED));
            echoes("clean");
            echoes("still connected");
            EXPECT_EQ(count({{"event", "inband"}}), 0u);
            EXPECT_EQ(run.harness.countSubf(kPort, DRV_SUBF_CLOSED), 0u);
            break;
        }
    }
    // A stream opens only in the channel mode; the driver hears of an accept only with one.
    const bool stream = c.mode == Mode::Channel;
    EXPECT_EQ(count({{"event", "open"}, {"kind", "control"}}), stream ? 1u : 0u);
    EXPECT_EQ(run.harness.countSubf(kPort, DRV_SUBF_INCOMING_ACCEPTED), stream ? 1u : 0u);
    EXPECT_EQ(run.harness.countSubf(kPort, c.announced == kInBand ? kTransparent : kInBand), 0u);
}

INSTANTIATE_TEST_SUITE_P(Options, EngineListenModes, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A listen_auto port listens again after its caller closed; the new caller's connection is
// in-band again, although the driver is told the mode only once.
TEST(EngineListenInband, ListenAutoServesEveryCallerInBand) {
    vsptest::EngineRun run;
    const std::string listenPort = std::to_string(vsptest::freeLoopbackPort());
    auto& dev = run.startDevsim({"--call-in", "127.0.0.1:" + listenPort, "--no-control",
                                 "--close-after-bytes", "12", "--call-in-retry-ms", "200"});
    const std::string addr = "listen_auto:" + listenPort;
    run.service(kPort, 0, "IP:" + addr + ":");
    run.option(kPort, "ListenInband", 1);
    ASSERT_TRUE(run.startEngine());
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_OPEN, 9600, DRV_FLOW_RTSCTS, 0x03));
    ASSERT_TRUE(run.harness.waitSubf(kPort, kInBand, 15s)) << run.engine().err();

    auto settingsOn = [&](const std::string& conn) {
        return dev.waitEvent([&](const LogEvent& e) {
            return vsptest::matches(e, {{"event", "inband"}, {"byte", "14"}, {"conn", conn}});
        });
    };
    auto firstCall = dev.waitEvent([](const LogEvent& e) {
        return vsptest::matches(e, {{"event", "open"}, {"kind", "callin"}});
    });
    ASSERT_TRUE(firstCall);
    ASSERT_TRUE(settingsOn(firstCall->at("conn"))) << run.engine().err();

    // Ten data bytes and the two of the settings command make the caller hang up; it calls again.
    ASSERT_TRUE(run.harness.sendData(kPort, "0123456789"));
    ASSERT_TRUE(run.waitNotice("Listening with auto reconnect", 15s, 2)) << run.engine().err();
    auto secondCall = dev.waitEvent(
        [&](const LogEvent& e) {
            return vsptest::matches(e, {{"event", "open"}, {"kind", "callin"}}) &&
                   e.at("conn") != firstCall->at("conn");
        },
        15s);
    ASSERT_TRUE(secondCall);
    EXPECT_TRUE(settingsOn(secondCall->at("conn"))) << run.engine().err();
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_BREAK));
    EXPECT_TRUE(dev.waitEvent([&](const LogEvent& e) {
        return vsptest::matches(
            e, {{"event", "inband"}, {"byte", "40"}, {"conn", secondCall->at("conn")}});
    }));

    EXPECT_EQ(run.harness.countSubf(kPort, kInBand), 1u);
    EXPECT_EQ(run.harness.countSubf(kPort, kTransparent), 0u);
    EXPECT_EQ(run.harness.countSubf(kPort, DRV_SUBF_CLOSED), 0u);
    EXPECT_EQ(run.countNotice(addr + " closed the connection on COM5"), 0u);
}

// A caller that takes the control connection but never binds the data connection to it: the
// engine gives up on the caller after its wait for CMD_CAPS instead of falling back to in-band.
TEST(EngineListenInband, ACallerThatNeverBindsItsChannelIsDropped) {
    vsptest::EngineRun run;
    const std::string listenPort = std::to_string(vsptest::freeLoopbackPort());
    auto& dev =
        run.startDevsim({"--call-in", "127.0.0.1:" + listenPort, "--call-in-once", "--no-caps"});
    const std::string addr = "listen:" + listenPort;
    run.service(kPort, 0, "IP:" + addr + ":");
    run.option(kPort, "ListenInband", 1);
    ASSERT_TRUE(run.startEngine());
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_OPEN, 9600, DRV_FLOW_RTSCTS, 0x03));
    ASSERT_TRUE(run.harness.waitSubf(kPort, kInBand, 15s)) << run.engine().err();
    EXPECT_TRUE(dev.waitEvent([](const LogEvent& e) {
        return vsptest::matches(e, {{"event", "open"}, {"kind", "control"}});
    }));

    EXPECT_TRUE(run.waitNotice(
        "No control info from server.  Did you forget OR in the connection string?", 20s));
    ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CLOSED, 10s)) << run.engine().err();
    EXPECT_TRUE(
        run.waitNotice("Unrecoverable error: shutting down connection to " + addr + " on COM5."));
    EXPECT_TRUE(dev.waitEvent([](const LogEvent& e) {
        return vsptest::matches(e, {{"event", "close"}, {"kind", "callin"}});
    }));
    EXPECT_EQ(run.harness.countSubf(kPort, DRV_SUBF_INCOMING_ACCEPTED), 0u);
    EXPECT_EQ(run.portState(kPort), "Idle");
    for (const LogEvent& e : dev.events()) {
        EXPECT_NE(e.at("event"), "inband");
        EXPECT_FALSE(vsptest::matches(e, {{"event", "frame"}, {"dir", "rx"}, {"cmd", "CMD_BAUD"}}));
    }
}

}  // namespace
