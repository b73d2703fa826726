// The records exchanged with a window's endpoint: round trips, every truncation, and records
// that must be refused.
#include <gtest/gtest.h>

#include "platform/src/window_wire.h"

namespace wire = platform::wire;

namespace {

TEST(WindowWire, RequestRoundTripAndEveryPrefixIsIncomplete) {
    // The values fill all 64 bits and set the top bit, so a field cut to 32 bits or sign-extended
    // would show in the round trip.
    const wire::Request sent{wire::Kind::Send, 0x1122334455667788ull, 1181, 0xFFFFFFFFFFFFFFFFull,
                             0x8000000000000001ull};
    const std::string bytes = wire::encodeRequest(sent);
    // The record is the 4 bytes changed by the length cases below, followed by a fixed body of
    // kRequestBody bytes.
    ASSERT_EQ(bytes.size(), 4 + wire::kRequestBody);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        wire::Request ignored;
        // Every cut, from 0 bytes up to one byte short of a full record, must read as Incomplete
        // rather than Bad, so a reader can go on buffering until the record is whole.
        EXPECT_EQ(wire::decodeRequest(std::string_view(bytes).substr(0, cut), &ignored),
                  wire::Parse::Incomplete)
            << "cut at " << cut;
    }
    wire::Request got;
    ASSERT_EQ(wire::decodeRequest(bytes, &got), wire::Parse::Ok);
    EXPECT_EQ(got.kind, sent.kind);
    EXPECT_EQ(got.window, sent.window);
    EXPECT_EQ(got.message, sent.message);
    EXPECT_EQ(got.wParam, sent.wParam);
    EXPECT_EQ(got.lParam, sent.lParam);
}

TEST(WindowWire, ReplyRoundTripWithNames) {
    wire::Reply sent;
    sent.status = 1400;
    sent.result = -2;
    sent.window = 0x10002;
    sent.pid = 4321;
    sent.className = "vsprelay";
    // The encoder cuts a title that is too long to kMaxName characters; the decoded title further
    // down shows exactly kMaxName 't's.
    sent.title = std::string(wire::kMaxName + 10, 't');  // cut to the limit
    const std::string bytes = wire::encodeReply(sent);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        wire::Reply ignored;
        // ASSERT ends the loop at the first failing cut, so one fault does not flood the output.
        ASSERT_EQ(wire::decodeReply(std::string_view(bytes).substr(0, cut), &ignored),
                  wire::Parse::Incomplete)
            << "cut at " << cut;
    }
    wire::Reply got;
    ASSERT_EQ(wire::decodeReply(bytes, &got), wire::Parse::Ok);
    EXPECT_EQ(got.status, 1400u);
    EXPECT_EQ(got.result, -2);
    EXPECT_EQ(got.window, 0x10002u);
    EXPECT_EQ(got.pid, 4321u);
    EXPECT_EQ(got.className, "vsprelay");
    EXPECT_EQ(got.title, std::string(wire::kMaxName, 't'));
}

TEST(WindowWire, ForeignRecordsAreRefused) {
    // These records are only the starting points; each case below changes one byte of a fresh
    // copy.
    const std::string request = wire::encodeRequest(wire::Request{wire::Kind::Post, 1, 1183, 2, 3});
    wire::Reply named;
    named.className = "c";
    named.title = "t";
    const std::string reply = wire::encodeReply(named);
    struct Case {
        const char* what;
        bool isRequest;
        std::size_t at;  // byte to change; past the end: append it
        char value;
    } cases[] = {
        {"request length too short", true, 0, 39},
        {"request length too long", true, 0, 41},
        {"request magic", true, 4, 'X'},
        {"request version", true, 8, 2},
        {"request kind", true, 9, 'Q'},
        {"request trailing byte", true, request.size(), 0},
        {"reply magic", false, 7, 'X'},
        {"reply version", false, 8, 0},
        {"reply length below fixed part", false, 0, 35},
        {"reply length beyond names", false, 3, 1},
        {"reply name lengths disagree", false, 4 + 32, 2},
    };
    // Every case must read as Bad, not Incomplete, so a wrong record is refused at once instead of
    // being waited on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = c.isRequest ? request : reply;
        if (c.at < bytes.size())
            bytes[c.at] = c.value;
        else
            bytes.push_back(c.value);
        wire::Request r;
        wire::Reply p;
        EXPECT_EQ(c.isRequest ? wire::decodeRequest(bytes, &r) : wire::decodeReply(bytes, &p),
                  wire::Parse::Bad);
    }
}

}  // namespace
