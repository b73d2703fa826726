// Loopback sockets for the Windows Sockets tests: a started Windows Sockets and helpers that own
// what they open. Everything here talks to 127.0.0.1 only.
#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/winsock.h"

namespace wstest {

// Closes its socket on destruction.
class Sock {
  public:
    Sock() = default;
    explicit Sock(SOCKET s) : s_(s) {}
    ~Sock() { reset(); }
    Sock(Sock&& other) noexcept : s_(std::exchange(other.s_, INVALID_SOCKET)) {}
    Sock& operator=(Sock&& other) noexcept {
        reset(std::exchange(other.s_, INVALID_SOCKET));
        return *this;
    }
    void reset(SOCKET s = INVALID_SOCKET) {
        if (s_ != INVALID_SOCKET) closesocket(s_);
        s_ = s;
    }
    SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }
    operator SOCKET() const { return s_; }

  private:
    SOCKET s_ = INVALID_SOCKET;
};

// An IPv4 address (network byte order) and a port (host byte order).
inline sockaddr_in endpoint(ULONG addr, u_short port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr;
    return sa;
}

inline sockaddr_in loopback(u_short port) {
    return endpoint(htonl(INADDR_LOOPBACK), port);
}

inline u_short localPort(SOCKET s) {
    sockaddr_in sa{};
    int length = sizeof sa;
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length), 0);
    return ntohs(sa.sin_port);
}

// A TCP socket listening on 127.0.0.1 at a port the system picks.
inline Sock listener() {
    Sock s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    EXPECT_NE(static_cast<SOCKET>(s), INVALID_SOCKET);
    const sockaddr_in sa = loopback(0);
    EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(s, 4), 0);
    return s;
}

// A loopback port that nothing listens on: bound once, then released.
inline u_short closedPort() {
    Sock s(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in sa = loopback(0);
    EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    return localPort(s);
}

inline int connectTo(SOCKET s, u_short port) {
    const sockaddr_in sa = loopback(port);
    return connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

// Both ends of a blocking loopback TCP connection.
struct Pair {
    Sock client;
    Sock server;
};
inline Pair connectedPair() {
    Sock l = listener();
    Pair p;
    p.client = Sock(socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(connectTo(p.client, localPort(l)), 0) << WSAGetLastError();
    p.server = Sock(accept(l, nullptr, nullptr));
    EXPECT_NE(static_cast<SOCKET>(p.server), INVALID_SOCKET);
    return p;
}

// A new TCP socket that has `number`, a number just closed (Linux hands out the lowest free one);
// an invalid one when 64 sockets did not reach it.
inline Sock socketReusingNumber(SOCKET number) {
    std::vector<Sock> others;  // the numbers below it, held until it is found
    while (others.size() < 64) {
        Sock s(socket(AF_INET, SOCK_STREAM, 0));
        if (static_cast<SOCKET>(s) == number) return s;
        others.push_back(std::move(s));
    }
    return Sock();
}

inline void setNonBlocking(SOCKET s, bool on) {
    u_long mode = on ? 1 : 0;
    ASSERT_EQ(ioctlsocket(s, FIONBIO, &mode), 0);
}

// One select on a single socket; returns the sets it was found in as "r", "w", "e" letters.
inline std::string readiness(SOCKET s, long timeoutMs) {
    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    FD_SET(s, &r);
    FD_SET(s, &w);
    FD_SET(s, &e);
    const timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int n = select(0, &r, &w, &e, &tv);
    EXPECT_GE(n, 0) << WSAGetLastError();
    std::string result;
    if (FD_ISSET(s, &r)) result += 'r';
    if (FD_ISSET(s, &w)) result += 'w';
    if (FD_ISSET(s, &e)) result += 'e';
    EXPECT_EQ(static_cast<size_t>(n), result.size());
    return result;
}

class Winsock : public ::testing::Test {
  protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    }
    void TearDown() override { WSACleanup(); }
};

}  // namespace wstest
