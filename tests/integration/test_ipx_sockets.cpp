// IPX datagram and SPX stream sockets of the sockets stand-in on a real hub (ipxhub on
// loopback): addresses, directed and broadcast datagrams, SPX connect/accept and data.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/wsipx.h"
#include "support/ipxhub_support.h"
#include "support/test_env.h"
#include "unit/winsock_fixture.h"

namespace {

using wstest::Sock;

// Builds an IPX address with the network number stored most significant byte first, so 0x12345678
// becomes the bytes 0x12, 0x34, 0x56, 0x78; the node is copied as given and the socket number is
// stored in network byte order.
sockaddr_ipx ipxAddress(std::uint32_t network, const std::uint8_t (&node)[6], u_short socket) {
    sockaddr_ipx sa{};
    sa.sa_family = AF_IPX;
    // Shifts of 24, 16, 8 and 0 select each byte in turn, and the cast to char keeps only its low
    // 8 bits.
    for (int i = 0; i < 4; ++i) sa.sa_netnum[i] = static_cast<char>(network >> (24 - 8 * i));
    std::memcpy(sa.sa_nodenum, node, 6);
    sa.sa_socket = htons(socket);
    return sa;
}

// Returns the name s is bound to. The check fails without stopping the test unless getsockname
// succeeds and reports 14 bytes: 2 for the family, 4 for the network, 6 for the node and 2 for the
// socket number.
sockaddr_ipx nameOf(SOCKET s) {
    sockaddr_ipx sa{};
    int length = sizeof sa;
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length), 0) << WSAGetLastError();
    EXPECT_EQ(length, 14);
    return sa;
}

// Reverses the packing done by ipxAddress. The cast through uint8_t stops a byte above 0x7F from
// sign-extending and spreading ones into the higher bytes.
std::uint32_t networkOf(const sockaddr_ipx& sa) {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<std::uint8_t>(sa.sa_netnum[i]);
    return n;
}

// True when a datagram or connection is waiting on `s` within `ms`.
bool readable(SOCKET s, long ms) {
    // The first argument of select is passed as 0, as Winsock callers do. A wait of 1500 ms
    // becomes the timeval {1, 500000}.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    // Returns false on a timeout (0) and on SOCKET_ERROR, because only a count of exactly one
    // ready socket passes.
    return select(0, &set, nullptr, nullptr, &tv) == 1;
}

// Each test gets a temporary environment and a hub on network 0x00C0FFEE. SetUp stops the test if
// the hub is not ready and then starts Winsock 1.1; TearDown always ends it.
class IpxSockets : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(hub.ready());
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    }
    void TearDown() override { WSACleanup(); }

    // Makes an IPX datagram socket bound to network 0 and an all-zero node. A socket number of 0
    // asks for a dynamic one. When reuse is set, SO_REUSEADDR is applied before bind, and several
    // sockets then need it to share one number.
    Sock datagram(u_short socketNumber, bool reuse = false) {
        Sock s(socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX));
        EXPECT_NE(s, INVALID_SOCKET) << WSAGetLastError();
        if (reuse) {
            const BOOL on = TRUE;
            EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                                 sizeof on),
                      0);
        }
        const std::uint8_t zero[6] = {};
        sockaddr_ipx sa = ipxAddress(0, zero, socketNumber);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << WSAGetLastError();
        return s;
    }

    // env is declared before hub, so it is constructed first and the hub gets a pointer to a live
    // object. The hub is destroyed first.
    vsptest::TempEnv env;
    vsptest::IpxHub hub{0x00C0FFEE, &env};
};

