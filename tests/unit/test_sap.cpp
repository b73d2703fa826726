// SAP service discovery: decoding of responses, name trimming, and the lookup and listing
// rules against a scripted responder on a real hub. Lookups that wait out all three queries are
// in tests/integration/test_sap_lookup.cpp.
#include <gtest/gtest.h>

#include <cstring>

#include "common/sap.h"
#include "platform/msgbox.h"
#include "support/ipxhub_support.h"
#include "support/sap_responder.h"
#include "support/test_env.h"

namespace {

using vsptest::sapEntry;
using vsptest::sapResponse;

// Node address written into the test entries and checked back byte for byte after decoding.
constexpr std::uint8_t kNode[6] = {0x00, 0x11, 0x22, 0x01, 0x02, 0x03};

// Names are cut in place: a space, a hyphen, a dot or the byte 0xE9 ends the name, and a leading
// space leaves it empty.
TEST(SapTrimName, CutsAtTheFirstCharacterThatIsNotLetterDigitOrUnderscore) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"PRINT_SRV1", "PRINT_SRV1"},
                 {"Port A", "Port"},
                 {"ab-c", "ab"},
                 {"x.y", "x"},
                 {"", ""},
                 {" lead", ""},
                 {"caf\xE9", "caf"}};
    for (const auto& c : cases) {
        // Large enough for every input name plus its terminator.
        char name[64];
        std::strcpy(name, c.in);
        SapTrimName(name);
        EXPECT_STREQ(name, c.out) << c.in;
    }
}

std::vector<SapEntry> decode(const std::vector<std::uint8_t>& d) {
    std::vector<SapEntry> out;
    // Gathers every entry the decoder hands to the callback, in order.
    SapDecodeResponse(d.data(), d.size(), [&](const SapEntry& e) {
        out.push_back(e);
        return false;
    });
    return out;
}

TEST(SapDecodeResponse, TakesWholeEntriesOnlyAndSkipsNamesWithAnAtSign) {
    const auto one = sapEntry(0x052C, "ALPHA", 0x0000ABCD, kNode, 0x4001);
    const auto at = sapEntry(0x052C, "AL@PHA", 0x0000ABCD, kNode, 0x4002);
    // A name that fills all 48 bytes of its field comes back whole.
    const auto full = sapEntry(0x052C, std::string(48, 'N'), 1, kNode, 0x4003);
    auto withTail = sapResponse({one});
    // A 63-byte tail is too short for a second whole entry and is ignored, as is a datagram cut to
    // 65 bytes, which holds no whole first entry.
    withTail.resize(withTail.size() + 63, 0x41);
    auto short65 = sapResponse({one});
    short65.resize(65);

    const struct {
        const char* what;
        std::vector<std::uint8_t> datagram;
        std::vector<std::string> names;
    } cases[] = {
        {"empty", {}, {}},
        {"65 bytes", short65, {}},
        {"one entry", sapResponse({one}), {"ALPHA"}},
        {"tail ignored", withTail, {"ALPHA"}},
        {"at sign skipped", sapResponse({at, one}), {"ALPHA"}},
        {"48-character name", sapResponse({full}), {std::string(48, 'N')}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (const auto& e : decode(c.datagram)) names.push_back(e.name);
        EXPECT_EQ(names, c.names) << c.what;
    }
    // The network is kept in wire order (0x0000ABCD as the bytes 00 00 AB CD), and the socket high
    // byte first (0x4001 as 40 01).
    const auto e = decode(sapResponse({one})).at(0);
    EXPECT_EQ(e.type, 0x052C);
    EXPECT_EQ(std::memcmp(e.network, "\x00\x00\xAB\xCD", 4), 0);
    EXPECT_EQ(std::memcmp(e.node, kNode, 6), 0);
    EXPECT_EQ(e.socket[0], 0x40);
    EXPECT_EQ(e.socket[1], 0x01);
}

// Runs the SAP code against a real hub on network 0x0000ABCD, with Winsock started and message
// boxes recorded by boxes instead of shown. TearDown undoes both in reverse order.
class SapOnHub : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(hub.ready());
        WSADATA data;
        ASSERT_EQ(WSAStartup(0x0101, &data), 0);
        platform::setPresenter(&boxes);
    }
    void TearDown() override {
        platform::setPresenter(nullptr);
        WSACleanup();
    }

    vsptest::TempEnv env;
    // Declared after env, so env already exists when the hub is built from its address.
    vsptest::IpxHub hub{0x0000ABCD, &env};
    platform::RecordingPresenter boxes;
};

