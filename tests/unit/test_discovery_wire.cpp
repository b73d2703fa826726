// The discovery datagrams: the queries and the decoders of the three replies, against replies
// built byte by byte at the offsets devices use.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/discovery/discovery_wire.h"

namespace {

using namespace discovery;
using Bytes = std::vector<std::uint8_t>;

// A reply of `length` bytes with `command` at byte 3 and `fill` elsewhere.
Bytes reply(std::size_t length, std::uint8_t command, std::uint8_t fill = 0) {
    Bytes b(length, fill);
    // A reply of three bytes or fewer has no command byte, so the guard keeps the write in range
    // and leaves such a reply all `fill`.
    if (length > 3) b[3] = command;
    return b;
}

// Copies exactly `text.size()` bytes, so a terminator is written only when the string holds one,
// as in "Box\0" which fills offsets 97 to 100; the caller keeps `offset + text.size()` within `b`.
void put(Bytes& b, std::size_t offset, const std::string& text) {
    std::memcpy(b.data() + offset, text.data(), text.size());
}

// Each query must equal 18 zero bytes with only index 3 set to the command it was made for.
TEST(DiscoveryQuery, IsEighteenZeroBytesButTheCommand) {
    for (const std::uint8_t command : {kDiscover, kGetPorts, kGetNames}) {
        const auto q = MakeQuery(command);
        Bytes expected(18, 0);
        expected[3] = command;
        EXPECT_EQ(Bytes(q.begin(), q.end()), expected);
    }
}

// Each case writes the two id bytes at offsets 8 and 9 and a MAC at 24 to 29 of a 30-byte reply;
// the id and MAC are read out whether or not the product is listed, and only the return value
// tells listed from not.
TEST(DiscoverReply, ReadsProductIdAndMacAndIgnoresTheProductsTheSearchDoesNotList) {
    const struct {
        char id[3];
        bool listed;
    } cases[] = {{"X1", true},  {"AB", true},  {"A ", true},  {"s1", true},  {"m0", true},
                 {"S1", false}, {"SZ", false}, {"M7", false}, {"A0", false}, {"A9", false}};
    for (const auto& c : cases) {
        // The 0xEE fill makes any byte the decoder took from an offset the case did not set show
        // up in the results.
        Bytes b = reply(30, 0xF7, 0xEE);
        b[8] = static_cast<std::uint8_t>(c.id[0]);
        b[9] = static_cast<std::uint8_t>(c.id[1]);
        const std::uint8_t mac[6] = {0x02, 0x00, 0x5E, 0x10, 0xAB, 0xFF};
        std::memcpy(b.data() + 24, mac, 6);
        DiscoverReply r;
        EXPECT_EQ(DecodeDiscoverReply(b, &r), c.listed) << c.id;
        EXPECT_EQ(r.productId[0], c.id[0]);
        EXPECT_EQ(r.productId[1], c.id[1]);
        EXPECT_EQ(std::memcmp(r.mac.data(), mac, 6), 0) << c.id;
    }
}

TEST(DiscoverReply, BytesBeyondTheDatagramReadAsZero) {
    // The command byte is not checked, and a short reply leaves the MAC's missing bytes 0.
    Bytes b = reply(27, 0x00, 0x41);
    // A 27-byte reply of 0x41 holds offsets 8 and 9, so the id reads 'A' 'A', and MAC offsets 24
    // to 26, so 27 to 29 read 0.
    DiscoverReply r;
    EXPECT_TRUE(DecodeDiscoverReply(b, &r));
    EXPECT_EQ(r.productId[0], 'A');
    EXPECT_EQ(r.productId[1], 'A');
    EXPECT_EQ(r.mac, (std::array<std::uint8_t, 6>{0x41, 0x41, 0x41, 0, 0, 0}));
    // An empty datagram still decodes as listed, and it zeroes all six MAC bytes of `r`, so
    // nothing from the previous decode survives.
    EXPECT_TRUE(DecodeDiscoverReply({}, &r));
    EXPECT_EQ(r.mac, (std::array<std::uint8_t, 6>{}));
}

// Ports are little-endian at offsets 24 and 72: 0x11 then 0x27 is 0x2711, 10001. A 25-byte cut
// keeps only the low byte, so the first port reads 0x11 (17). The empty datagram has no command
// byte and is refused like the wrong command.
TEST(PortsReply, ReadsBothLittleEndianPortsOnlyFromAnF9Reply) {
    Bytes good = reply(74, kPortsReply);
    good[24] = 0x11;
    good[25] = 0x27;  // 10001
    good[72] = 0x12;
    good[73] = 0x27;  // 10002
    Bytes firstOnly = good;
    firstOnly.resize(72);  // the second port lies beyond the datagram
    Bytes wrongCommand = good;
    wrongCommand[3] = kGetPorts;
    Bytes cutInPort = good;
    cutInPort.resize(25);  // the first port's high byte lies beyond the datagram
    Bytes longer = good;
    longer.resize(600, 0x55);

    const struct {
        const char* what;
        Bytes datagram;
        bool ok;
        std::uint16_t ports[2];
    } cases[] = {{"both", good, true, {10001, 10002}},
                 {"second beyond the end", firstOnly, true, {10001, 0}},
                 {"first cut", cutInPort, true, {0x11, 0}},
                 {"wrong command", wrongCommand, false, {0, 0}},
                 {"longer than the buffer", longer, true, {10001, 10002}},
                 {"empty", {}, false, {0, 0}}};
    for (const auto& c : cases) {
        // Reset before each case, so what the expectations see comes from this decode alone.
        std::uint16_t ports[2] = {0, 0};
        EXPECT_EQ(DecodePortsReply(c.datagram, ports), c.ok) << c.what;
        // The ports of a refused decode are not checked.
        if (!c.ok) continue;
        EXPECT_EQ(ports[0], c.ports[0]) << c.what;
        EXPECT_EQ(ports[1], c.ports[1]) << c.what;
    }
}

// The device name's field runs from offset 97 for 33 bytes, to 129 in a 130-byte reply: 32
// characters and a terminator fit, 33 characters do not. A first byte of 0 or 0xFF gives no name,
// while a field cut by the datagram's end at 100 still yields the 3 bytes before it, and a
// datagram ending at 97 yields nothing.
TEST(NamesReply, TakesANameOnlyWhenItStartsWellAndEndsWithinItsField) {
    const std::string n32(32, 'N');
    const std::string n33(33, 'D');
    const struct {
        const char* what;
        std::string field;   // the bytes written at the device name's offset
        std::size_t length;  // the datagram's length
        std::string expected;
    } cases[] = {
        {"plain", std::string("Lab Server\0", 11), 130, "Lab Server"},
        {"32 characters and terminator", n32 + '\0', 130, n32},
        {"33 characters, no terminator", n33, 130, ""},
        {"starts with 0xFF", std::string("\xFFname\0", 6), 130, ""},
        {"starts with 0", std::string("\0name\0", 6), 130, ""},
        {"ends with the datagram", "Cut", 100, "Cut"},
        {"field beyond the datagram", "Far", 97, ""},
    };
    for (const auto& c : cases) {
        // Built at full length and cut afterwards, so `put` stays in range and the datagram's
        // length alone decides what the decoder can see.
        Bytes b = reply(130, kNamesReply);
        put(b, 97, c.field);
        b.resize(c.length);
        NamesReply r;
        // Every case decodes successfully; only the name taken differs.
        ASSERT_TRUE(DecodeNamesReply(b, &r)) << c.what;
        EXPECT_EQ(r.deviceName, c.expected) << c.what;
    }
}

// Port names sit at 31 and 64 and the device name at 97, 33 bytes apart, each field read up to its
// terminator.
TEST(NamesReply, ReadsBothPortNamesAndNeedsD2) {
    Bytes b = reply(130, kNamesReply);
    put(b, 31, std::string("COM A\0", 6));
    put(b, 64, std::string("COM B\0", 6));
    put(b, 97, std::string("Box\0", 4));
    NamesReply r;
    ASSERT_TRUE(DecodeNamesReply(b, &r));
    EXPECT_EQ(r.portNames[0], "COM A");
    EXPECT_EQ(r.portNames[1], "COM B");
    EXPECT_EQ(r.deviceName, "Box");
    // A first port name of 33 characters runs into the second's field: only the second counts.
    put(b, 31, std::string(33, 'P'));
    ASSERT_TRUE(DecodeNamesReply(b, &r));
    EXPECT_EQ(r.portNames[0], "");
    EXPECT_EQ(r.portNames[1], "COM B");
    // Any command byte other than the names reply's, here 0xD3, makes the decode fail.
    b[3] = 0xD3;
    EXPECT_FALSE(DecodeNamesReply(b, &r));
}

}  // namespace