// This test does not use the fixture, so it runs its own WSAStartup and WSACleanup.
TEST(IpxNoHub, OpeningAnIpxOrSpxSocketFailsAsWithoutIpx) {
    vsptest::TempEnv env;
    // With VSP_IPX_HUB removed, both IPX and SPX sockets fail with WSAEAFNOSUPPORT. A hub address
    // that is set but not loopback fails with WSAENETDOWN instead.
    env.set("VSP_IPX_HUB", std::nullopt);
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    EXPECT_EQ(socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    EXPECT_EQ(socket(AF_IPX, SOCK_STREAM, NSPROTO_SPX), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    // A hub address that is not loopback is never used.
    env.set("VSP_IPX_HUB", "10.0.0.1:4000");
    EXPECT_EQ(socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAENETDOWN);
    WSACleanup();
}

TEST_F(IpxSockets, BindGivesTheHubNetworkAndDynamicOrChosenSocketNumbers) {
    Sock fixed = datagram(0x5001);
    Sock dynamic = datagram(0);
    const sockaddr_ipx a = nameOf(fixed), b = nameOf(dynamic);
    EXPECT_EQ(a.sa_family, AF_IPX);
    EXPECT_EQ(networkOf(a), 0x00C0FFEEu);
    EXPECT_EQ(ntohs(a.sa_socket), 0x5001);
    // A dynamic number must lie in 0x4000–0x7FFF. The fixed number is returned exactly as
    // requested.
    EXPECT_GE(ntohs(b.sa_socket), 0x4000);
    EXPECT_LE(ntohs(b.sa_socket), 0x7FFF);
    EXPECT_EQ(std::memcmp(a.sa_nodenum, b.sa_nodenum, 6), 0) << "one node per process";

    // The same number again is refused unless both ask for reuse.
    Sock again(socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX));
    const std::uint8_t zero[6] = {};
    // The socket again is unbound and has no reuse option, so binding it to 0x5001 collides with
    // fixed.
    sockaddr_ipx sa = ipxAddress(0, zero, 0x5001);
    EXPECT_EQ(bind(again, reinterpret_cast<sockaddr*>(&sa), sizeof sa), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    // An unbound socket has no name yet.
    sockaddr_ipx name{};
    int length = sizeof name;
    EXPECT_EQ(getsockname(again, reinterpret_cast<sockaddr*>(&name), &length), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST_F(IpxSockets, DirectedDatagramsArriveWholeWithTheirSource) {
    Sock receiver = datagram(0x5002);
    Sock sender = datagram(0);
    // The sender's packet type is set to 4; only the acceptance of this option is checked.
    int ptype = 4;
    ASSERT_EQ(
        setsockopt(sender, NSPROTO_IPX, IPX_PTYPE, reinterpret_cast<char*>(&ptype), sizeof ptype),
        0);
    sockaddr_ipx to = nameOf(receiver);
    std::string first(10, '\0'), second;
    // The values 0..299 cast to char wrap around after 255, giving a 300-byte pattern that is not
    // all zeros.
    for (int i = 0; i < 300; ++i) second.push_back(static_cast<char>(i));
    ASSERT_EQ(sendto(sender, first.data(), 10, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 10);
    ASSERT_EQ(sendto(sender, second.data(), 300, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              300);

    // Polls for up to 5 seconds until FIONREAD reports 310 bytes, which is 10 + 300, meaning both
    // datagrams are queued.
    ASSERT_TRUE(vsptest::waitUntil(
        [&] {
            u_long count = 0;
            return ioctlsocket(receiver, FIONREAD, &count) == 0 && count == 310;
        },
        std::chrono::seconds(5)))
        << "FIONREAD counts the data of both datagrams";

    char buf[500];
    sockaddr_ipx from{};
    int fromLength = sizeof from;
    ASSERT_EQ(
        recvfrom(receiver, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength),
        10);
    EXPECT_EQ(std::string(buf, 10), first);
    const sockaddr_ipx source = nameOf(sender);
    // The whole source address matches the sender's bound name: network, node and socket number.
    EXPECT_EQ(std::memcmp(&from, &source, sizeof from), 0);
    // A buffer smaller than the datagram takes its start; the rest is lost.
    EXPECT_EQ(recvfrom(receiver, buf, 100, 0, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
    // After WSAEMSGSIZE, buf holds the first 100 of the 300 bytes. The datagram is consumed, so
    // the queue is now empty.
    EXPECT_EQ(std::string(buf, 100), second.substr(0, 100));

    // Non-blocking with nothing waiting.
    u_long on = 1;
    ASSERT_EQ(ioctlsocket(receiver, FIONBIO, &on), 0);
    // Both datagrams were consumed, so a non-blocking read fails at once instead of waiting.
    EXPECT_EQ(recvfrom(receiver, buf, sizeof buf, 0, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST_F(IpxSockets, BroadcastNeedsTheOptionAndReachesEverySocketOfThatNumber) {
    Sock a = datagram(0x5003, true);
    Sock b = datagram(0x5003, true);
    Sock other = datagram(0x5004);
    Sock sender = datagram(0x5003, true);
    const std::uint8_t all[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    sockaddr_ipx to = ipxAddress(0, all, 0x5003);
    // Sending to the all-ones node without SO_BROADCAST is refused with WSAEACCES, and nothing is
    // delivered.
    EXPECT_EQ(sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEACCES);

    const BOOL on = TRUE;
    ASSERT_EQ(
        setsockopt(sender, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on),
        0);
    ASSERT_EQ(sendto(sender, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
    char buf[16];
    // a and b were both bound to 0x5003 with reuse, and each gets its own copy of the one
    // broadcast.
    for (SOCKET s : {SOCKET(a), SOCKET(b)}) {
        ASSERT_TRUE(readable(s, 5000));
        EXPECT_EQ(recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr), 5);
        EXPECT_EQ(std::string(buf, 5), "hello");
    }
    EXPECT_FALSE(readable(other, 200)) << "another socket number";
    // The sender is also bound to 0x5003 with reuse, yet it does not receive its own broadcast.
    EXPECT_FALSE(readable(sender, 200)) << "the sender does not hear itself";
}

TEST_F(IpxSockets, DatagramsToAnotherNetworkOrNodeAreLost) {
    Sock receiver = datagram(0x5005);
    Sock sender = datagram(0);
    sockaddr_ipx here = nameOf(receiver);
    struct Case {
        const char* what;
        std::uint32_t network;
        bool otherNode;
    } cases[] = {{"other network", 0x12345678, false}, {"other node", 0x00C0FFEE, true}};
    for (const Case& c : cases) {
        sockaddr_ipx to = here;
        // Overwrites only the network bytes. For the other-node case, XOR with 0x55 changes the
        // last node byte, so the node can never match.
        for (int i = 0; i < 4; ++i) to.sa_netnum[i] = static_cast<char>(c.network >> (24 - 8 * i));
        if (c.otherNode) to.sa_nodenum[5] ^= 0x55;
        // sendto still reports the byte as sent; the loss only shows as nothing arriving within
        // 200 ms.
        EXPECT_EQ(sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
        EXPECT_FALSE(readable(receiver, 200)) << c.what;
    }
    // Network 0 means this network.
    sockaddr_ipx local = here;
    // Changing only the network to zero makes the same datagram arrive.
    std::memset(local.sa_netnum, 0, 4);
    EXPECT_EQ(sendto(sender, "y", 1, 0, reinterpret_cast<sockaddr*>(&local), sizeof local), 1);
    EXPECT_TRUE(readable(receiver, 5000));
}

class SpxSockets : public IpxSockets {
  protected:
    // Binds an SPX stream socket to the given number on the hub's network and listens with a
    // backlog of 1.
    Sock listener(u_short number) {
        Sock s(socket(AF_IPX, SOCK_STREAM, NSPROTO_SPX));
        EXPECT_NE(s, INVALID_SOCKET) << WSAGetLastError();
        const std::uint8_t zero[6] = {};
        sockaddr_ipx sa = ipxAddress(0, zero, number);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << WSAGetLastError();
        EXPECT_EQ(listen(s, 1), 0) << WSAGetLastError();
        return s;
    }
};

// Waits for writability and errors of a connecting socket as make_conn does: 1 writable,
// -1 in the exception set, 0 nothing within `ms`.
int connectOutcome(SOCKET s, long ms) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    const int n = select(0, nullptr, &writable, &failed, &tv);
    // A timeout and a select failure both give 0. Otherwise the exception set takes precedence
    // over writability.
    if (n <= 0) return 0;
    return FD_ISSET(s, &failed) ? -1 : 1;
}

TEST_F(SpxSockets, NonBlockingConnectCompletesOnAcceptAndCarriesBytesBothWays) {
    Sock server = listener(0x6001);
    Sock client(socket(AF_IPX, SOCK_STREAM, NSPROTO_SPX));
    u_long on = 1;
    ASSERT_EQ(ioctlsocket(client, FIONBIO, &on), 0);
    sockaddr_ipx to = nameOf(server);
    // A non-blocking connect returns WSAEWOULDBLOCK at once. It completes only after the listener
    // accepts.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(connectOutcome(client, 100), 0) << "not connected before the accept";
    char probe;
    // Before the accept, recv reports WSAENOTCONN rather than blocking or returning 0.
    EXPECT_EQ(recv(client, &probe, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);

    ASSERT_TRUE(readable(server, 5000));
    sockaddr_ipx peer{};
    int peerLength = sizeof peer;
    Sock accepted(accept(server, reinterpret_cast<sockaddr*>(&peer), &peerLength));
    ASSERT_NE(accepted, INVALID_SOCKET) << WSAGetLastError();
    // The client becomes writable only once accept has taken the connection.
    ASSERT_EQ(connectOutcome(client, 5000), 1);
    const sockaddr_ipx clientName = nameOf(client);
    EXPECT_EQ(std::memcmp(&peer, &clientName, sizeof peer), 0);
    sockaddr_ipx clientPeer{};
    int length = sizeof clientPeer;
    ASSERT_EQ(getpeername(client, reinterpret_cast<sockaddr*>(&clientPeer), &length), 0);
    EXPECT_EQ(ntohs(clientPeer.sa_socket), 0x6001);

    u_long off = 0;
    ASSERT_EQ(ioctlsocket(client, FIONBIO, &off), 0);
    // Every byte value, and more than one buffer's worth, in each direction.
    std::string data;
    // The value i*7 taken mod 256 covers all 256 byte values in any 256 consecutive i, because 7
    // is odd. The 200000 bytes then go out in many 8192-byte sends.
    for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>(i * 7));
    // The same transfer runs client to accepted, then accepted to client.
    for (auto [from, into] : {std::pair<SOCKET, SOCKET>{client, accepted}, {accepted, client}}) {
        std::string got;
        std::size_t sent = 0;
        while (got.size() < data.size()) {
            if (sent < data.size()) {
                const int n =
                    send(from, data.data() + sent,
                         static_cast<int>(std::min<std::size_t>(8192, data.size() - sent)), 0);
                ASSERT_GT(n, 0) << WSAGetLastError();
                sent += static_cast<std::size_t>(n);
            }
            // While sends remain, the receiver is drained with a 0 ms poll, so one thread
            // alternates between sending and reading. After the last send, it waits up to 5
            // seconds for each further chunk.
            while (got.size() < sent && readable(into, sent < data.size() ? 0 : 5000)) {
                char buf[4096];
                const int n = recv(into, buf, sizeof buf, 0);
                ASSERT_GT(n, 0) << WSAGetLastError();
                got.append(buf, static_cast<std::size_t>(n));
            }
        }
        EXPECT_EQ(got, data);
    }

    // The peer's close reads as the end of the stream.
    accepted.reset();
    ASSERT_TRUE(readable(client, 5000));
    char buf[8];
    EXPECT_EQ(recv(client, buf, sizeof buf, 0), 0);
}

TEST_F(SpxSockets, ConnectToAnAddressWithoutListenerIsRefused) {
    Sock server = listener(0x6002);
    sockaddr_ipx to = nameOf(server);
    // The listener's own address with socket 0x6003, where nothing is bound.
    to.sa_socket = htons(0x6003);  // nothing listens there

    Sock nonBlocking(socket(AF_IPX, SOCK_STREAM, NSPROTO_SPX));
    u_long on = 1;
    ASSERT_EQ(ioctlsocket(nonBlocking, FIONBIO, &on), 0);
    ASSERT_EQ(connect(nonBlocking, reinterpret_cast<sockaddr*>(&to), sizeof to), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    // The refusal appears in the exception set, and SO_ERROR then gives the reason,
    // WSAECONNREFUSED.
    ASSERT_EQ(connectOutcome(nonBlocking, 5000), -1);
    int error = 0, length = sizeof error;
    ASSERT_EQ(
        getsockopt(nonBlocking, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length), 0);
    EXPECT_EQ(error, WSAECONNREFUSED);

    Sock blocking(socket(AF_IPX, SOCK_STREAM, NSPROTO_SPX));
    // A blocking connect reports the same refusal directly from connect.
    EXPECT_EQ(connect(blocking, reinterpret_cast<sockaddr*>(&to), sizeof to), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
}

}  // namespace