TEST_F(SapOnHub, ListingTakesType052COnlyTrimmedAndOnceWhateverTheCase) {
    vsptest::SapResponder responder({
        sapResponse({sapEntry(0x052C, "ALPHA", 1, kNode, 1), sapEntry(0x0004, "OTHER", 1, kNode, 2),
                     sapEntry(0x052C, "Beta Server", 1, kNode, 3),
                     sapEntry(0x052C, "GAM@MA", 1, kNode, 4)}),
        sapResponse({sapEntry(0x052C, "alpha", 1, kNode, 5)}),
    });
    ASSERT_TRUE(responder.ready());
    SapVectorList list;
    // Starting at 7 shows that the listing writes found, here setting it to 0.
    int found = 7;
    // With no name, no address and no window, nwFindService lists. Only type 0x052C entries are
    // kept, with names trimmed ("Beta Server" becomes "Beta"). "GAM@MA" is dropped for its at
    // sign, and "alpha" is dropped as a case-insensitive duplicate of "ALPHA".
    EXPECT_EQ(nwFindService(nullptr, &list, nullptr, nullptr, &found), 0);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(list.names, (std::vector<std::string>{"ALPHA", "Beta"}));
    EXPECT_EQ(responder.queries(), 3) << "listing asks three times";
    // Polling again into the same list adds nothing.
    nwFindService(nullptr, &list, nullptr, nullptr, &found);
    EXPECT_EQ(list.names, (std::vector<std::string>{"ALPHA", "Beta"}));
    EXPECT_EQ(boxes.count(), 0u);
}

TEST_F(SapOnHub, ADatagramOf65BytesYieldsNothing) {
    auto reply = sapResponse({sapEntry(0x052C, "ALPHA", 1, kNode, 1)});
    reply.resize(65);
    vsptest::SapResponder responder({reply});
    ASSERT_TRUE(responder.ready());
    SapVectorList list;
    int found = 0;
    nwFindService(nullptr, &list, nullptr, nullptr, &found);
    // The cut datagram passes through the real socket and still yields no name.
    EXPECT_TRUE(list.names.empty());
}

TEST_F(SapOnHub, AShortAnswerFirstIsReadAndTheLookupWaitsForTheServerBehindIt) {
    // Another server answers at once with too little for an entry (an empty response, say);
    // the wanted one answers a moment later. The short datagram must be read and passed over,
    // so that the wait goes on for the real answer instead of ending every query at once.
    auto short65 = sapResponse({sapEntry(0x052C, "TARGET", 1, kNode, 1)});
    short65.resize(65);
    const struct {
        const char* what;
        std::vector<std::uint8_t> first;
    } cases[] = {
        {"empty datagram", {}}, {"response type only", sapResponse({})}, {"65 bytes", short65}};
    for (const auto& c : cases) {
        vsptest::SapResponder responder(
            {c.first, sapResponse({sapEntry(0x052C, "TARGET", 0x0000ABCD, kNode, 0x2001)})},
            std::chrono::milliseconds(300));
        ASSERT_TRUE(responder.ready());
        IpxAddress address{};
        int found = 0;
        EXPECT_EQ(nwFindService(nullptr, nullptr, "TARGET", &address, &found), 0) << c.what;
        EXPECT_EQ(found, 1) << c.what;
        EXPECT_EQ(ntohs(address.socket), 0x2001) << c.what;
        // A single query means the short datagram did not end the first query's wait.
        EXPECT_EQ(responder.queries(), 1) << c.what << ": found after the first query";
    }
}

