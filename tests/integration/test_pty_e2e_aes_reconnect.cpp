// Encrypted ports across automatic reconnections, end to end: pyserial writes to a real virtual
// port without pause while devsim ends every data connection after a moment and the engine makes
// the next one in its place. What crosses each new connection is that connection's own record
// stream from its first byte: one salt of its own, sequence numbers one after the other, nothing
// sealed in the lost connection's session and nothing in clear, also when the settings switched
// encryption on while the port reconnected.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>

#include "support/engine_process.h"
#include "support/registry_fixture.h"
#include "support/serial_app.h"

namespace {

using namespace std::chrono_literals;
using vsptest::EngineRun;

constexpr char kKey[] = "00112233445566778899aabbccddeeff";
constexpr char kBaud[] = "4000000";   // the engine's pacing stays out of the way
constexpr char kPlain[] = "secret ";  // what every line the application writes holds

// One connection's bytes taken apart as the port's records; a record cut off by the close may
// end them.
struct RecordStream {
    bool whole = true;            // every complete record is one of the port's
    std::set<std::string> salts;  // the salts its records carry
    bool sequenceFollows = true;  // each record's sequence number is the last one's plus 1
    std::size_t records = 0;
};

std::uint32_t big32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | std::uint8_t(bytes[at + i]);
    return value;
}

RecordStream takeApart(const std::string& wire) {
    RecordStream stream;
    std::uint32_t last = 0;
    for (std::size_t at = 0; at + 15 <= wire.size();) {
        const std::size_t length =
            std::size_t{std::uint8_t(wire[at + 1])} << 8 | std::uint8_t(wire[at + 2]);
        if (std::uint8_t(wire[at]) != 0xA1 || length == 0 || length > 1024) {
            stream.whole = false;
            break;
        }
        if (at + 31 + length > wire.size()) break;
        const std::uint32_t sequence = big32(wire, at + 11);
        if (stream.records && sequence != last + 1) stream.sequenceFollows = false;
        last = sequence;
        stream.salts.insert(wire.substr(at + 3, 8));
        ++stream.records;
        at += 31 + length;
    }
    return stream;
}

// The application writes for `seconds` while devsim ends each data connection after 700 ms and
// the port reconnects each time.
void streamThroughReconnections(EngineRun& run, vsptest::Devsim& dev, double seconds) {
    std::string out, err;
    const auto code = vsptest::runProgram(
        vsptest::serialAppArgv({"stream", run.portPath(0), std::to_string(seconds), kBaud}), &out,
        &err, std::chrono::seconds(static_cast<int>(seconds) + 30));
    EXPECT_EQ(code, 0) << out << err << run.engine().err();
    EXPECT_EQ(vsptest::countEvents(dev, {{"event", "aes_refused"}}), 0u) << run.engine().err();
}

TEST(PtyAesReconnect, EachNewConnectionCarriesOnlyItsOwnSessionsRecords) {
    EngineRun run({5}, EngineRun::Backend::Pty);
    auto& dev =
        run.startDevsim({"--service", "4001", "--aes-key", kKey, "--close-after-ms", "700"});
    run.service(0, 0, "IP:" + dev.ip() + ":4001:");
    run.option(0, "AutoReconPeer", 1);
    // The server's close may show first as a failed send, an error: that reconnects too.
    run.option(0, "AutoReconErr", 1);
    run.option(0, "AES", 1);
    run.option(0, "AESKeyLength", 128);
    vsptest::writeSetting("COM5.AESKey", kKey);
    ASSERT_TRUE(run.startEngine()) << run.engine().err();

    // Each reconnection of a port with a control connection takes over a second.
    streamThroughReconnections(run, dev, 8.0);

    const auto connections = vsptest::receivedByConnection(dev);
    std::set<std::string> salts;
    std::size_t withRecords = 0;
    for (const auto& [conn, wire] : connections) {
        SCOPED_TRACE("connection " + std::to_string(conn));
        EXPECT_EQ(wire.find(kPlain), std::string::npos) << "clear text on the wire";
        const RecordStream stream = takeApart(wire);
        EXPECT_TRUE(stream.whole);
        EXPECT_TRUE(stream.sequenceFollows);
        if (stream.records == 0) continue;  // ended before its first record was whole
        ++withRecords;
        EXPECT_EQ(stream.salts.size(), 1u) << "records of another session";
        for (const std::string& salt : stream.salts)
            EXPECT_TRUE(salts.insert(salt).second) << "a salt of an earlier connection";
    }
    EXPECT_GE(withRecords, 3u) << run.engine().err();
}

// The port starts in clear; while it reconnects, the settings switch encryption on. Every
// connection is then wholly clear or wholly records: none starts with what the application wrote
// in clear before the new key came.
TEST(PtyAesReconnect, EncryptionSwitchedOnWhileThePortReconnectsLeaksNoClearByte) {
    EngineRun run({5}, EngineRun::Backend::Pty);
    // Without a key of its own devsim logs what comes, records or clear; it echoes nothing, so
    // that the port's opener has nothing to refuse. Raw: a reconnection is quick.
    auto& dev = run.startDevsim({"--raw-port", "4001", "--no-echo", "--close-after-ms", "700"});
    run.service(0, 0, "IP:" + dev.ip() + ":4001:");
    run.option(0, "Raw", 1);
    run.option(0, "AutoReconPeer", 1);
    // The server's close may show first as a failed send, an error: that reconnects too.
    run.option(0, "AutoReconErr", 1);
    run.option(0, "AESKeyLength", 128);
    vsptest::writeSetting("COM5.AESKey", kKey);
    ASSERT_TRUE(run.startEngine()) << run.engine().err();

    std::thread switchOn([&] {
        // Once the clear connection carried some lines: the next reconnection reads the change.
        vsptest::waitUntil(
            [&] {
                return vsptest::countEvents(dev, {{"event", "data"}}) > 20;
            },
            10s);
        run.option(0, "AES", 1);
    });
    streamThroughReconnections(run, dev, 5.0);
    switchOn.join();

    std::size_t clear = 0, sealed = 0;
    for (const auto& [conn, wire] : vsptest::receivedByConnection(dev)) {
        SCOPED_TRACE("connection " + std::to_string(conn));
        if (wire.find(kPlain) != std::string::npos) {
            ++clear;
            EXPECT_EQ(sealed, 0u) << "clear text after encryption was on";
            EXPECT_EQ(wire.find_first_not_of("secrt 0123456789\n"), std::string::npos)
                << "records with the clear text";
            continue;
        }
        ++sealed;
        const RecordStream stream = takeApart(wire);
        EXPECT_TRUE(stream.whole) << "not records from the first byte";
        EXPECT_LE(stream.salts.size(), 1u);
    }
    EXPECT_GE(clear, 1u);
    EXPECT_GE(sealed, 2u) << run.engine().err();
}

}  // namespace
