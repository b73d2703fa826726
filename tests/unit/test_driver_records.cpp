// The driver's record reader: the harness's stream split anywhere gives the same records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../platform/src/driver_records.h"
#include "support/driver_harness.h"

namespace {

using platform::CommandRecord;
using platform::DataRecord;
using platform::HarnessRecord;
using platform::RecordReader;
using platform::UnknownRecord;
using vsptest::DriverHarness;

// Each record as text, so that whole sequences compare at once.
std::string describe(const HarnessRecord& record) {
    // Only CommandRecord and DataRecord are spelled out field by field; every other alternative
    // becomes "?", so an unknown type and a malformed record look the same in the expected list.
    if (auto* c = std::get_if<CommandRecord>(&record)) {
        return "C" + std::to_string(c->port) + ":" + std::to_string(c->command.bits) + "," +
               std::to_string(c->command.baud) + "," + std::to_string(c->command.flow) + "," +
               std::to_string(c->command.line);
    }
    if (auto* d = std::get_if<DataRecord>(&record))
        return "W" + std::to_string(d->port) + ":" + d->data;
    return "?";
}

// Each piece is fed and then drained of every record it completes before the next piece goes in,
// so the reader itself must carry a partial header or payload from one feed to the next.
std::vector<std::string> readAll(const std::vector<std::string>& pieces) {
    RecordReader reader;
    std::vector<std::string> out;
    for (const std::string& piece : pieces) {
        reader.feed(reinterpret_cast<const BYTE*>(piece.data()), piece.size());
        HarnessRecord record;
        RecordReader::Result result;
        while ((result = reader.next(record)) == RecordReader::Result::Record)
            out.push_back(describe(record));
        // Once drained, a well-formed stream must leave the reader asking for more input, never
        // reporting Broken.
        EXPECT_EQ(result, RecordReader::Result::NeedMore);
    }
    return out;
}

// Builds the command payload: one port byte, then bits, baud, flow and line as four bytes each,
// least significant first, 17 bytes in all. For example, 115200 = 0x1C200 pushes 0x00, 0xC2, 0x01,
// 0x00.
std::string commandPayload(int port, std::uint32_t bits, std::uint32_t baud, std::uint32_t flow,
                           std::uint32_t line) {
    std::string p(1, static_cast<char>(port));
    for (std::uint32_t v : {bits, baud, flow, line})
        for (int i = 0; i < 4; ++i) p.push_back(static_cast<char>(v >> (8 * i)));
    return p;
}

TEST(DriverRecords, StreamSplitAtAnyOffsetGivesTheSameRecords) {
    // The two good records come first; the wrong type, the short command and port 64 each yield
    // "?", while port 63 with no data is still a data record.
    const std::string stream =
        DriverHarness::record('C', commandPayload(7, 0x10202, 115200, 2, 0x1B)) +
        DriverHarness::record('W', std::string("\x03", 1) + std::string("a\0b", 3)) +
        DriverHarness::record('Q', "unknown") +
        DriverHarness::record('C', "\x01short") +                   // wrong size
        DriverHarness::record('W', std::string("\x40", 1) + "x") +  // port 64
        DriverHarness::record('W', std::string("\x3F", 1));         // no data
    // 0x10202 is 66050 and 0x1B is 27 in decimal; "W3:a\0b" is built with length 6 so that its NUL
    // stays in the compared text.
    const std::vector<std::string> expected = {
        "C7:66050,115200,2,27", std::string("W3:a\0b", 6), "?", "?", "?", "W63:"};

    EXPECT_EQ(readAll({stream}), expected);
    // The cut runs to stream.size() inclusive, so an empty first piece and an empty last piece are
    // both covered.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(readAll({stream.substr(0, cut), stream.substr(cut)}), expected);
    }
    // One byte per piece, so every length prefix and payload is put together across several feeds.
    std::vector<std::string> bytes;
    for (char c : stream) bytes.emplace_back(1, c);
    EXPECT_EQ(readAll(bytes), expected);
}

// Both length prefixes must be refused before the good record behind them is read, and a second
// next() must still say Broken rather than resynchronising on later bytes.
TEST(DriverRecords, ImpossibleLengthBreaksTheStreamForGood) {
    const std::string good = DriverHarness::record('W', "\x01ok");
    const std::string lengths[] = {std::string("\0\0\0\0", 4), std::string("\x01\0\0\x01", 4)};
    for (const std::string& bad : lengths) {
        RecordReader reader;
        const std::string stream = bad + good;
        reader.feed(reinterpret_cast<const BYTE*>(stream.data()), stream.size());
        HarnessRecord record;
        EXPECT_EQ(reader.next(record), RecordReader::Result::Broken);
        EXPECT_EQ(reader.next(record), RecordReader::Result::Broken);
    }
}

TEST(DriverRecords, DriverRecordsCarryLengthTypeAndPayload) {
    const BYTE block[3] = {0xAA, 0x00, 0xBB};
    // The little-endian length 10 counts everything after the four length bytes: 'S', port 5, 13,
    // the four bytes of 0x01020304 lowest first, and the three block bytes.
    EXPECT_EQ(platform::encodeSubfRecord(5, 13, 0x01020304, block, 3),
              std::string("\x0A\0\0\0S\x05\x0D\x04\x03\x02\x01\xAA\0\xBB", 14));
    // Length 4 here is 'D', port 63 and the two bytes of "hi".
    EXPECT_EQ(platform::encodeDataRecord(63, reinterpret_cast<const BYTE*>("hi"), 2),
              std::string("\x04\0\0\0D\x3Fhi", 8));
}

}  // namespace
