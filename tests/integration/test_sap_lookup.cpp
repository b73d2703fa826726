// SAP lookups and SPX data against devsim on a real hub: the device server's answers, the rules
// for directed and broadcast queries over a whole failed lookup (about 9 s each), the IPX
// service resolver with its registry write-back, and devsim's SPX echo with in-band commands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "common/ipxservice.h"
#include "common/sap.h"
#include "common/servicetext.h"
#include "common/settings.h"
#include "support/devsim_support.h"
#include "support/ipxhub_support.h"
#include "support/sap_responder.h"
#include "support/test_env.h"
#include "unit/settings_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each test gets a fresh hub on network 0x0000ABCD and a devsim on its own loopback address with
// three IPX services and no control port; Winsock 1.1 is started only after devsim is ready, and
// devsim's log is what devsimQueries and waitEvent read.
class SapWithDevsim : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(hub.ready());
        devsim = std::make_unique<vsptest::Devsim>(
            vsptest::uniqueLoopbackAddress(), env.path("devsim.log"),
            std::vector<std::string>{"--no-control", "--ipx-service", "DEVSRV:0100",
                                     "--ipx-service", "PRINTQ:0200:0004", "--ipx-service",
                                     "AB@CD:0300"});
        ASSERT_TRUE(devsim->ready()) << devsim->process().err();
        WSADATA data;
        ASSERT_EQ(WSAStartup(0x0101, &data), 0);
    }
    void TearDown() override { WSACleanup(); }

    // devsim's address as its SAP answer gives it.
    IpxAddress devsimAddress() {
        IpxAddress address{};
        int found = 0;
        EXPECT_EQ(nwFindService(nullptr, nullptr, "DEVSRV", &address, &found), 0);
        EXPECT_EQ(found, 1);
        return address;
    }

    // The log is cumulative, so callers take a count before acting and compare the difference
    // afterwards.
    int devsimQueries() {
        int n = 0;
        for (const auto& e : devsim->events())
            if (e.at("event") == "sap_query") ++n;
        return n;
    }

    vsptest::TempEnv env;
    vsptest::IpxHub hub{0x0000ABCD, &env};
    std::unique_ptr<vsptest::Devsim> devsim;
};

// DEVSRV's answer carries the hub's network as bytes 00 00 AB CD and the socket 0x0100 given on
// devsim's command line.
TEST_F(SapWithDevsim, DevsimAnswersWithItsServicesOnItsOwnNode) {
    const IpxAddress address = devsimAddress();
    EXPECT_EQ(std::memcmp(address.netnum, "\x00\x00\xAB\xCD", 4), 0);
    EXPECT_EQ(ntohs(address.socket), 0x0100);
    vsptest::SapResponder here({});  // only to learn this process's node
    ASSERT_TRUE(here.ready());
    EXPECT_NE(std::memcmp(address.nodenum, here.node(), 6), 0) << "each process has its node";

    SapVectorList list;
    int found = 0;
    // A null name with a list asks for every service; only the list is checked, not the return
    // value.
    nwFindService(nullptr, &list, nullptr, nullptr, &found);
    EXPECT_EQ(list.names, std::vector<std::string>{"DEVSRV"})
        << "devsim answers a 052C query with its 052C services; the '@' name is never listed";
}

// With netnum zeroed, no query is directed. All three go out as broadcasts, so the bystander hears
// 3 and devsim logs 3 new ones. The 12 s bound leaves room above a whole failed lookup.
TEST_F(SapWithDevsim, AFailedLookupWithACachedNetworkOf0BroadcastsEveryQuery) {
    IpxAddress address = devsimAddress();
    std::memset(address.netnum, 0, 4);
    // Another node's SAP socket hears broadcasts only (created after devsimAddress's own one).
    vsptest::SapResponder bystander({});
    ASSERT_TRUE(bystander.ready());
    const int before = devsimQueries();
    int found = 1;
    const auto start = Clock::now();
    // found starts at 1 so that clearing it to 0 is visible.
    nwFindService(nullptr, nullptr, "NOSUCH", &address, &found);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(12));
    EXPECT_EQ(found, 0);
    EXPECT_EQ(bystander.queries(), 3);
    // devsim writes its log on its own, so the count is polled for up to 5 s.
    EXPECT_TRUE(
        vsptest::waitUntil([&] { return devsimQueries() - before == 3; }, std::chrono::seconds(5)));
}

