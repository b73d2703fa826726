// Encrypted ports end to end: pyserial on a real virtual port, the engine, and devsim holding
// the port's key. A megabyte of every byte value echoes byte-exact in each connection mode and
// on a listening port, while what crosses the data connection (devsim's log of the bytes it
// received) holds none of it in clear; with another key, devsim refuses the port's records and
// the application receives nothing that devsim sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/engine_process.h"
#include "support/registry_fixture.h"
#include "support/serial_app.h"

namespace {

using namespace std::chrono_literals;
using vsptest::EngineRun;

constexpr std::size_t kMegabyte = 1 << 20;
constexpr unsigned short kService = 4001;
// High enough that the engine's pacing to the serial speed does not make the test slow.
constexpr char kBaud[] = "4000000";
constexpr char kKey[] = "00112233445566778899aAbBcCdDeEfF0123456789abcdef0f1e2d3c4b5a6978";

std::string keyText(int bits) {
    return std::string(kKey, static_cast<std::size_t>(bits / 4));
}

struct AesCase {
    const char* name;
    std::vector<std::string> devsimArgs;  // beside --aes-key; a listening case adds --call-in
    const char* option;                   // per-port option set to 1, or null
    bool listen;                          // the port listens and devsim calls it
    const char* kind;                     // devsim's kind of the data connection
    int bits;
};

void PrintTo(const AesCase& c, std::ostream* os) {
    *os << c.name;
}

// The bytes devsim received on its data connections.
std::string receivedBytes(const vsptest::Devsim& dev) {
    std::string bytes;
    for (const auto& [conn, received] : vsptest::receivedByConnection(dev)) bytes += received;
    return bytes;
}

// The application's pattern runs up by one from byte to byte within each 256-byte block: the
// longest such run in what crossed the wire shows whether any of it went in clear.
std::size_t longestRisingRun(const std::string& bytes) {
    std::size_t longest = 0;
    std::size_t run = 1;
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        run = static_cast<unsigned char>(bytes[i]) ==
                      static_cast<unsigned char>(static_cast<unsigned char>(bytes[i - 1]) + 1)
                  ? run + 1
                  : 1;
        longest = std::max(longest, run);
    }
    return longest;
}

// An encrypted port of `bits` bits with the case's service and option.
void configure(EngineRun& run, const AesCase& c, const std::string& service, int bits) {
    run.service(0, 0, "IP:" + service + ":");
    if (c.option) run.option(0, c.option, 1);
    run.option(0, "AES", 1);
    run.option(0, "AESKeyLength", static_cast<unsigned long>(bits));
    vsptest::writeSetting("COM5.AESKey", keyText(bits));
}

class PtyAesModes : public ::testing::TestWithParam<AesCase> {};

TEST_P(PtyAesModes, AMegabyteEchoesByteExactAndNoneOfItCrossesInClear) {
    const AesCase& c = GetParam();
    EngineRun run({5}, EngineRun::Backend::Pty);
    std::vector<std::string> args = c.devsimArgs;
    args.insert(args.end(), {"--aes-key", keyText(c.bits)});
    std::string service;
    if (c.listen) {
        const unsigned short listenPort = vsptest::freeLoopbackPort();
        args.insert(args.end(), {"--call-in", "127.0.0.1:" + std::to_string(listenPort)});
        service = "listen:" + std::to_string(listenPort);
    }
    auto& dev = run.startDevsim(args);
    if (!c.listen) service = dev.ip() + ":" + std::to_string(kService);
    configure(run, c, service, c.bits);
    ASSERT_TRUE(run.startEngine()) << run.engine().err();

    std::string out, err;
    const auto code = vsptest::runProgram(
        vsptest::serialAppArgv({"echo", run.portPath(0), std::to_string(kMegabyte), kBaud}), &out,
        &err, 60s);
    EXPECT_EQ(code, 0) << out << err << run.engine().err();
    // The data connection ends with the application: devsim opened exactly the megabyte.
    EXPECT_TRUE(vsptest::waitForEvent(
        dev, {{"event", "close"}, {"kind", c.kind}, {"plain_rx", std::to_string(kMegabyte)}}, 10s))
        << run.engine().err();
    EXPECT_EQ(vsptest::countEvents(dev, {{"event", "aes_refused"}}), 0u);
    const std::string wire = receivedBytes(dev);
    EXPECT_GT(wire.size(), kMegabyte);
    EXPECT_LT(longestRisingRun(wire), 8u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PtyAesModes,
    ::testing::Values(
        AesCase{"ControlConnection", {"--service", "4001"}, nullptr, false, "data", 128},
        AesCase{"InBand", {"--service", "4001"}, "ForceV2", false, "data", 192},
        AesCase{"Raw", {"--raw-port", "4001"}, "Raw", false, "raw", 256},
        AesCase{"Listening", {}, nullptr, true, "callin", 128}),
    [](const ::testing::TestParamInfo<AesCase>& info) { return std::string(info.param.name); });

// devsim holds another key. When the port speaks first, devsim refuses its first record and ends
// the connection; when devsim speaks first (a greeting, sealed under its own key), the driver
// refuses that, the engine says why and ends the connection. Either way the application receives
// nothing that devsim sent.
TEST(PtyAesWrongKey, WhoeverSpeaksFirstIsRefusedAndTheApplicationReceivesNothing) {
    const struct {
        const char* name;
        bool greeting;
    } cases[] = {{"the port speaks first", false}, {"the server speaks first", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRun run({5}, EngineRun::Backend::Pty);
        std::string otherKey = keyText(128);
        otherKey[0] = '8';
        std::vector<std::string> args{"--service", "4001", "--aes-key", otherKey};
        if (c.greeting) args.insert(args.end(), {"--greeting", "48656c6c6f2c20776f726c64"});
        auto& dev = run.startDevsim(args);
        configure(run, AesCase{"", {}, nullptr, false, "data", 128}, dev.ip() + ":4001", 128);
        ASSERT_TRUE(run.startEngine()) << run.engine().err();

        std::string out, err;
        const auto code = vsptest::runProgram(
            vsptest::serialAppArgv({"silent", run.portPath(0), "4096", "3"}), &out, &err, 30s);
        EXPECT_EQ(code, 0) << out << err << run.engine().err();
        const std::string addr = dev.ip() + ":4001";
        if (!c.greeting) {
            EXPECT_TRUE(vsptest::waitForEvent(
                dev, {{"event", "aes_refused"}, {"why", "authentication failed"}}, 10s));
            EXPECT_TRUE(vsptest::waitForEvent(dev, {{"event", "close"}, {"reason", "aes"}}, 10s));
            // devsim closes with the port's later records still unread, so its kernel may answer
            // them with a reset instead of an orderly end; the engine reports whichever arrives.
            const std::string closed = addr + " closed the connection on COM5";
            const std::string reset =
                "Unrecoverable error: shutting down connection to " + addr + " on COM5.";
            EXPECT_TRUE(vsptest::waitUntil(
                [&] { return run.countNotice(closed) > 0 || run.countNotice(reset) > 0; }, 10s))
                << run.engine().err();
            continue;
        }
        // The engine learnt why the port went quiet, and ended the connection.
        EXPECT_TRUE(run.waitNotice(
            "Data from the device server on COM5 failed authentication: check the AES key"))
            << run.engine().err();
        EXPECT_TRUE(run.waitNotice("Unrecoverable error: shutting down connection to " + addr +
                                   " on COM5."));
        EXPECT_TRUE(vsptest::waitForEvent(dev, {{"event", "close"}, {"reason", "peer"}}, 10s));
    }
}

}  // namespace
