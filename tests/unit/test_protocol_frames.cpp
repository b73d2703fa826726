// Builders of the control protocol's frames and in-band commands.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/protocol_frames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies a span into a vector so EXPECT_EQ can compare and print it.
Bytes toBytes(std::span<const std::uint8_t> s) {
    return Bytes(s.begin(), s.end());
}

// Round-trips every code from 1 up to BAUD_CODE_COUNT - 1; code 0 and the out-of-range codes 13
// and 255 give rate 0.
TEST(BaudCodes, EveryTableRateMapsToItsCodeAndBack) {
    for (unsigned code = 1; code < BAUD_CODE_COUNT; ++code) {
        const std::uint32_t rate = BaudRateOfCode(code);
        EXPECT_EQ(BaudCode(rate), static_cast<int>(code)) << rate;
    }
    EXPECT_EQ(BaudRateOfCode(0), 0u);
    EXPECT_EQ(BaudRateOfCode(13), 0u);
    EXPECT_EQ(BaudRateOfCode(255), 0u);
}

struct BaudCase {
    std::uint32_t rate;
    Bytes frame;  // with channel id 0x07
};

class BaudFrame : public ::testing::TestWithParam<BaudCase> {};

// The frame is 0xFF, 0x02 for baud, id 0x07, then length 1 with the code, or length 4 with the
// rate big-endian (1000000 = 0x000F4240).
TEST_P(BaudFrame, CodeOrFourByteRate) {
    EXPECT_EQ(toBytes(BuildBaudFrame(0x07, GetParam().rate).view()), GetParam().frame);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, BaudFrame,
    ::testing::Values(BaudCase{1200, {0xFF, 0x02, 0x07, 0x01, 0x01}},
                      BaudCase{9600, {0xFF, 0x02, 0x07, 0x01, 0x04}},
                      BaudCase{115200, {0xFF, 0x02, 0x07, 0x01, 0x08}},
                      // 600 sits out of order at code 9: a search that assumes rising rates
                      // would give it code 1 or none.
                      BaudCase{600, {0xFF, 0x02, 0x07, 0x01, 0x09}},
                      BaudCase{230400, {0xFF, 0x02, 0x07, 0x01, 0x0A}},
                      BaudCase{921600, {0xFF, 0x02, 0x07, 0x01, 0x0C}},
                      // Rates without a code, and 0, go as four big-endian bytes.
                      BaudCase{14400, {0xFF, 0x02, 0x07, 0x04, 0x00, 0x00, 0x38, 0x40}},
                      BaudCase{0, {0xFF, 0x02, 0x07, 0x04, 0x00, 0x00, 0x00, 0x00}},
                      BaudCase{1000000, {0xFF, 0x02, 0x07, 0x04, 0x00, 0x0F, 0x42, 0x40}},
                      BaudCase{0xFFFFFFFF, {0xFF, 0x02, 0x07, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}}));