// devsim gets the first two queries directed and answers them without NOSUCH. The third is
// broadcast, so the bystander hears exactly 1, and the cached netnum is zeroed afterwards.
TEST_F(SapWithDevsim, ADirectedLookupAnsweredWithoutTheNameBroadcastsItsThirdQuery) {
    IpxAddress address = devsimAddress();
    vsptest::SapResponder bystander({});
    ASSERT_TRUE(bystander.ready());
    int found = 1;
    nwFindService(nullptr, nullptr, "NOSUCH", &address, &found);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(bystander.queries(), 1) << "only the third query reaches other nodes";
    const BYTE zero[4] = {};
    EXPECT_EQ(std::memcmp(address.netnum, zero, 4), 0) << "the next lookup starts with a broadcast";
}

// XOR 0x5A on the last node byte aims every query at an empty node. With no answer at all, none is
// broadcast (the bystander hears 0), so DEVSRV is not found even though devsim offers it.
TEST_F(SapWithDevsim, ADirectedLookupThatDrawsNothingStaysDirected) {
    IpxAddress address = devsimAddress();
    address.nodenum[5] ^= 0x5A;  // a node where nobody is
    vsptest::SapResponder bystander({});
    ASSERT_TRUE(bystander.ready());  // a node where nobody is
    int found = 1;
    const auto start = Clock::now();
    nwFindService(nullptr, nullptr, "DEVSRV", &address, &found);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(12));
    EXPECT_EQ(found, 0);
    EXPECT_EQ(bystander.queries(), 0);
}

// Matching is exact: the lower-case name, the '@' name devsim registers but never lists, and "AB",
// the part before the '@', all fail.
TEST_F(SapWithDevsim, NamesThatMatchOnlyInAnotherCaseOrCarryAnAtSignAreNotFound) {
    for (const char* name : {"devsrv", "AB@CD", "AB"}) {
        IpxAddress address{};
        int found = 1;
        nwFindService(nullptr, nullptr, name, &address, &found);
        EXPECT_EQ(found, 0) << name;
    }
}

TEST_F(SapWithDevsim, ResolvingAServiceWritesAChangedAddressBackAndLiteralsNeedNoLookup) {
    using namespace settingstest;
    // Port0 = 5 makes the only port COM5; its service text names DEVSRV with an all-zero net and
    // node, so the resolver must look it up.
    ASSERT_EQ(InitPlatformFamily(), 0);
    SetDword(kDriverKey, "NumPorts", 1);
    SetDword(kDriverKey, "Port0", 5);
    SetSz(kSettingsKey, "COM5.Service0", "IPX:00000000:00-00-00-00-00-00:DEVSRV");
    PortTable table{};
    BYTE count = 0;
    ASSERT_EQ(LoadPortTable(table, &count), 0);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(table[0].serv[0].kind, SERV_IPX);
    ASSERT_STREQ(table[0].serv[0].addr, "DEVSRV");

    sockaddr_ipx spx{};
    // Port index 0, service 0: the lookup finds devsim at an address other than the stored zeros,
    // which triggers the write-back checked below.
    ASSERT_EQ(ResolveIpxServiceForPort(table, 0, 0, count, &spx), 0);
    EXPECT_EQ(ntohs(spx.sa_socket), 0x1100) << "the SPX socket is the service's plus 0x1000";
    const IpxAddress found = devsimAddress();
    // The expected text comes from the same formatter, filled with a fresh lookup's address; the
    // stored REG_SZ bytes end in one NUL.
    ServiceEntry expected{};
    expected.kind = SERV_IPX;
    expected.ipxAddr = found;
    std::strcpy(expected.addr, "DEVSRV");
    const auto stored = GetValue(kSettingsKey, "COM5.Service0");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bytes, FormatServiceText(expected) + std::string(1, '\0'));

    // A literal net:node:socket address is used as written, whatever the network says.
    ServiceEntry literal{};
    literal.kind = SERV_IPX;
    // net:node:socket in hex, with a six-byte node; no lookup happens, so changed is cleared.
    std::strcpy(literal.addr, "0000ABCD:020000000009:FFF0");
    IpxAddress out{};
    bool changed = true;
    // 0xFFF0 + 0x1000 = 0x10FF0, and 16 bits keep 0x0FF0.
    ASSERT_EQ(ResolveIpxService(literal, &spx, &out, &changed), 0);
    EXPECT_FALSE(changed);
    EXPECT_EQ(ntohs(spx.sa_socket), 0x0FF0) << "0xFFF0 + 0x1000 wraps";
    EXPECT_EQ(static_cast<BYTE>(spx.sa_nodenum[5]), 0x09);
    // Only ten hex digits (five bytes) of node, so parsing fails with -1.
    std::strcpy(literal.addr, "0000ABCD:0200000000:FFF0");
    EXPECT_EQ(ResolveIpxService(literal, &spx, &out, &changed), -1);
}

