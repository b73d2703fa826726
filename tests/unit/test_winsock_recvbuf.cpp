// A TCP socket's receive buffer: bytes one kernel read took beyond what the caller asked for are
// served by the calls after it, and every call that reads or asks about received data sees them
// before the kernel's, as if they had stayed in the kernel. Real loopback connections.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/src/deferred_flush.h"
#include "../../platform/src/socket_recvbuf.h"
#include "support/test_env.h"
#include "winsock_fixture.h"

namespace {

using namespace wstest;
using namespace std::chrono_literals;

// Long enough that no receive in these tests waits for it unless it is broken.
constexpr DWORD kReceiveLimitMs = 10000;

u_long readableCount(SOCKET s) {
    u_long count = 0;
    EXPECT_EQ(ioctlsocket(s, FIONREAD, &count), 0) << WSAGetLastError();
    return count;
}

void limitReceives(SOCKET s) {
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO,
                         reinterpret_cast<const char*>(&kReceiveLimitMs), sizeof kReceiveLimitMs),
              0);
}

// Leaves `text` as the server end's next input: text[0, split) in its receive buffer, the rest
// in the kernel. (The peer sends a lead byte with the first part; receiving that byte buffers
// the part.)
void hold(Pair& p, const std::string& text, std::size_t split) {
    const std::string first = "#" + text.substr(0, split);
    ASSERT_EQ(send(p.client, first.data(), static_cast<int>(first.size()), 0),
              static_cast<int>(first.size()));
    ASSERT_TRUE(vsptest::waitUntil([&] { return readableCount(p.server) == first.size(); }, 2s));
    char lead = 0;
    ASSERT_EQ(recv(p.server, &lead, 1, 0), 1);
    ASSERT_EQ(lead, '#');
    ASSERT_EQ(platform::sockos::heldInput(static_cast<int>(p.server)).bytes, split);
    const std::string rest = text.substr(split);
    if (!rest.empty()) {
        ASSERT_EQ(send(p.client, rest.data(), static_cast<int>(rest.size()), 0),
                  static_cast<int>(rest.size()));
    }
    ASSERT_TRUE(vsptest::waitUntil([&] { return readableCount(p.server) == text.size(); }, 2s));
}

