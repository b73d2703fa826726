// The frame parser of a control connection: each input is fed whole, byte by byte and split in
// two at every offset, as the socket may cut it anywhere, and must give the same frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/protocol_frames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// An owned copy of one parsed frame, including its payload bytes, so expected and parsed frames
// can be compared with the defaulted == across all four fields.
struct Frame {
    std::uint8_t cmd;
    std::uint8_t id;
    std::uint8_t length;
    Bytes payload;

    bool operator==(const Frame&) const = default;
};

// Lets gtest print a Frame when a comparison fails. Payload bytes are printed in hex, and std::dec
// is restored after each byte so the next field and later output go back to decimal.
std::ostream& operator<<(std::ostream& os, const Frame& f) {
    os << "{cmd " << int(f.cmd) << " id " << int(f.id) << " len " << int(f.length) << " payload";
    for (auto b : f.payload) os << ' ' << std::hex << int(b) << std::dec;
    return os << '}';
}

// Joins byte vectors in the order given, so one stream can hold several frames with stray bytes
// between them.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Frame layout: 0xFF marker, command, id, payload length, then the payload. The length is cast to
// one byte, and no case here goes over 255. Example: a command with id 0x02 and payload {0x03}
// gives FF, cmd, 02, 01, 03.
Bytes frameBytes(std::uint8_t cmd, std::uint8_t id, const Bytes& payload) {
    Bytes out = {0xFF, cmd, id, static_cast<std::uint8_t>(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Bytes cycle through F0..FF, so every index with i % 16 == 15 holds 0xFF (15, 31, 47...). Long
// payloads therefore contain marker bytes at known places.
Bytes pattern(std::size_t n) {
    // Includes 0xFF bytes: payloads are not escaped, so they must not start frames.
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(0xF0 + i % 16);
    return out;
}

// The parser lives on the heap at its exact size so that AddressSanitizer reports any write
// past its frame buffer (the buffer is the record's last field).
class ParserFixture {
  public:
    // All chunks go through the same parser in order, so a frame cut between two chunks must be
    // finished from the parser's own state. The callback copies the payload out of the view into
    // an owned vector.
    std::vector<Frame> feed(const std::vector<Bytes>& chunks) {
        std::vector<Frame> frames;
        for (const auto& chunk : chunks) {
            ParseFrames(*parser_, chunk, [&](const FrameView& f) {
                frames.push_back(
                    {f.cmd, f.id, f.length, Bytes(f.payload.begin(), f.payload.end())});
            });
        }
        return frames;
    }
    // Direct access for tests that drive ParseFrameByte one byte at a time and read the parser's
    // fields.
    FrameParser& parser() { return *parser_; }

  private:
    // Each fixture starts from a freshly constructed parser. The test builds a new fixture for
    // every feeding pattern, so no state carries over from one pattern to the next.
    std::unique_ptr<FrameParser> parser_ = std::make_unique<FrameParser>();
};

struct ParseCase {
    const char* name;
    Bytes input;
    std::vector<Frame> frames;
};

// The id 0xFF here checks that a marker value in the id position is read as the id once a header
// has begun.
const Bytes kVer = frameBytes(CMD_VER, 0xFF, {0x03});
const Frame kVerFrame{CMD_VER, 0xFF, 1, {0x03}};
const Bytes kCaps = frameBytes(CMD_CAPS, 0x02, {0x32, 0xC9, 0x9C, 0x40, 0x01, 0x02});
const Frame kCapsFrame{CMD_CAPS, 0x02, 6, {0x32, 0xC9, 0x9C, 0x40, 0x01, 0x02}};

std::vector<ParseCase> parseCases() {
    // The cases show 68 as the stored payload size. A 68-byte payload comes back whole. For 69 and
    // 255, the length field still reports the full count and only 68 bytes are kept. The following
    // frame must still parse, so the extra bytes are consumed without being stored.
    const Bytes p68 = pattern(68), p69 = pattern(69), p255 = pattern(255);
    // "unfinished frame" declares length 0x05 but supplies only two payload bytes, so no callback
    // may fire.
    return {
        {"one frame", kVer, {kVerFrame}},
        {"two frames back to back", cat({kVer, kCaps}), {kVerFrame, kCapsFrame}},
        {"doubled escape outside a frame leaves the parser idle",
         cat({{0xFF, 0xFF}, kCaps}),
         {kCapsFrame}},
        {"four escapes then a frame", cat({{0xFF, 0xFF, 0xFF, 0xFF}, kCaps}), {kCapsFrame}},
        // An odd run of escapes: the last one starts the frame, as the one before it was dropped
        // together with its partner.
        {"three escapes then a frame body",
         Bytes{0xFF, 0xFF, 0xFF, 0x06, 0x01, 0x01, 0x30},
         {{CMD_STATUS, 0x01, 1, {0x30}}}},
        {"stray bytes before, between and after frames",
         cat({{0x00, 0x41, 0x0D}, kVer, {0x01, 0x02, 0x03, 0x04, 0x05}, kCaps, {0x7F}}),
         {kVerFrame, kCapsFrame}},
        {"0xFF inside the payload is data",
         frameBytes(CMD_ID, 0x04, {0xFF, 0xFF, 0x41, 0xFF}),
         {{CMD_ID, 0x04, 4, {0xFF, 0xFF, 0x41, 0xFF}}}},
        {"0xFF as channel id and in the payload",
         frameBytes(CMD_STATUS, 0xFF, {0xFF}),
         {{CMD_STATUS, 0xFF, 1, {0xFF}}}},
        {"zero-length payload completes at its length byte",
         cat({frameBytes(CMD_STATUS, 0x01, {}), kVer}),
         {{CMD_STATUS, 0x01, 0, {}}, kVerFrame}},
        {"payload of exactly 68 bytes is kept whole",
         cat({frameBytes(CMD_ID, 1, p68), kVer}),
         {{CMD_ID, 1, 68, p68}, kVerFrame}},
        {"payload of 69 bytes keeps 68 and stays in step",
         cat({frameBytes(CMD_ID, 1, p69), kCaps}),
         {{CMD_ID, 1, 69, Bytes(p69.begin(), p69.begin() + 68)}, kCapsFrame}},
        {"payload of 255 bytes keeps 68 and stays in step",
         cat({frameBytes(CMD_CAPS, 0x09, p255), kVer}),
         {{CMD_CAPS, 0x09, 255, Bytes(p255.begin(), p255.begin() + 68)}, kVerFrame}},
        {"unfinished frame yields nothing", Bytes{0xFF, 0x06, 0x01, 0x05, 0x01, 0x02}, {}},
        {"unknown command codes still parse",
         frameBytes(0x42, 0x03, {0x01}),
         {{0x42, 0x03, 1, {0x01}}}},
    };
}

// Each case is fed three ways and must give identical frames. The split loop runs cut from 0 to
// size inclusive, so cut 0 and cut size each pass one empty chunk. For the 5-byte kVer that makes
// 6 splits.
TEST(FrameParserTest, WholeByteByByteAndSplitAtEveryOffset) {
    for (const auto& c : parseCases()) {
        SCOPED_TRACE(c.name);
        {
            ParserFixture f;
            EXPECT_EQ(f.feed({c.input}), c.frames) << "whole";
        }
        {
            ParserFixture f;
            std::vector<Bytes> single;
            for (auto b : c.input) single.push_back({b});
            EXPECT_EQ(f.feed(single), c.frames) << "byte by byte";
        }
        for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
            ParserFixture f;
            const Bytes head(c.input.begin(), c.input.begin() + cut);
            const Bytes tail(c.input.begin() + cut, c.input.end());
            EXPECT_EQ(f.feed({head, tail}), c.frames) << "split at " << cut;
        }
    }
}

// Trace of the input: 0x41 gives 0. The first 0xFF gives 1 and its partner gives 0, leaving the
// parser idle. 0x42 gives 0. Then FF, 00, FF, 01, 03 (marker, cmd, id 0xFF, length 1, payload) all
// give 1. The final 0x43 gives 0.
TEST(FrameParserTest, ReturnsWhetherEachByteBelongsToAFrame) {
    // stray, doubled escape, stray, a VER frame, stray
    const Bytes input = {0x41, 0xFF, 0xFF, 0x42, 0xFF, 0x00, 0xFF, 0x01, 0x03, 0x43};
    const std::vector<int> expected = {0, 1, 0, 0, 1, 1, 1, 1, 1, 0};
    ParserFixture f;
    std::vector<int> got;
    for (auto b : input) got.push_back(ParseFrameByte(f.parser(), b));
    EXPECT_EQ(got, expected);
}

// The flag stays 0 for every byte before the last one, becomes 1 on the last byte, and the state
// is back to PARSE_IDLE at that point. CompletedFrame then reads the finished frame out of the
// parser.
TEST(FrameParserTest, CompleteFlagIsSetOnTheLastByteOnlyAndLeftForTheDispatcher) {
    ParserFixture f;
    FrameParser& p = f.parser();
    for (std::size_t i = 0; i + 1 < kCaps.size(); ++i) {
        ParseFrameByte(p, kCaps[i]);
        EXPECT_EQ(p.complete, 0u) << "byte " << i;
    }
    ParseFrameByte(p, kCaps.back());
    EXPECT_EQ(p.complete, 1u);
    EXPECT_EQ(p.state, PARSE_IDLE);
    const FrameView view = CompletedFrame(p);
    EXPECT_EQ(view.cmd, CMD_CAPS);
    EXPECT_EQ(view.id, 0x02);
    EXPECT_EQ(view.payload.size(), 6u);
    // The parser does not clear the flag itself: the stream's dispatcher does, as it handles
    // the frame.
    ParseFrameByte(p, 0x00);
    EXPECT_EQ(p.complete, 1u);
}

// The builders' output is checked as the parser sees it: byte 1 is the command, byte 2 the id, and
// from byte 4 on the payload. So each builder must emit the same 4-byte header as frameBytes. The
// last frame puts 0xFF both in the id and at the start of its payload.
TEST(FrameParserTest, EveryBuiltFrameParsesBackToItsFields) {
    const std::uint8_t caps[] = {0xFF, 0x0F};
    const OutFrame frames[] = {
        BuildVerFrame(),
        BuildCapsFrame(0x11, caps),
        BuildBaudFrame(0x12, 600),
        BuildBaudFrame(0x12, 14400),
        BuildFlowFrame(0x13, 2),
        BuildLineFrame(0x14, 0x0B),
        BuildControlFrame(0x15, MakeControlBits(ControlOp::FlushTx).view()),
        BuildServerCapsFrame(CMD_ERROR, 0xFF, 0xFFFF, 0xFFFF, caps),
    };
    Bytes stream;
    // The frames are joined with nothing between them, so each one must end exactly where its
    // length byte says for the next frame to be found.
    for (const auto& fr : frames) stream.insert(stream.end(), fr.view().begin(), fr.view().end());
    ParserFixture f;
    const auto parsed = f.feed({stream});
    // ASSERT stops the test before the loop could index past the end of frames if the counts
    // differ.
    ASSERT_EQ(parsed.size(), std::size(frames));
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        const auto v = frames[i].view();
        EXPECT_EQ(parsed[i].cmd, v[1]) << i;
        EXPECT_EQ(parsed[i].id, v[2]) << i;
        EXPECT_EQ(parsed[i].payload, Bytes(v.begin() + 4, v.end())) << i;
    }
}

}  // namespace
