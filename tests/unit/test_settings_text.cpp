// The service text forms, both ways.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "common/servicetext.h"

namespace {

// A slot filled with recognisable content, to see whether a parse left it alone.
ServiceEntry SentinelEntry() {
    // Kind 7 and the 0xEE address bytes come out of no parse here, so any of them still present
    // shows that its field was left untouched.
    ServiceEntry e{};
    e.kind = 7;
    std::strcpy(e.addr, "old-addr");
    std::strcpy(e.note, "old-note");
    std::memset(e.ipxAddr.netnum, 0xEE, sizeof e.ipxAddr.netnum);
    std::memset(e.ipxAddr.nodenum, 0xEE, sizeof e.ipxAddr.nodenum);
    return e;
}

// taken is the expected result of ParseServiceText; kind, addr and note are checked only when it
// is true.
struct ParseCase {
    const char* label;
    std::string text;
    bool taken;
    BYTE kind;
    std::string addr;
    std::string note;
};

class ParseServiceTextTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseServiceTextTest, FillsOrLeavesTheSlot) {
    const ParseCase& c = GetParam();
    ServiceEntry e = SentinelEntry();
    EXPECT_EQ(ParseServiceText(c.text, &e), c.taken);
    // A refused text must leave kind, addr and note exactly as the sentinel set them.
    if (!c.taken) {
        EXPECT_EQ(e.kind, 7);
        EXPECT_STREQ(e.addr, "old-addr");
        EXPECT_STREQ(e.note, "old-note");
        return;
    }
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(std::string(e.addr), c.addr);
    EXPECT_EQ(std::string(e.note), c.note);
}

// 47 characters is the longest address or IPX name that is taken, and 48 refuses the whole text;
// 89 is the longest note, and a longer note is cut to 89 rather than refused.
const std::string k47(47, 'h');
const std::string k89(89, 'n');

// IPX texts expect "old-note" because an IPX parse sets kind, name, network and node but leaves
// the note as it was. "IPX?" passes, so the character after the three-letter prefix is not
// checked, while the prefix itself is case-sensitive. With no colon after "IP:", the whole rest
// becomes both address and note.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseServiceTextTest,
    ::testing::Values(
        ParseCase{"IpEmptyNote", "IP:10.0.0.5:3001:", true, SERV_IP, "10.0.0.5:3001", ""},
        ParseCase{"IpNote", "IP:10.0.0.5:3001:Lab", true, SERV_IP, "10.0.0.5:3001", "Lab"},
        // Without the trailing colon the port is taken for the note: split at the last colon.
        ParseCase{"IpNoTrailingColon", "IP:10.0.0.5:3001", true, SERV_IP, "10.0.0.5", "3001"},
        ParseCase{"IpNoteWithColons", "IP:listen:4000:a:b", true, SERV_IP, "listen:4000:a", "b"},
        ParseCase{"IpNoColonGivesBoth", "IP:myhost", true, SERV_IP, "myhost", "myhost"},
        ParseCase{"IpNothingAfterPrefix", "IP:", true, SERV_IP, "", ""},
        ParseCase{"IpLowerCaseIgnored", "ip:10.0.0.5:3001:", false, 0, "", ""},
        ParseCase{"IpMixedCaseIgnored", "Ip:10.0.0.5:3001:", false, 0, "", ""},
        ParseCase{"Ipx", "IPX:0000ABCD:00-11-22-01-02-03:PRINTSRV", true, SERV_IPX, "PRINTSRV",
                  "old-note"},
        ParseCase{"IpxAnySeparators", "IPX?0000ABCD.00.11.22.01.02.03.PRINTSRV", true, SERV_IPX,
                  "PRINTSRV", "old-note"},
        ParseCase{"IpxEmptyName", "IPX:0000ABCD:00-11-22-01-02-03:", true, SERV_IPX, "",
                  "old-note"},
        ParseCase{"IpxLowerCaseIgnored", "ipx:0000ABCD:00-11-22-01-02-03:P", false, 0, "", ""},
        ParseCase{"IpxShortAddressIgnored", "IPX:0000ABCD:00-11-22", false, 0, "", ""},
        ParseCase{"EmptyIgnored", "", false, 0, "", ""},
        ParseCase{"OtherIgnored", "TCP:10.0.0.5:3001:", false, 0, "", ""},
        ParseCase{"Addr47Taken", "IP:" + k47 + ":", true, SERV_IP, k47, ""},
        ParseCase{"Addr48Ignored", "IP:" + k47 + "h:", false, 0, "", ""},
        ParseCase{"Note89Taken", "IP:h:1:" + k89, true, SERV_IP, "h:1", k89},
        ParseCase{"Note90Cut", "IP:h:1:" + k89 + "XYZ", true, SERV_IP, "h:1", k89},
        ParseCase{"IpxName47Taken", "IPX:00000001:00-00-00-00-00-01:" + k47, true, SERV_IPX, k47,
                  "old-note"},
        ParseCase{"IpxName48Ignored", "IPX:00000001:00-00-00-00-00-01:" + k47 + "h", false, 0, "",
                  ""}),
    [](const auto& info) { return info.param.label; });

