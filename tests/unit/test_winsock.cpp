// Windows Sockets over BSD sockets: startup, error codes, connect, transfers, options and names.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "../../platform/src/winsock_internal.h"
#include "support/test_env.h"
#include "winsock_fixture.h"

namespace {

using namespace wstest;
using namespace std::chrono_literals;

TEST(WinsockStartup, VersionsAndReferenceCount) {
    struct Case {
        WORD requested;
        int result;
        WORD version;
    };
    const Case cases[] = {
        {MAKEWORD(1, 1), 0, MAKEWORD(1, 1)},
        {MAKEWORD(2, 0), 0, MAKEWORD(2, 0)},
        {MAKEWORD(2, 2), 0, MAKEWORD(2, 2)},
        {MAKEWORD(3, 0), 0, MAKEWORD(2, 2)},  // higher requests get the highest we have
        {MAKEWORD(1, 0), WSAVERNOTSUPPORTED, 0},
        {MAKEWORD(0, 9), WSAVERNOTSUPPORTED, 0},
    };
    for (const Case& c : cases) {
        WSADATA data;
        // wHighVersion is checked for refused requests too, so the structure is filled in even
        // when the version is refused.
        EXPECT_EQ(WSAStartup(c.requested, &data), c.result) << std::hex << c.requested;
        EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
        if (c.result == 0) {
            EXPECT_EQ(data.wVersion, c.version);
            // Cleanup follows only a successful startup, so the count is back to zero before the
            // next case.
            EXPECT_EQ(WSACleanup(), 0);
        }
    }
}

TEST(WinsockStartup, CallsFailUntilStartedAndAfterLastCleanup) {
    WSASetLastError(0);
    // No startup yet, so socket() fails with WSANOTINITIALISED.
    EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    // Two startups and one cleanup leave the count at one, so sockets still work.
    EXPECT_EQ(WSACleanup(), 0);
    Sock s(socket(AF_INET, SOCK_STREAM, 0));  // one startup still stands
    EXPECT_NE(static_cast<SOCKET>(s), INVALID_SOCKET);
    // The socket is closed before the last cleanup.
    s.reset();
    EXPECT_EQ(WSACleanup(), 0);
    // Once the count reaches zero, calls fail again just as they did before any startup.
    EXPECT_EQ(gethostbyname("localhost"), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST(WinsockErrors, ErrnoMapsToWindowsSocketsCodes) {
    struct Case {
        int error;
        int code;
    };
    // Some errno values share a code: ENOMEM joins ENOBUFS, EPIPE joins ECONNRESET, EBADF joins
    // ENOTSOCK, and both EAGAIN and EINPROGRESS become WSAEWOULDBLOCK. Zero stays zero.
    const Case cases[] = {
        {0, 0},
        {EAGAIN, WSAEWOULDBLOCK},
        {EINPROGRESS, WSAEWOULDBLOCK},  // a started non-blocking connect
        {EALREADY, WSAEALREADY},
        {ENOBUFS, WSAENOBUFS},
        {ENOMEM, WSAENOBUFS},
        {ENETDOWN, WSAENETDOWN},
        {ECONNREFUSED, WSAECONNREFUSED},
        {ECONNRESET, WSAECONNRESET},
        {EPIPE, WSAECONNRESET},
        {ECONNABORTED, WSAECONNABORTED},
        {ETIMEDOUT, WSAETIMEDOUT},
        {ENOTCONN, WSAENOTCONN},
        {EISCONN, WSAEISCONN},
        {ENOTSOCK, WSAENOTSOCK},
        {EBADF, WSAENOTSOCK},
        {EADDRINUSE, WSAEADDRINUSE},
        {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
        {EAFNOSUPPORT, WSAEAFNOSUPPORT},
        {EHOSTUNREACH, WSAEHOSTUNREACH},
        {ENETUNREACH, WSAENETUNREACH},
        {EINVAL, WSAEINVAL},
        {EMFILE, WSAEMFILE},
        {EINTR, WSAEINTR},
        {EMSGSIZE, WSAEMSGSIZE},
        {ENOPROTOOPT, WSAENOPROTOOPT},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::winsock::wsaError(c.error), c.code) << c.error;
}

TEST(WinsockErrors, UnmappedErrnoIsReportedWithItsPlaceWhenTracing) {
    vsptest::TempEnv env;
    // std::nullopt takes the variable out of the environment, and with no VSP_TRACE nothing must
    // reach stderr.
    env.set("VSP_TRACE", std::nullopt);
    testing::internal::CaptureStderr();
    EXPECT_EQ(platform::winsock::wsaError(EDOM), WSASYSCALLFAILURE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    env.set("VSP_TRACE", "1");
    testing::internal::CaptureStderr();
    EXPECT_EQ(platform::winsock::wsaError(EDOM), WSASYSCALLFAILURE);
    const std::string trace = testing::internal::GetCapturedStderr();
    // The trace names this file, so it reports the place of the call, not a place inside wsaError.
    EXPECT_NE(trace.find("test_winsock.cpp:"), std::string::npos) << trace;
    EXPECT_NE(trace.find("errno " + std::to_string(EDOM)), std::string::npos) << trace;
}

using WinsockCalls = Winsock;

// Real calls that fail, and the code each leaves in WSAGetLastError.
TEST_F(WinsockCalls, FailuresReportWindowsSocketsCodes) {
    Sock bound = listener();
    const u_short busyPort = localPort(bound);
    Sock unconnected(socket(AF_INET, SOCK_STREAM, 0));
    Pair pair = connectedPair();
    // Shut down for sending, so the shutdown case later in this list finds the client unable to
    // send.
    ASSERT_EQ(shutdown(pair.client, SD_SEND), 0);
    char buffer[8] = {};
    sockaddr_in name{};
    int nameLength = sizeof name;

    struct Case {
        const char* what;
        std::function<int()> call;
        int code;
    };
    // Calls that return a socket map INVALID_SOCKET to SOCKET_ERROR, so every case shares the same
    // check.
    const Case cases[] = {
        {"bind to a port in use",
         [&] {
             Sock s(socket(AF_INET, SOCK_STREAM, 0));
             const sockaddr_in sa = loopback(busyPort);
             return bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
         },
         WSAEADDRINUSE},
        {"bind with a short address",
         [&] {
             const sockaddr_in sa = loopback(0);
             // 8 bytes is shorter than a sockaddr_in, which is what leads to WSAEFAULT rather than
             // WSAEINVAL.
             return bind(unconnected, reinterpret_cast<const sockaddr*>(&sa), 8);
         },
         WSAEFAULT},
        {"blocking connect to a closed port", [&] { return connectTo(unconnected, closedPort()); },
         WSAECONNREFUSED},
        {"recv on a value that is no socket", [&] { return recv(987654, buffer, 8, 0); },
         WSAENOTSOCK},
        {"send on an unconnected socket",
         [&] {
             Sock s(socket(AF_INET, SOCK_STREAM, 0));
             return send(s, "x", 1, 0);
         },
         WSAENOTCONN},
        {"getpeername of an unconnected socket",
         [&] {
             Sock s(socket(AF_INET, SOCK_STREAM, 0));
             return getpeername(s, reinterpret_cast<sockaddr*>(&name), &nameLength);
         },
         WSAENOTCONN},
        {"send after shutdown(SD_SEND)", [&] { return send(pair.client, "x", 1, 0); },
         WSAESHUTDOWN},
        {"setsockopt of an unknown option",
         [&] {
             const int one = 1;
             return setsockopt(pair.client, SOL_SOCKET, 0x4242, reinterpret_cast<const char*>(&one),
                               sizeof one);
         },
         WSAENOPROTOOPT},
        {"ioctlsocket with an unknown command",
         [&] {
             u_long arg = 0;
             return ioctlsocket(pair.client, 0x1234, &arg);
         },
         WSAEINVAL},
        {"shutdown with a bad direction", [&] { return shutdown(pair.client, 7); }, WSAEINVAL},
        {"socket of an unknown family",
         [&] { return socket(99, SOCK_STREAM, 0) == INVALID_SOCKET ? SOCKET_ERROR : 0; },
         WSAEAFNOSUPPORT},
        {"socket of family IPX without an IPX network",
         [&] { return socket(AF_IPX, SOCK_DGRAM, 1000) == INVALID_SOCKET ? SOCKET_ERROR : 0; },
         WSAEAFNOSUPPORT},
        {"stream socket with the UDP protocol",
         [&] {
             return socket(AF_INET, SOCK_STREAM, IPPROTO_UDP) == INVALID_SOCKET ? SOCKET_ERROR : 0;
         },
         WSAEPROTONOSUPPORT},
        {"closesocket twice",
         [&] {
             const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
             closesocket(s);
             // The handle was already closed by the first closesocket, so this second close fails
             // with WSAENOTSOCK.
             return closesocket(s);
         },
         WSAENOTSOCK},
    };
    for (const Case& c : cases) {
        // Cleared before each call so that an error code left over from an earlier case cannot
        // pass.
        WSASetLastError(0);
        EXPECT_EQ(c.call(), SOCKET_ERROR) << c.what;
        EXPECT_EQ(WSAGetLastError(), c.code) << c.what;
    }
}

TEST_F(WinsockCalls, NonBlockingConnectToClosedPortIsRefused) {
    // The refusal from a local port may come before connect returns; such a round is skipped, and
    // three rounds give the pending case more chances to occur.
    for (int round = 0; round < 3; ++round) {
        Sock s(socket(AF_INET, SOCK_STREAM, 0));
        setNonBlocking(s, true);
        if (connectTo(s, closedPort()) == 0) FAIL() << "connected to a closed port";
        const int atConnect = WSAGetLastError();
        if (atConnect == WSAECONNREFUSED) continue;  // refused before connect returned
        ASSERT_EQ(atConnect, WSAEWOULDBLOCK);
        // The failure shows in the exception set only, and its error waits in SO_ERROR.
        EXPECT_EQ(readiness(s, 2000), "e");
        int error = -1;
        int length = sizeof error;
        ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length), 0);
        // SO_ERROR holds a Windows Sockets code, not an errno.
        EXPECT_EQ(error, WSAECONNREFUSED);
        EXPECT_EQ(length, static_cast<int>(sizeof(int)));
    }
}

TEST_F(WinsockCalls, NonBlockingConnectCompletesAsWritable) {
    Sock l = listener();
    Sock s(socket(AF_INET, SOCK_STREAM, 0));
    setNonBlocking(s, true);
    const int rc = connectTo(s, localPort(l));
    if (rc != 0) {
        ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
        // A repeated connect: still pending, or done by now.
        EXPECT_EQ(connectTo(s, localPort(l)), SOCKET_ERROR);
        const int again = WSAGetLastError();
        // Whether the connect is still pending or already done depends on timing, so either code
        // is accepted.
        EXPECT_TRUE(again == WSAEALREADY || again == WSAEISCONN) << again;
    }
    EXPECT_EQ(readiness(s, 2000), "w");
    sockaddr_in peer{};
    int length = sizeof peer;
    ASSERT_EQ(getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length), 0);
    EXPECT_EQ(ntohs(peer.sin_port), localPort(l));
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // The length is written back as the size of a sockaddr_in, 16 bytes.
    EXPECT_EQ(length, static_cast<int>(sizeof(sockaddr_in)));
}

TEST_F(WinsockCalls, SelectListsSocketsAndCountsEachReadyOne) {
    Sock l = listener();
    Pair a = connectedPair();
    Pair b = connectedPair();
    Sock fresh(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(send(a.client, "hi", 2, 0), 2);

    // Nothing pending on the listener, data on a.server, b.server idle, fresh never connected.
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    for (SOCKET s : {static_cast<SOCKET>(l), static_cast<SOCKET>(a.server),
                     static_cast<SOCKET>(b.server), static_cast<SOCKET>(fresh)})
        FD_SET(s, &r);
    // An fd_set here is a count plus an array, and FD_SET skips a socket that is already in it, so
    // the count stays 4.
    FD_SET(a.server, &r);  // listed twice: still one entry
    FD_SET(a.server, &w);
    FD_SET(fresh, &w);
    EXPECT_EQ(r.fd_count, 4U);
    const timeval tv{2, 0};
    // The first argument is accepted whatever its value. The 2 counts a.server once in each set it
    // is ready in; the unconnected socket is not writable, and the listener and b.server are not
    // readable.
    ASSERT_EQ(select(12345, &r, &w, nullptr, &tv), 2);  // a.server readable and writable
    ASSERT_EQ(r.fd_count, 1U);
    // select rewrites each set to hold only the sockets that are ready.
    EXPECT_EQ(r.fd_array[0], static_cast<SOCKET>(a.server));
    ASSERT_EQ(w.fd_count, 1U);
    EXPECT_EQ(w.fd_array[0], static_cast<SOCKET>(a.server));

    // A pending connection makes a listener readable.
    Sock c(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connectTo(c, localPort(l)), 0);
    EXPECT_EQ(readiness(l, 2000), "r");

    // A time-out empties the sets; FD_CLR removes and keeps the order of the rest.
    fd_set idle;
    FD_ZERO(&idle);
    FD_SET(b.server, &idle);
    FD_SET(fresh, &idle);
    FD_SET(b.client, &idle);
    FD_CLR(fresh, &idle);
    // After FD_CLR removes fresh, b.server and b.client are left, in that order.
    ASSERT_EQ(idle.fd_count, 2U);
    EXPECT_EQ(idle.fd_array[1], static_cast<SOCKET>(b.client));
    const timeval shortWait{0, 50000};
    // When the time runs out with nothing ready, select returns 0 and empties every set it was
    // given.
    EXPECT_EQ(select(0, &idle, nullptr, nullptr, &shortWait), 0);
    EXPECT_EQ(idle.fd_count, 0U);

    // The peer's close makes the other end readable (recv then gives 0).
    b.client.reset();
    // At end of stream the socket is both readable and still writable.
    EXPECT_EQ(readiness(b.server, 2000), "rw");
    char byte;
    EXPECT_EQ(recv(b.server, &byte, 1, 0), 0);
}

TEST_F(WinsockCalls, SelectRefusesEmptySetsAndNonSockets) {
    fd_set empty;
    FD_ZERO(&empty);
    const timeval tv{0, 0};
    // Sets that are all empty are an error here, not a plain wait.
    EXPECT_EQ(select(0, &empty, &empty, &empty, &tv), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    fd_set bogus;
    FD_ZERO(&bogus);
    FD_SET(static_cast<SOCKET>(987654), &bogus);
    EXPECT_EQ(select(0, &bogus, nullptr, nullptr, &tv), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(WinsockCalls, FdSetHoldsAtMostSetsizeSockets) {
    fd_set set;
    FD_ZERO(&set);
    // FD_SETSIZE + 5 values are added, but the set keeps the first FD_SETSIZE and silently drops
    // the rest; the values are never used as sockets.
    for (SOCKET s = 100; s < 100 + FD_SETSIZE + 5; ++s) FD_SET(s, &set);
    EXPECT_EQ(set.fd_count, static_cast<u_int>(FD_SETSIZE));
    EXPECT_TRUE(FD_ISSET(static_cast<SOCKET>(100 + FD_SETSIZE - 1), &set));
    EXPECT_FALSE(FD_ISSET(static_cast<SOCKET>(100 + FD_SETSIZE), &set));
}

TEST_F(WinsockCalls, TransfersAndNonBlockingMode) {
    Pair p = connectedPair();
    char buffer[64] = {};
    setNonBlocking(p.server, true);
    EXPECT_EQ(recv(p.server, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    ASSERT_EQ(send(p.client, "hello world", 11, 0), 11);
    u_long pending = 0;
    // Polled until all 11 bytes are pending, so the reads below do not depend on how the data
    // arrives.
    ASSERT_TRUE(vsptest::waitUntil(
        [&] { return ioctlsocket(p.server, FIONREAD, &pending) == 0 && pending == 11; }, 2s));
    // MSG_PEEK leaves the data queued, so the full receive that follows still gets all 11 bytes.
    EXPECT_EQ(recv(p.server, buffer, 5, MSG_PEEK), 5);
    EXPECT_EQ(recv(p.server, buffer, sizeof buffer, 0), 11);
    EXPECT_EQ(std::string(buffer, 11), "hello world");

    // Back to blocking: a blocking receive waits for the data.
    setNonBlocking(p.server, false);
    // Sends after 50 ms, so the blocking recv has to wait for the byte.
    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        send(p.client, "!", 1, 0);
    });
    EXPECT_EQ(recv(p.server, buffer, sizeof buffer, 0), 1);
    late.join();

    // A receive time-out on a blocking socket is WSAETIMEDOUT, not would-block.
    const DWORD timeoutMs = 50;
    // SO_RCVTIMEO takes a DWORD count of milliseconds, as on Windows.
    ASSERT_EQ(setsockopt(p.server, SOL_SOCKET, SO_RCVTIMEO,
                         reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs),
              0);
    EXPECT_EQ(recv(p.server, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);

    // Closing the peer gives 0 bytes, then sending to it fails with a reset.
    p.client.reset();
    EXPECT_EQ(recv(p.server, buffer, sizeof buffer, 0), 0);
    int lastError = 0;
    // The first send after the peer closes can still succeed locally before the reset comes back,
    // so sending is retried until it fails.
    ASSERT_TRUE(vsptest::waitUntil(
        [&] {
            if (send(p.server, "x", 1, 0) != SOCKET_ERROR) return false;
            lastError = WSAGetLastError();
            return true;
        },
        2s));
    EXPECT_TRUE(lastError == WSAECONNRESET || lastError == WSAECONNABORTED) << lastError;
}

TEST_F(WinsockCalls, ClosingASocketReleasesABlockedReceive) {
    Pair p = connectedPair();
    // Released from its Sock so that only the closesocket below closes it.
    const SOCKET s = p.server.release();
    // Starts at 1, a value recv never returns for a one-byte read, so a call that never finished
    // would show.
    std::atomic<int> result{1};
    std::atomic<int> error{0};
    std::thread reader([&] {
        char byte;
        result = recv(s, &byte, 1, 0);
        error = WSAGetLastError();
    });
    std::this_thread::sleep_for(50ms);  // let it block; a late reader fails the same way
    EXPECT_EQ(closesocket(s), 0);
    reader.join();
    EXPECT_EQ(result, SOCKET_ERROR);
    // WSAEINTR covers a reader woken while blocked; WSAENOTSOCK covers one that started after the
    // close.
    EXPECT_TRUE(error == WSAEINTR || error == WSAENOTSOCK) << error;
}

TEST_F(WinsockCalls, AcceptGivesPeerAndInheritsNonBlocking) {
    Sock l = listener();
    setNonBlocking(l, true);
    sockaddr_in peer{};
    int length = sizeof peer;
    EXPECT_EQ(accept(l, reinterpret_cast<sockaddr*>(&peer), &length), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    Sock c(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connectTo(c, localPort(l)), 0);
    // 4 bytes is too short for a sockaddr_in, so accept fails with WSAEFAULT.
    length = 4;  // too short for an address
    EXPECT_EQ(accept(l, reinterpret_cast<sockaddr*>(&peer), &length), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    // The failed accept leaves the connection pending, so the listener is still readable and the
    // next accept gets it.
    EXPECT_EQ(readiness(l, 2000), "r");
    length = sizeof peer;
    Sock a(accept(l, reinterpret_cast<sockaddr*>(&peer), &length));
    ASSERT_NE(static_cast<SOCKET>(a), INVALID_SOCKET);
    // The peer port is the client's own local port.
    EXPECT_EQ(ntohs(peer.sin_port), localPort(c));
    EXPECT_STREQ(inet_ntoa(peer.sin_addr), "127.0.0.1");
    char byte;
    // The accepted socket is non-blocking like the listener, so with no data waiting the receive
    // returns at once.
    EXPECT_EQ(recv(a, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

// A port that listened can listen again at once after the connection it accepted was closed from
// our side, while that connection waits out TIME_WAIT, as on Windows; a port that another socket
// listens on is still refused, at bind.
TEST_F(WinsockCalls, ListeningPortListensAgainBesideTimeWaitButNeverBesideAListener) {
    const u_short port = closedPort();
    const sockaddr_in sa = loopback(port);
    // Returns an empty Sock if bind or listen fails, and the check after each call shows that as
    // INVALID_SOCKET.
    auto listenAt = [&] {
        Sock s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        if (bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 1) != 0)
            return Sock();
        return s;
    };
    {
        Sock first = listenAt();
        ASSERT_NE(static_cast<SOCKET>(first), INVALID_SOCKET) << WSAGetLastError();
        Sock caller(socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(connectTo(caller, port), 0);
        Sock accepted(accept(first, nullptr, nullptr));
        ASSERT_NE(static_cast<SOCKET>(accepted), INVALID_SOCKET);
        // We close first; once the caller's FIN is back, our end sits in TIME_WAIT on `port`.
        accepted.reset();
        char byte;
        // A zero-byte receive shows that the close reached the caller. At the end of the block the
        // listener and the caller are closed as well.
        ASSERT_EQ(recv(caller, &byte, 1, 0), 0);
    }
    // Listening on the same port at once works, even with the accepted connection in TIME_WAIT.
    Sock again = listenAt();
    EXPECT_NE(static_cast<SOCKET>(again), INVALID_SOCKET) << WSAGetLastError();

    Sock second(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    // A port that another socket listens on is refused at bind.
    EXPECT_EQ(bind(second, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
}

TEST_F(WinsockCalls, OptionsRoundTripInWindowsUnits) {
    Pair p = connectedPair();
    auto getInt = [&](int level, int name) {
        // Starts at -1, so a call that writes nothing does not look like a valid value.
        int value = -1;
        int length = sizeof value;
        EXPECT_EQ(getsockopt(p.client, level, name, reinterpret_cast<char*>(&value), &length), 0)
            << name;
        return value;
    };
    const int one = 1;
    ASSERT_EQ(setsockopt(p.client, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one),
                         sizeof one),
              0);
    EXPECT_NE(getInt(SOL_SOCKET, SO_KEEPALIVE), 0);
    const char byteTrue = 1;  // a one-byte BOOL
    // A one-byte value is accepted, as Windows accepts one for a BOOL option.
    ASSERT_EQ(setsockopt(p.client, IPPROTO_TCP, TCP_NODELAY, &byteTrue, 1), 0);
    EXPECT_NE(getInt(IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_EQ(getInt(SOL_SOCKET, SO_TYPE), SOCK_STREAM);
    EXPECT_EQ(getInt(SOL_SOCKET, SO_ERROR), 0);

    const linger on{1, 7};
    ASSERT_EQ(
        setsockopt(p.client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&on), sizeof on),
        0);
    linger got{};
    int length = sizeof got;
    ASSERT_EQ(getsockopt(p.client, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&got), &length),
              0);
    EXPECT_EQ(got.l_onoff, 1);
    // A linger of 7 seconds reads back as 7, in the same units it was set in.
    EXPECT_EQ(got.l_linger, 7);

    int small = 0;
    // 2 bytes is too short for the int that SO_TYPE needs, so the call fails with WSAEFAULT.
    length = 2;
    EXPECT_EQ(getsockopt(p.client, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&small), &length),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST_F(WinsockCalls, DatagramsCarryTheirSender) {
    Sock receiver(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    Sock sender(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in any = loopback(0);
    // Binding both to port 0 lets the system pick the ports, which are then read with localPort.
    ASSERT_EQ(bind(receiver, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(bind(sender, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    const sockaddr_in to = loopback(localPort(receiver));
    ASSERT_EQ(sendto(sender, "ping", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 4);
    // A datagram socket is writable at once, so w shows up next to r.
    EXPECT_EQ(readiness(receiver, 2000), "rw");
    char buffer[16];
    sockaddr_in from{};
    int fromLength = sizeof from;
    ASSERT_EQ(recvfrom(receiver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                       &fromLength),
              4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    // recvfrom fills in the sender's own bound port and address.
    EXPECT_EQ(ntohs(from.sin_port), localPort(sender));
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(WinsockNames, InetAddrFollowsTheClassicRules) {
    struct Case {
        const char* text;
        ULONG address;  // host byte order; INADDR_NONE for a refusal
    };
    const Case cases[] = {
        {"127.0.0.1", 0x7F000001},
        {"10.0.0.5", 0x0A000005},
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xFFFFFFFF},
        {"300.1.2.3", INADDR_NONE},  // a part above 255
        {"1.2.3.256", INADDR_NONE},
        {"", INADDR_NONE},
        {"1.2.3", 0x01020003},             // the last part fills 16 bits
        {"1.2.300", 0x0102012C},           // ... so it may exceed 255
        {"1.70000", 0x01011170},           // 24 bits
        {"16909060", 0x01020304},          // one 32-bit number
        {"0x7f.1", 0x7F000001},            // hexadecimal
        {"010.0.0.1", 0x08000001},         // octal
        {"08.0.0.1", INADDR_NONE},         // not an octal digit
        {"1.2.3.4 trailing", 0x01020304},  // what follows a blank is ignored
        {"1.2.3.4x", INADDR_NONE},
        {"1.2.3.4.", INADDR_NONE},
        {"1.2.3.4.5", INADDR_NONE},
        {"1..2.3", INADDR_NONE},
        {" 1.2.3.4", INADDR_NONE},
        {"localhost", INADDR_NONE},
        {"99999999999", INADDR_NONE},
    };
    for (const Case& c : cases) {
        // INADDR_NONE has every bit set, so its byte order does not matter and it is compared as
        // it stands.
        const ULONG expected = c.address == INADDR_NONE ? INADDR_NONE : htonl(c.address);
        EXPECT_EQ(inet_addr(c.text), expected) << '"' << c.text << '"';
    }
    EXPECT_EQ(inet_addr(nullptr), INADDR_NONE);
}

TEST(WinsockNames, ByteOrderAndDottedText) {
    EXPECT_EQ(htons(0x1234), 0x3412);
    EXPECT_EQ(ntohl(htonl(0x0A000005)), 0x0A000005U);
    in_addr a;
    a.s_addr = inet_addr("192.168.1.20");
    EXPECT_STREQ(inet_ntoa(a), "192.168.1.20");
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&a);
    // The first byte in memory is the first dotted part.
    EXPECT_EQ(bytes[0], 192);  // network byte order in memory
}

using WinsockHosts = Winsock;

TEST_F(WinsockHosts, GethostbynameResolvesLocallyAndKeepsAnswersPerThread) {
    hostent* local = gethostbyname("localhost");
    ASSERT_NE(local, nullptr) << WSAGetLastError();
    EXPECT_EQ(local->h_addrtype, AF_INET);
    EXPECT_EQ(local->h_length, 4);
    ASSERT_NE(local->h_addr_list[0], nullptr);
    in_addr first;
    std::memcpy(&first, local->h_addr, sizeof first);
    // Only the first octet is checked, so any 127.x.x.x answer passes.
    EXPECT_EQ(ntohl(first.s_addr) >> 24, 127U);

    hostent* numeric = gethostbyname("10.1.2.3");
    ASSERT_NE(numeric, nullptr);
    // A numeric text is returned as it stands, with one address and the text as the name, without
    // a lookup.
    EXPECT_STREQ(numeric->h_name, "10.1.2.3");
    std::memcpy(&first, numeric->h_addr_list[0], sizeof first);
    EXPECT_EQ(first.s_addr, inet_addr("10.1.2.3"));
    EXPECT_EQ(numeric->h_addr_list[1], nullptr);

    // A text of digits and dots that is no address is not looked up.
    EXPECT_EQ(gethostbyname("300.1.2.3"), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);

    hostent* other = nullptr;
    std::string otherName;
    std::thread([&] {
        other = gethostbyname("127.0.0.2");
        // The name is copied while still on that thread; only the pointer is compared later.
        otherName = other ? other->h_name : "";
    }).join();
    EXPECT_NE(other, numeric);
    EXPECT_EQ(otherName, "127.0.0.2");
    // Each thread keeps its own answer, so the other thread's call leaves this one as it was.
    EXPECT_STREQ(numeric->h_name, "10.1.2.3") << "another thread's call changed this answer";
}

}  // namespace