TEST_F(SapWithDevsim, DevsimEchoesSpxDataAndReadsInbandCommands) {
    ServiceEntry entry{};
    entry.kind = SERV_IPX;
    std::strcpy(entry.addr, "DEVSRV");
    sockaddr_ipx spx{};
    IpxAddress found{};
    bool changed = false;
    // The entry's ipxAddr starts zeroed, so devsim's real address counts as a change.
    ASSERT_EQ(ResolveIpxService(entry, &spx, &found, &changed), 0);
    EXPECT_TRUE(changed);

    const SOCKET s = socket(AF_IPX, SOCK_STREAM, NSPROTO_SPX);
    ASSERT_NE(s, INVALID_SOCKET);
    u_long on = 1;
    // A non-blocking connect bounds the wait at select's 5 s; SOCKET_ERROR with WSAEWOULDBLOCK is
    // the pending state, and writability means it is connected.
    ASSERT_EQ(ioctlsocket(s, FIONBIO, &on), 0);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&spx), sizeof spx), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(s, &writable);
    timeval tv{5, 0};
    ASSERT_EQ(select(0, nullptr, &writable, nullptr, &tv), 1);
    u_long off = 0;
    // Back to blocking for the plain send and recv below.
    ASSERT_EQ(ioctlsocket(s, FIONBIO, &off), 0);

    // Data with a doubled 0xFF (a data byte) and a command in between.
    const char out[] = {'a', '\xFF', '\xFF', 'b', '\xFF', '\x01', 'c'};
    ASSERT_EQ(send(s, out, sizeof out, 0), static_cast<int>(sizeof out));
    std::string echo;
    // Each pass waits up to 100 ms for data. Seven bytes in give five out: a FF FF b is echoed as
    // sent, the FF 01 pair is taken as a command and dropped, and c follows.
    ASSERT_TRUE(vsptest::waitUntil(
        [&] {
            char buf[64];
            fd_set r;
            FD_ZERO(&r);
            FD_SET(s, &r);
            timeval t{0, 100000};
            if (select(0, &r, nullptr, nullptr, &t) == 1) {
                const int n = recv(s, buf, sizeof buf, 0);
                if (n > 0) echo.append(buf, static_cast<std::size_t>(n));
            }
            return echo.size() >= 5;
        },
        std::chrono::seconds(5)));
    EXPECT_EQ(echo, std::string("a\xFF\xFF"
                                "bc"));
    // devsim logs the SPX open and the command byte 01 it read in band.
    EXPECT_TRUE(devsim->waitEvent([](const vsptest::LogEvent& e) {
        return vsptest::matches(e, {{"event", "open"}, {"kind", "spx"}});
    }));
    EXPECT_TRUE(devsim->waitEvent([](const vsptest::LogEvent& e) {
        return vsptest::matches(e, {{"event", "inband"}, {"byte", "01"}});
    }));
    closesocket(s);
}

}  // namespace