// "IP:a:1:" is 7 characters, and 112 more make 119, which is accepted. At 120 the whole text is
// refused, even though an over-long note on its own is only cut, as in Note90Cut at 99 characters.
TEST(ParseServiceText, LengthLimitIs119Characters) {
    const std::string at119 = "IP:a:1:" + std::string(112, 'n');
    const std::string at120 = at119 + "n";
    ASSERT_EQ(at119.size(), 119u);
    ServiceEntry e = SentinelEntry();
    EXPECT_TRUE(ParseServiceText(at119, &e));
    e = SentinelEntry();
    EXPECT_FALSE(ParseServiceText(at120, &e));
}

// rest is what should follow the fixed 27-character address part.
struct IpxCase {
    const char* label;
    std::string text;  // after "IPX:"
    std::array<BYTE, 4> net;
    std::array<BYTE, 6> node;
    std::string rest;
};

class ParseIpxAddressTextTest : public ::testing::TestWithParam<IpxCase> {};

TEST_P(ParseIpxAddressTextTest, ReadsNetworkAndNode) {
    const IpxCase& c = GetParam();
    ServiceEntry e = SentinelEntry();
    // Family and socket get values that no text could produce, to show that the parse writes only
    // network and node.
    e.ipxAddr.family = 6;
    e.ipxAddr.socket = 0x1234;
    const char* end = ParseIpxAddressText(c.text, &e);
    ASSERT_NE(end, nullptr);
    // The address part is a fixed 27 characters: 8 network digits and a separator, then six
    // 2-digit node bytes with 5 separators between them, then a final separator, so 8+1+12+5+1.
    EXPECT_EQ(end - c.text.data(), 27);
    EXPECT_EQ(std::string(end), c.rest);
    EXPECT_EQ(0, std::memcmp(e.ipxAddr.netnum, c.net.data(), 4));
    EXPECT_EQ(0, std::memcmp(e.ipxAddr.nodenum, c.node.data(), 6));
    // Only network and node come from the text.
    EXPECT_EQ(e.ipxAddr.family, 6);
    EXPECT_EQ(e.ipxAddr.socket, 0x1234);
}