// Receives `chunk` bytes at a time until `count` have come; each receive must give at least one.
std::string receiveInChunks(SOCKET s, std::size_t count, int chunk) {
    std::string got;
    char buffer[64];
    while (got.size() < count) {
        const int n = recv(s, buffer, chunk, 0);
        if (n <= 0 || n > chunk) {
            ADD_FAILURE() << "recv gave " << n << " (error " << WSAGetLastError() << ") after "
                          << got.size() << " bytes";
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

bool readableNow(SOCKET s) {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(s, &r);
    const timeval now{0, 0};
    return select(0, &r, nullptr, nullptr, &now) == 1 && FD_ISSET(s, &r);
}

using RecvBuffer = Winsock;

// Every way of reading or asking about the input, with the input split between the buffer and
// the kernel at every offset.
TEST_F(RecvBuffer, CallsSeeBufferedBytesBeforeTheKernels) {
    const std::string text = "hello, world";
    struct Case {
        const char* what;
        std::function<void(Pair&)> check;
    };
    const Case cases[] = {
        {"4-byte receives give it all in order, then would-block",
         [&](Pair& p) {
             EXPECT_EQ(receiveInChunks(p.server, text.size(), 4), text);
             setNonBlocking(p.server, true);
             char byte;
             EXPECT_EQ(recv(p.server, &byte, 1, 0), SOCKET_ERROR);
             EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
         }},
        {"a large receive gives what the buffer and the kernel hold",
         [&](Pair& p) {
             char buffer[64];
             ASSERT_EQ(recv(p.server, buffer, sizeof buffer, 0), static_cast<int>(text.size()));
             EXPECT_EQ(std::string(buffer, text.size()), text);
         }},
        {"peeks take nothing",
         [&](Pair& p) {
             char buffer[64];
             ASSERT_EQ(recv(p.server, buffer, 3, MSG_PEEK), 3);
             EXPECT_EQ(std::string(buffer, 3), text.substr(0, 3));
             ASSERT_EQ(recv(p.server, buffer, sizeof buffer, MSG_PEEK),
                       static_cast<int>(text.size()));
             EXPECT_EQ(std::string(buffer, text.size()), text);
             EXPECT_EQ(readableCount(p.server), text.size());
             EXPECT_EQ(receiveInChunks(p.server, text.size(), 5), text);
         }},
        {"FIONREAD counts the buffer and the kernel",
         [&](Pair& p) {
             char buffer[3];
             ASSERT_EQ(recv(p.server, buffer, sizeof buffer, 0), 3);
             EXPECT_EQ(readableCount(p.server), text.size() - 3);
         }},
        {"select finds it readable, and not once it is taken",
         [&](Pair& p) {
             EXPECT_TRUE(readableNow(p.server));
             EXPECT_EQ(receiveInChunks(p.server, text.size(), 4), text);
             EXPECT_FALSE(readableNow(p.server));
         }},
        {"a peer's close comes after the data",
         [&](Pair& p) {
             p.client.reset();
             EXPECT_EQ(receiveInChunks(p.server, text.size(), 4), text);
             char byte;
             EXPECT_EQ(recv(p.server, &byte, 1, 0), 0);
             EXPECT_EQ(recv(p.server, &byte, 1, 0), 0);
         }},
        // Received data stays readable after a shutdown of the receiving side, wherever it is.
        {"shutdown(SD_RECEIVE): the data, then the end",
         [&](Pair& p) {
             ASSERT_EQ(shutdown(p.server, SD_RECEIVE), 0);
             EXPECT_EQ(receiveInChunks(p.server, text.size(), 4), text);
             char byte;
             EXPECT_EQ(recv(p.server, &byte, 1, 0), 0);
         }},
        {"shutdown(SD_BOTH): the data, then the end",
         [&](Pair& p) {
             ASSERT_EQ(shutdown(p.server, SD_BOTH), 0);
             EXPECT_EQ(receiveInChunks(p.server, text.size(), 4), text);
             char byte;
             EXPECT_EQ(recv(p.server, &byte, 1, 0), 0);
         }},
        {"a socket that reuses a closed one's number starts empty",
         [&](Pair& p) {
             Sock l = listener();
             const SOCKET number = p.server;
             p.server.reset();
             Sock reused = socketReusingNumber(number);
             ASSERT_EQ(static_cast<SOCKET>(reused), number);
             ASSERT_EQ(connectTo(reused, localPort(l)), 0);
             Sock peer(accept(l, nullptr, nullptr));
             EXPECT_EQ(readableCount(reused), 0u);
             EXPECT_FALSE(readableNow(reused));
             setNonBlocking(reused, true);
             char byte;
             EXPECT_EQ(recv(reused, &byte, 1, 0), SOCKET_ERROR);
             EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
             ASSERT_EQ(send(peer, "n", 1, 0), 1);
             setNonBlocking(reused, false);
             limitReceives(reused);
             ASSERT_EQ(recv(reused, &byte, 1, 0), 1);
             EXPECT_EQ(byte, 'n');
         }},
    };
    for (const Case& c : cases) {
        for (std::size_t split = 0; split <= text.size(); ++split) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(split) + " bytes buffered");
            Pair p = connectedPair();
            limitReceives(p.server);
            hold(p, text, split);
            if (HasFatalFailure()) return;
            c.check(p);
            if (HasFatalFailure()) return;
        }
    }
}

// Readable from the buffer alone, with the kernel empty: select answers at once, whatever its
// time-out, and a non-blocking receive gives the bytes.
TEST_F(RecvBuffer, BufferedBytesAloneMakeASocketReadable) {
    Pair p = connectedPair();
    hold(p, "abc", 3);
    fd_set r;
    FD_ZERO(&r);
    FD_SET(p.server, &r);
    const timeval longWait{kReceiveLimitMs / 1000, 0};
    EXPECT_EQ(select(0, &r, nullptr, nullptr, &longWait), 1);
    EXPECT_TRUE(FD_ISSET(p.server, &r));
    setNonBlocking(p.server, true);
    char buffer[8];
    ASSERT_EQ(recv(p.server, buffer, sizeof buffer, 0), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
}

// A byte the peer sends alone reaches a receive that asked for four, without anything after it:
// neither the buffer nor the kernel call waits for the rest. (A receive that did would run into
// the receive time-out and fail.)
TEST_F(RecvBuffer, ALoneByteReachesAFourByteReceive) {
    Pair p = connectedPair();
    limitReceives(p.server);
    char buffer[4];
    ASSERT_EQ(send(p.client, "Z", 1, 0), 1);
    ASSERT_EQ(recv(p.server, buffer, 4, 0), 1) << WSAGetLastError();
    EXPECT_EQ(buffer[0], 'Z');

    // And the last byte of a buffered run, with the kernel empty.
    ASSERT_EQ(send(p.client, "abcde", 5, 0), 5);
    ASSERT_TRUE(vsptest::waitUntil([&] { return readableCount(p.server) == 5; }, 2s));
    ASSERT_EQ(recv(p.server, buffer, 4, 0), 4);
    ASSERT_EQ(recv(p.server, buffer, 4, 0), 1);
    EXPECT_EQ(buffer[0], 'e');

    // And a lone byte that comes while the receive waits.
    std::thread late([&] {
        std::this_thread::sleep_for(20ms);
        send(p.client, "L", 1, 0);
    });
    EXPECT_EQ(recv(p.server, buffer, 4, 0), 1) << WSAGetLastError();
    late.join();
    EXPECT_EQ(buffer[0], 'L');
}

// A blocking receive that gave fewer bytes than it asked for emptied the kernel; whatever comes
// after it is taken by the receives that follow at once and in order, whether the kernel then
// holds less than a receive asks for, as much, or more than the buffer takes. (A receive that
// waited for more would run into the receive time-out and fail.)
TEST_F(RecvBuffer, WhatComesAfterAReceiveThatEmptiedTheKernelIsTakenAtOnceInOrder) {
    Pair p = connectedPair();
    limitReceives(p.server);
    for (const std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                                   platform::sockos::kRecvBufferSize + 7}) {
        SCOPED_TRACE(std::to_string(size) + " bytes after the short receive");
        char buffer[4];
        ASSERT_EQ(send(p.client, "<", 1, 0), 1);
        ASSERT_EQ(recv(p.server, buffer, 4, 0), 1) << WSAGetLastError();
        ASSERT_EQ(buffer[0], '<');
        std::string text(size, '\0');
        for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
        ASSERT_EQ(send(p.client, text.data(), static_cast<int>(size), 0), static_cast<int>(size));
        ASSERT_TRUE(vsptest::waitUntil([&] { return readableCount(p.server) == size; }, 2s));
        EXPECT_EQ(receiveInChunks(p.server, size, 4), text);
        EXPECT_EQ(readableCount(p.server), 0u);
    }
}

// What the thread put off runs before a blocking call waits, and not when the call has no need to
// wait. The put-off work sends the peer a byte; the peer answers with a byte and a connection, so
// the call's wait ends only if the work ran first. (If it did not, the call runs into its
// time-out and the test fails.)
struct PutOff {
    SOCKET socket = INVALID_SOCKET;
    int runs = 0;  // this thread's only
};

void sendOneByte(void* owner) {
    auto* work = static_cast<PutOff*>(owner);
    ++work->runs;
    send(work->socket, "!", 1, 0);
}

TEST_F(RecvBuffer, DeferredFlushRunsBeforeABlockingCallWaits) {
    struct Case {
        const char* what;
        std::function<bool(Pair&, SOCKET answerListener)> wait;  // true once the answer came
    };
    const Case cases[] = {
        {"recv",
         [](Pair& p, SOCKET) {
             char buffer[4];
             return recv(p.server, buffer, 4, 0) == 1;
         }},
        {"select",
         [](Pair& p, SOCKET) {
             fd_set r;
             FD_ZERO(&r);
             FD_SET(p.server, &r);
             const timeval wait{kReceiveLimitMs / 1000, 0};
             return select(0, &r, nullptr, nullptr, &wait) == 1;
         }},
        {"accept",
         [](Pair&, SOCKET answerListener) {
             return Sock(accept(answerListener, nullptr, nullptr)) != INVALID_SOCKET;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p = connectedPair();
        limitReceives(p.server);
        Sock answerListener = listener();
        limitReceives(answerListener);  // accept keeps the receive time-out too
        std::thread peer([&, port = localPort(answerListener)] {
            char byte;
            if (recv(p.client, &byte, 1, 0) != 1) return;
            send(p.client, &byte, 1, 0);
            Sock caller(socket(AF_INET, SOCK_STREAM, 0));
            connectTo(caller, port);
        });
        PutOff work{p.server};

        // Input at hand: nothing waits, so the work stays put off.
        ASSERT_EQ(send(p.client, "a", 1, 0), 1);
        ASSERT_TRUE(vsptest::waitUntil([&] { return readableCount(p.server) == 1; }, 2s));
        platform::deferFlush(sendOneByte, &work);
        EXPECT_TRUE(readableNow(p.server));
        char byte;
        EXPECT_EQ(recv(p.server, &byte, 1, 0), 1);
        EXPECT_EQ(work.runs, 0);

        EXPECT_TRUE(c.wait(p, answerListener)) << WSAGetLastError();
        EXPECT_EQ(work.runs, 1);
        platform::cancelDeferredFlush(&work);
        shutdown(p.client, SD_BOTH);  // lets a peer that got nothing go
        peer.join();
    }
}

// The pump's pattern across threads: one thread receives four bytes at a time while others ask
// about the socket and send on it. Every byte arrives once, in order (and the sanitizer builds
// see the buffer's locking).
TEST_F(RecvBuffer, ReceivingWhileOtherThreadsAskAndSend) {
    Pair p = connectedPair();
    limitReceives(p.server);
    constexpr std::size_t kTotal = 256 * 1024;
    std::thread writer([&] {
        std::string block(1000, '\0');
        std::size_t sent = 0;
        while (sent < kTotal) {
            const std::size_t n = std::min(block.size(), kTotal - sent);
            for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<char>((sent + i) % 251);
            const int done = send(p.client, block.data(), static_cast<int>(n), 0);
            if (done <= 0) return;
            sent += static_cast<std::size_t>(done);
        }
    });
    std::atomic<bool> stop{false};
    std::thread asker([&] {
        for (int sends = 0; !stop; ++sends) {
            u_long count = 0;
            ioctlsocket(p.server, FIONREAD, &count);
            readableNow(p.server);
            if (sends < 1000) send(p.server, "s", 1, 0);  // the peer reads none of them
        }
    });
    std::size_t received = 0;
    bool inOrder = true;
    char buffer[4];
    while (received < kTotal) {
        const int n = recv(p.server, buffer, 4, 0);
        ASSERT_GT(n, 0) << WSAGetLastError() << " after " << received;
        for (int i = 0; i < n; ++i)
            inOrder &= static_cast<unsigned char>(buffer[i]) == (received + i) % 251;
        received += static_cast<std::size_t>(n);
    }
    stop = true;
    asker.join();
    writer.join();
    EXPECT_TRUE(inOrder);
}

}  // namespace