TEST_F(SapOnHub, LookupFindsTheExactNameOfAnyTypeAndFillsTheAddress) {
    const std::uint8_t node[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
    vsptest::SapResponder responder(
        {sapResponse({sapEntry(0x052C, "TARGETX", 0x0000ABCD, node, 0x1111),
                      sapEntry(0x0004, "TARGET", 0x0000ABCD, node, 0x2001)})});
    ASSERT_TRUE(responder.ready());
    IpxAddress address{};
    address.family = AF_IPX_FAMILY;
    int found = 0;
    // Only an exact name matches: "TARGETX" is passed over, and "TARGET" is taken although its
    // type is 0x0004, which a listing would drop.
    EXPECT_EQ(nwFindService(nullptr, nullptr, "TARGET", &address, &found), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(std::memcmp(address.netnum, "\x00\x00\xAB\xCD", 4), 0);
    EXPECT_EQ(std::memcmp(address.nodenum, node, 6), 0);
    // The address is filled in network order, so the socket is converted back with ntohs.
    EXPECT_EQ(ntohs(address.socket), 0x2001);
    EXPECT_EQ(responder.queries(), 1) << "found on the first answer";
}

TEST_F(SapOnHub, ADirectedLookupAsksTheCachedNodeFirst) {
    vsptest::SapResponder responder(
        {sapResponse({sapEntry(0x052C, "TARGET", 0x0000ABCD, kNode, 0x2001)})});
    ASSERT_TRUE(responder.ready());
    IpxAddress address{};
    // The cache names this process's node, where the responder is, on the hub's network.
    for (int i = 0; i < 4; ++i)
        address.netnum[i] = static_cast<BYTE>(responder.network() >> (24 - 8 * i));
    std::memcpy(address.nodenum, responder.node(), 6);
    int found = 0;
    EXPECT_EQ(nwFindService(nullptr, nullptr, "TARGET", &address, &found), 0);
    EXPECT_EQ(found, 1);
    // The node comes from the answer and replaces the cached one.
    EXPECT_EQ(std::memcmp(address.nodenum, kNode, 6), 0);
}

TEST(SapNoIpx, TheLookupCannotOpenItsSocketAndSaysSoOnlyWithAWindow) {
    vsptest::TempEnv env;
    // With no hub configured, the IPX socket cannot be opened.
    env.set("VSP_IPX_HUB", std::nullopt);
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0101, &data), 0);
    platform::RecordingPresenter boxes;
    platform::setPresenter(&boxes);
    IpxAddress address{};
    int found = 1;
    // The failure returns 1 and resets found from 1 to 0; with no window, no box is shown.
    EXPECT_EQ(nwFindService(nullptr, nullptr, "X", &address, &found), 1);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(boxes.count(), 0u);
    // A non-null window makes the same failure show a warning box.
    const HWND window = reinterpret_cast<HWND>(0x1234);
    SapVectorList list;
    EXPECT_EQ(nwFindService(window, &list, nullptr, nullptr, &found), 1);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "Unable to open IPX socket");
    EXPECT_EQ(boxes.boxes()[0].caption, "Find Services");
    EXPECT_EQ(boxes.boxes()[0].type, MB_OK | MB_ICONWARNING);
    platform::setPresenter(nullptr);
    WSACleanup();
}

TEST(SapWinsock, StartsOnceAndStopsOnlyAfterAStart) {
    platform::RecordingPresenter boxes;
    platform::setPresenter(&boxes);
    SapStopWinsock(nullptr);  // nothing started: no cleanup, no box
    EXPECT_EQ(boxes.count(), 0u);
    EXPECT_EQ(SapStartWinsock(nullptr), 0);
    // The second start does not call WSAStartup again, so Winsock's count stays at one.
    EXPECT_EQ(SapStartWinsock(nullptr), 0);
    // One start, so one cleanup balances it: a second would fail.
    SapStopWinsock(nullptr);
    EXPECT_EQ(boxes.count(), 0u);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    platform::setPresenter(nullptr);
}

}  // namespace