// Fields sit at fixed positions. In FieldStopsAtNonHex, "00ABCZZZ" reads as 0x000ABC, giving bytes
// 00 00 0A BC; "1G" gives 0x01 and "G1" gives 0, and each next field still starts at its own
// position.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseIpxAddressTextTest,
    ::testing::Values(IpxCase{"Canonical",
                              "0000ABCD:00-11-22-01-02-03:PRINTSRV",
                              {0, 0, 0xAB, 0xCD},
                              {0x00, 0x11, 0x22, 0x01, 0x02, 0x03},
                              "PRINTSRV"},
                      IpxCase{"NetworkByteOrder",
                              "12345678:FF-EE-DD-CC-BB-AA:",
                              {0x12, 0x34, 0x56, 0x78},
                              {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA},
                              ""},
                      IpxCase{"LowerCaseDigits",
                              "deadbeef:0a-0b-0c-0d-0e-0f:x",
                              {0xDE, 0xAD, 0xBE, 0xEF},
                              {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
                              "x"},
                      IpxCase{"AnySeparators",
                              "0000ABCD.00 11/22|01#02_03!NAME",
                              {0, 0, 0xAB, 0xCD},
                              {0x00, 0x11, 0x22, 0x01, 0x02, 0x03},
                              "NAME"},
                      // A field stops at its first character that is not a hexadecimal digit.
                      IpxCase{"FieldStopsAtNonHex",
                              "00ABCZZZ:1G-G1-22-01-02-03:N",
                              {0, 0, 0x0A, 0xBC},
                              {0x01, 0x00, 0x22, 0x01, 0x02, 0x03},
                              "N"}),
    [](const auto& info) { return info.param.label; });

// One character short of 27 returns null before anything is stored, so the 0xEE bytes remain.
TEST(ParseIpxAddressText, ShortTextLeavesEntryAlone) {
    ServiceEntry e = SentinelEntry();
    const std::string text = "0000ABCD:00-11-22-01-02-0";  // 26 characters
    EXPECT_EQ(ParseIpxAddressText(text, &e), nullptr);
    EXPECT_EQ(e.ipxAddr.netnum[0], 0xEE);
    EXPECT_EQ(e.ipxAddr.nodenum[5], 0xEE);
}

// The output needs 27 characters plus its zero, so 28 bytes. The returned pointer sits at that
// zero and the digits are upper case; a 27-byte buffer is refused with nothing written.
TEST(FormatIpxAddressText, WritesTheTwentySevenCharacterPart) {
    ServiceEntry e{};
    const BYTE net[4] = {0x00, 0x00, 0xAB, 0xCD};
    const BYTE node[6] = {0x00, 0x11, 0x22, 0x01, 0x02, 0xFE};
    std::memcpy(e.ipxAddr.netnum, net, 4);
    std::memcpy(e.ipxAddr.nodenum, node, 6);
    char out[28];
    std::memset(out, 'Z', sizeof out);
    char* end = FormatIpxAddressText(out, sizeof out, e);
    ASSERT_EQ(end, out + 27);
    EXPECT_EQ(*end, '\0');
    EXPECT_STREQ(out, "0000ABCD:00-11-22-01-02-FE:");

    char small[27];
    std::memset(small, 'Z', sizeof small);
    EXPECT_EQ(FormatIpxAddressText(small, sizeof small, e), nullptr);
    EXPECT_EQ(small[0], 'Z');
}

// Format(Parse(text)) gives the text back for every well-formed text.
TEST(ServiceText, WellFormedTextsRoundTrip) {
    for (const char* text : {"IP:10.0.0.5:3001:", "IP:10.0.0.5:3001:Lab",
                             "IP:listen_auto:4000:", "IPX:0000ABCD:00-11-22-01-02-03:PRINTSRV",
                             "IPX:FFFFFFFF:FF-FF-FF-FF-FF-FF:A_B"}) {
        ServiceEntry e{};
        ASSERT_TRUE(ParseServiceText(text, &e)) << text;
        EXPECT_EQ(FormatServiceText(e), text);
    }
}

// Only an IP slot with a non-empty address formats to text, as "IP:", the address, ":" and the
// note; an empty address, SERV_EMPTY or an unknown kind each give an empty string.
TEST(ServiceText, FormatOfUnusedOrUnknownSlotsIsEmpty) {
    ServiceEntry e{};
    e.kind = SERV_IP;
    EXPECT_EQ(FormatServiceText(e), "");  // empty addr: slot not in use
    std::strcpy(e.addr, "host:1");
    e.kind = SERV_EMPTY;
    EXPECT_EQ(FormatServiceText(e), "");
    e.kind = 9;
    EXPECT_EQ(FormatServiceText(e), "");
    e.kind = SERV_IP;
    EXPECT_EQ(FormatServiceText(e), "IP:host:1:");
}

}  // namespace