// BuildCapsFrame reserves four zero bytes for the port pair ahead of the capabilities, so two
// capability bytes give length 6; in the server form 13001 is 0x32C9. Flow and line keep only the
// value's low byte.
TEST(EngineFrames, HeaderAndPayloadOfEachCommand) {
    const std::uint8_t caps[] = {0xFF, 0x0F};
    const std::uint8_t twoBits[] = {0x00, 0x04};
    struct Case {
        const char* name;
        OutFrame frame;
        Bytes expected;
    } cases[] = {
        {"version goes unbound", BuildVerFrame(), {0xFF, 0x00, 0xFF, 0x01, 0x03}},
        {"caps: four zero bytes ahead",
         BuildCapsFrame(0x02, caps),
         {0xFF, 0x01, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x0F}},
        {"caps: no capability bytes",
         BuildCapsFrame(0x02, {}),
         {0xFF, 0x01, 0x02, 0x04, 0, 0, 0, 0}},
        {"flow: low byte only", BuildFlowFrame(0x03, 0x1202), {0xFF, 0x03, 0x03, 0x01, 0x02}},
        {"line: low byte only", BuildLineFrame(0xFF, 0xABCD), {0xFF, 0x04, 0xFF, 0x01, 0xCD}},
        {"control", BuildControlFrame(0x00, twoBits), {0xFF, 0x05, 0x00, 0x02, 0x00, 0x04}},
        {"server caps: ports big-endian",
         BuildServerCapsFrame(CMD_CAPS, 0x05, 13001, 0xA1B2, caps),
         {0xFF, 0x01, 0x05, 0x06, 0x32, 0xC9, 0xA1, 0xB2, 0xFF, 0x0F}},
        {"server error binds like caps",
         BuildServerCapsFrame(CMD_ERROR, 0x00, 1, 2, {}),
         {0xFF, 0x08, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toBytes(c.frame.view()), c.expected) << c.name;
    }
}

// The length byte allows at most 255 payload bytes, so a frame tops out at 4 + 255 = 259 bytes;
// size 0 means refused. Caps allows 251 capability bytes, because 251 + 4 = 255.
TEST(EngineFrames, PayloadLongerThanTheLengthByteIsRefused) {
    const Bytes max(255, 0xAA), over(256, 0xAA);
    EXPECT_EQ(BuildFrame(CMD_ID, 1, max).size, 259u);
    EXPECT_EQ(BuildFrame(CMD_ID, 1, over).size, 0u);
    // CMD_CAPS spends four payload bytes on the port pair.
    EXPECT_EQ(BuildCapsFrame(1, Bytes(251, 1)).size, 259u);
    EXPECT_EQ(BuildCapsFrame(1, Bytes(252, 1)).size, 0u);
}

// DTR, RTS and status-request bits sit in the first byte and are sent alone; flushes and break sit
// in the second byte, so count is 2 and the first byte goes as zero.
TEST(ControlBitsTest, EachOperationSetsOneBitAndSendsUpToItsByte) {
    struct Case {
        ControlOp op;
        Bytes bits;
    } cases[] = {
        {ControlOp::StatReq, {0x01}},       {ControlOp::LowerDtr, {0x02}},
        {ControlOp::RaiseDtr, {0x04}},      {ControlOp::LowerRts, {0x08}},
        {ControlOp::RaiseRts, {0x10}},      {ControlOp::FlushRx, {0x00, 0x01}},
        {ControlOp::FlushTx, {0x00, 0x02}}, {ControlOp::Break, {0x00, 0x04}},
    };
    for (const auto& c : cases) {
        const ControlBits bits = MakeControlBits(c.op);
        EXPECT_EQ(toBytes(bits.view()), c.bits) << static_cast<int>(c.op);
        // The unsent rest of the vector stays zero.
        for (std::size_t i = bits.count; i < CONTROL_BITS_MAX; ++i) EXPECT_EQ(bits.bits[i], 0);
    }
}

// The settings byte is the baud code ORed with 0x10 for flow 1 or 0x20 for flow 2, so 921600 (code
// 0x0C) with flow 1 gives 0x1C; flow 0x101 gets no bit, so the whole flow value is compared, not
// its low byte.
TEST(InbandCommands, SettingsByteAndBreak) {
    struct Case {
        std::uint32_t rate;
        std::uint32_t flow;
        Bytes expected;
    } cases[] = {
        {9600, 1, {0xFF, 0x14}},
        {115200, 2, {0xFF, 0x28}},
        {600, 0, {0xFF, 0x09}},
        {921600, 1, {0xFF, 0x1C}},
        // Only flow codes 1 and 2 have a bit; other codes send the baud code alone.
        {9600, 3, {0xFF, 0x04}},
        {9600, 0x101, {0xFF, 0x04}},
        // No code, no command: a version-2 server cannot be told such a rate.
        {14400, 1, {}},
        {0, 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toBytes(BuildInbandSettings(c.rate, c.flow).view()), c.expected)
            << c.rate << " flow " << c.flow;
    }
    EXPECT_EQ(toBytes(BuildInbandBreak().view()), (Bytes{0xFF, 0x40}));
}

TEST(FrameReaders, CapsPayload) {
    // The first four bytes are rsock and lsock, big-endian: 0x32C9 = 13001 and 0x9C40 = 40000; the
    // rest are capabilities.
    const std::uint8_t full[] = {0x32, 0xC9, 0x9C, 0x40, 0xFF, 0x0F};
    CapsPayload caps = ReadCapsPayload(full);
    EXPECT_TRUE(caps.hasPorts);
    EXPECT_EQ(caps.rsock, 13001);
    EXPECT_EQ(caps.lsock, 40000);
    EXPECT_EQ(toBytes(caps.caps), (Bytes{0xFF, 0x0F}));

    // Capability bytes beyond the ten a channel keeps are left out.
    Bytes longCaps = {0, 1, 0, 2};
    // Fourteen capability bytes 0x10 to 0x23 follow the pair; only 0x10 to 0x19 are kept.
    for (int i = 0; i < 14; ++i) longCaps.push_back(static_cast<std::uint8_t>(0x10 + i));
    caps = ReadCapsPayload(longCaps);
    ASSERT_EQ(caps.caps.size(), CAPS_MAX);
    EXPECT_EQ(caps.caps.front(), 0x10);
    EXPECT_EQ(caps.caps.back(), 0x19);

    // Too short to name a port pair: nothing to bind by and no capabilities.
    const std::uint8_t shortPayload[] = {0x32, 0xC9, 0x9C};
    caps = ReadCapsPayload(shortPayload);
    EXPECT_FALSE(caps.hasPorts);
    EXPECT_TRUE(caps.caps.empty());
}

TEST(FrameReaders, StatusKeepsTenBytes) {
    const Bytes twelve(12, 0x33);
    // Twelve bytes are cut to STATUS_MAX; shorter payloads are kept as they are.
    EXPECT_EQ(ReadStatusPayload(twelve).size(), STATUS_MAX);
    const std::uint8_t two[] = {1, 2};
    EXPECT_EQ(toBytes(ReadStatusPayload(two)), (Bytes{1, 2}));
}

TEST(FrameReaders, IdTextStopsAtZeroAndAt49Characters) {
    struct Case {
        std::string payload;
        std::string text;
    } cases[] = {
        {std::string("DS-1\0junk", 9), "DS-1"},
        {"no terminator", "no terminator"},
        {"", ""},
        {std::string(60, 'x'), std::string(49, 'x')},
        {std::string(49, 'y') + '\0', std::string(49, 'y')},
    };
    for (const auto& c : cases) {
        char out[ID_TEXT_SIZE];
        // Filled with '#' first, so std::string(out) matches only if ReadIdText wrote a terminator
        // right after the text.
        std::fill(std::begin(out), std::end(out), '#');
        const Bytes payload(c.payload.begin(), c.payload.end());
        EXPECT_EQ(ReadIdText(payload, out), c.text.size());
        EXPECT_EQ(std::string(out), c.text);
    }
}

TEST(FrameNames, KnownAndUnknownCodes) {
    EXPECT_EQ(FrameCommandName(CMD_VER), "CMD_VER");
    EXPECT_EQ(FrameCommandName(CMD_CONTROL), "CMD_CONTROL");
    EXPECT_EQ(FrameCommandName(CMD_ERROR), "CMD_ERROR");
    // A code with no name gives an empty string.
    EXPECT_TRUE(FrameCommandName(9).empty());
}

}  // namespace
