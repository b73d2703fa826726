// The fault table at the socket boundary: armed faults hit the nth matching call, once.
#include <gtest/gtest.h>

#include <string>

#include "platform/winsock_faults.h"
#include "winsock_fixture.h"

namespace {

using namespace wstest;
using platform::ArmSocketFault;
using platform::SocketCall;
using platform::SocketFault;

// Teardown clears the fault table before the base teardown, so a fault that was armed but never
// fired cannot hit a call in a later test.
class Faults : public Winsock {
  protected:
    void TearDown() override {
        platform::ClearSocketFaults();
        Winsock::TearDown();
    }
};

TEST_F(Faults, FailTheNthSendOnly) {
    Pair p = connectedPair();
    // The count covers every send after arming: "a" and "b" are calls one and two and succeed, "c"
    // is the third and fails with the armed error.
    ASSERT_TRUE(ArmSocketFault(SocketCall::Send, 3, SocketFault::Fail, WSAECONNRESET));
    EXPECT_EQ(send(p.client, "a", 1, 0), 1);
    EXPECT_EQ(send(p.client, "b", 1, 0), 1);
    // Resetting the error first shows that WSAECONNRESET comes from this send and was not left
    // over from an earlier call.
    WSASetLastError(0);
    EXPECT_EQ(send(p.client, "c", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    EXPECT_EQ(send(p.client, "d", 1, 0), 1) << "a fault fires once";

    // The failed send reached nothing: the peer has "abd".
    char buffer[8];
    int got = 0;
    // Loops because TCP may hand the three bytes over in several recvs.
    while (got < 3) {
        const int n = recv(p.server, buffer + got, sizeof buffer - got, 0);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(std::string(buffer, 3), "abd");
}

TEST_F(Faults, ShortTransfersMoveAtMostTheGivenBytes) {
    Pair p = connectedPair();
    // The first send is capped at 4 of its 10 bytes, so only "0123" goes and the caller is left to
    // send the rest; the next send moves all 6.
    ASSERT_TRUE(ArmSocketFault(SocketCall::Send, 1, SocketFault::Short, 4));
    EXPECT_EQ(send(p.client, "0123456789", 10, 0), 4);
    EXPECT_EQ(send(p.client, "ABCDEF", 6, 0), 6);

    // Counting restarts here: the first recv takes 2 bytes whole, the second is cut to 1 byte
    // although 14 would fit, leaving "012" received and "3ABCDEF" for the loop.
    ASSERT_TRUE(ArmSocketFault(SocketCall::Recv, 2, SocketFault::Short, 1));
    char buffer[16];
    EXPECT_EQ(recv(p.server, buffer, 2, 0), 2);
    EXPECT_EQ(recv(p.server, buffer + 2, sizeof buffer - 2, 0), 1);
    int got = 3;
    while (got < 10) {
        const int n = recv(p.server, buffer + got, static_cast<int>(sizeof buffer) - got, 0);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(std::string(buffer, 10), "0123ABCDEF");
}

TEST_F(Faults, FailedRecvAndAcceptReportTheArmedError) {
    Sock l = listener();
    Sock c(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connectTo(c, localPort(l)), 0);
    // A failed accept leaves the pending connection queued, so the next accept still returns it.
    ASSERT_TRUE(ArmSocketFault(SocketCall::Accept, 1, SocketFault::Fail, WSAENOBUFS));
    EXPECT_EQ(accept(l, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAENOBUFS);
    Sock a(accept(l, nullptr, nullptr));  // the connection still waits
    ASSERT_NE(static_cast<SOCKET>(a), INVALID_SOCKET);

    ASSERT_TRUE(ArmSocketFault(SocketCall::Recv, 1, SocketFault::Fail, WSAENETDOWN));
    char byte;
    EXPECT_EQ(recv(a, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENETDOWN);
}

TEST_F(Faults, StalledConnectNeverCompletes) {
    Sock l = listener();
    Sock s(socket(AF_INET, SOCK_STREAM, 0));
    setNonBlocking(s, true);
    // The stalled non-blocking connect looks in progress (WSAEWOULDBLOCK) but never turns writable
    // or failed.
    ASSERT_TRUE(ArmSocketFault(SocketCall::Connect, 1, SocketFault::Stall));
    EXPECT_EQ(connectTo(s, localPort(l)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(readiness(s, 300), "") << "a listener is there, yet nothing may complete";
    EXPECT_EQ(readiness(l, 0), "") << "no connection reached the listener";

    Sock blocking(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(ArmSocketFault(SocketCall::Connect, 1, SocketFault::Stall));
    EXPECT_EQ(connectTo(blocking, localPort(l)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
}

TEST_F(Faults, TableRefusesWhatCannotFireAndClears) {
    // Each of these is refused: call number 0, Short on connect, Short of zero bytes, and Stall on
    // send.
    EXPECT_FALSE(ArmSocketFault(SocketCall::Send, 0, SocketFault::Fail, WSAECONNRESET));
    EXPECT_FALSE(ArmSocketFault(SocketCall::Connect, 1, SocketFault::Short, 4));
    EXPECT_FALSE(ArmSocketFault(SocketCall::Send, 1, SocketFault::Short, 0));
    EXPECT_FALSE(ArmSocketFault(SocketCall::Send, 1, SocketFault::Stall));
    int armed = 0;
    while (ArmSocketFault(SocketCall::Send, 100, SocketFault::Fail, WSAECONNRESET)) ++armed;
    EXPECT_GT(armed, 0);
    platform::ClearSocketFaults();
    Pair p = connectedPair();
    for (int i = 0; i < 120; ++i) ASSERT_EQ(send(p.client, "x", 1, 0), 1) << "send " << i;
}

}  // namespace
