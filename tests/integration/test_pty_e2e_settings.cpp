// A real application's serial settings on a virtual port reach the device server: pyserial sets
// speeds (coded, and one without a code), flow control and stop bits on the port's link, and
// devsim's log shows the frames the engine sent for them on the control connection.
#include <gtest/gtest.h>

#include "support/engine_process.h"
#include "support/serial_app.h"

namespace {

using namespace std::chrono_literals;
using vsptest::LogEvent;

// The settings frames the engine sent on the control connection, in order.
std::vector<LogEvent> settingsFrames(const vsptest::Devsim& dev) {
    std::vector<LogEvent> frames;
    for (const LogEvent& e : dev.events()) {
        if (e.count("event") && e.at("event") == "frame" && e.count("dir") && e.at("dir") == "rx" &&
            e.count("cmd") &&
            (e.at("cmd") == "CMD_BAUD" || e.at("cmd") == "CMD_FLOW" || e.at("cmd") == "CMD_LINE"))
            frames.push_back(e);
    }
    return frames;
}

std::string describe(const LogEvent& fields) {
    std::string text;
    for (const auto& [key, value] : fields) text += key + "=" + value + " ";
    return text;
}

TEST(PtySettings, SpeedsFlowControlAndStopBitsOfPyserialReachTheServerAsFrames) {
    vsptest::EngineRun run({5}, vsptest::EngineRun::Backend::Pty);
    auto& dev = run.startDevsim({"--service", "4001"});
    run.service(0, 0, "IP:" + dev.ip() + ":4001:");
    ASSERT_TRUE(run.startEngine()) << run.engine().err();

    std::string out, err;
    const auto code = vsptest::runProgram(
        vsptest::serialAppArgv({"settings", run.portPath(0), run.env.path("devsim.log")}), &out,
        &err, 60s);
    ASSERT_EQ(code, 0) << out << err << run.engine().err();

    // Each expected frame in order; others may come between them (pyserial sets a non-standard
    // speed in two steps, the first at 38400).
    const std::vector<LogEvent> expected = {
        {{"cmd", "CMD_BAUD"}, {"len", "1"}, {"baud_code", "4"}},  // the open: 9600
        {{"cmd", "CMD_FLOW"}, {"flow", "0"}},
        {{"cmd", "CMD_LINE"}, {"line", "3"}},                          // 8N1
        {{"cmd", "CMD_BAUD"}, {"len", "1"}, {"baud_code", "8"}},       // 115200
        {{"cmd", "CMD_BAUD"}, {"len", "1"}, {"baud_code", "9"}},       // 600
        {{"cmd", "CMD_BAUD"}, {"len", "4"}, {"payload", "00003840"}},  // 14400, big-endian
        {{"cmd", "CMD_BAUD"}, {"len", "1"}, {"baud_code", "4"}},       // 9600 again
        {{"cmd", "CMD_FLOW"}, {"flow", "1"}},                          // RTS/CTS
        {{"cmd", "CMD_FLOW"}, {"flow", "2"}},                          // XON/XOFF
        {{"cmd", "CMD_LINE"}, {"line", "7"}},                          // 8 data bits, 2 stop bits
    };
    const std::vector<LogEvent> frames = settingsFrames(dev);
    std::size_t at = 0;
    for (const LogEvent& want : expected) {
        while (at < frames.size() && !vsptest::matches(frames[at], want)) ++at;
        ASSERT_LT(at, frames.size()) << "missing in order: " << describe(want);
        ++at;
    }
    // All on the port's one channel, and the data format never changes by itself.
    for (const LogEvent& f : frames) {
        EXPECT_EQ(f.at("id"), frames.front().at("id"));
        if (f.at("cmd") == "CMD_LINE") {
            EXPECT_TRUE(f.at("line") == "3" || f.at("line") == "7") << f.at("line");
        }
    }
    EXPECT_EQ(vsptest::countEvents(dev, {{"event", "open"}, {"kind", "data"}}), 1u);
}

}  // namespace
