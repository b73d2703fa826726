// WSAAsyncSelect: socket events arrive at a real window as posted messages, with Windows'
// re-enabling rules.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/window.h"
#include "support/test_env.h"
#include "winsock_fixture.h"

namespace {

using namespace wstest;
using namespace std::chrono_literals;

constexpr UINT kSocketMessage = WM_USER + 77;

struct Event {
    SOCKET socket;
    WORD event;
    WORD error;
};

std::string describe(const std::vector<Event>& events) {
    std::string text;
    for (const Event& e : events)
        text += "[socket " + std::to_string(e.socket) + " event " + std::to_string(e.event) +
                " error " + std::to_string(e.error) + "]";
    return text;
}

class AsyncSelect : public Winsock {
  protected:
    void SetUp() override {
        Winsock::SetUp();
        static const bool registered = [] {
            WNDCLASSA wc{};
            wc.lpfnWndProc = DefWindowProcA;
            wc.lpszClassName = "WinsockAsyncTest";
            return RegisterClassA(&wc) != 0;
        }();
        ASSERT_TRUE(registered);
        window_ = CreateWindowExA(0, "WinsockAsyncTest", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr,
                                  nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        DestroyWindow(window_);
        Winsock::TearDown();
    }

    int select(SOCKET s, LONG events) { return WSAAsyncSelect(s, window_, kSocketMessage, events); }

    // Moves the socket messages that have arrived to the queue, waiting at most `wait` for the
    // queue to hold one.
    void pump(std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            MSG msg;
            while (PeekMessageA(&msg, window_, 0, 0, PM_REMOVE)) {
                if (msg.message == kSocketMessage)
                    queue_.push_back(Event{static_cast<SOCKET>(msg.wParam),
                                           WSAGETSELECTEVENT(msg.lParam),
                                           WSAGETSELECTERROR(msg.lParam)});
            }
            if (!queue_.empty() || std::chrono::steady_clock::now() >= deadline) return;
            Sleep(2);
        }
    }

    std::vector<Event> takeAll() {
        std::vector<Event> all(queue_.begin(), queue_.end());
        queue_.clear();
        return all;
    }

    // Waits for the next message, which must be `event` for `s`; returns its error.
    int expectNext(SOCKET s, LONG event) {
        pump(3s);
        if (queue_.empty()) {
            ADD_FAILURE() << "no message for socket " << s << " event " << event;
            return -1;
        }
        const Event e = queue_.front();
        queue_.pop_front();
        EXPECT_EQ(e.socket, s) << describe({e});
        EXPECT_EQ(e.event, event) << describe({e});
        return e.error;
    }

    // Nothing arrives within a short while. (Absence cannot be polled for; the watcher posts
    // within microseconds of a change, so 150 ms is ample.)
    void expectQuiet() {
        pump(150ms);
        const std::vector<Event> got = takeAll();
        EXPECT_TRUE(got.empty()) << describe(got);
    }

    HWND window_ = nullptr;
    std::deque<Event> queue_;
};

TEST_F(AsyncSelect, ReadIsPostedOnceUntilRecvAndAgainWhileDataRemains) {
    Pair p = connectedPair();
    ASSERT_EQ(select(p.server, FD_READ | FD_CLOSE), 0);
    char buffer[16];
    EXPECT_EQ(recv(p.server, buffer, sizeof buffer, 0), SOCKET_ERROR) << "socket left blocking";
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    expectQuiet();

    ASSERT_EQ(send(p.client, "abc", 3, 0), 3);
    EXPECT_EQ(expectNext(p.server, FD_READ), 0);
    ASSERT_EQ(send(p.client, "def", 3, 0), 3);
    expectQuiet();  // more data, but recv has not been called

    ASSERT_EQ(recv(p.server, buffer, 2, 0), 2);  // leaves data: posted again at once
    expectNext(p.server, FD_READ);
    u_long left = 0;
    ASSERT_EQ(ioctlsocket(p.server, FIONREAD, &left), 0);
    ASSERT_EQ(recv(p.server, buffer, sizeof buffer, 0), static_cast<int>(left));
    expectQuiet();  // drained

    ASSERT_EQ(send(p.client, "g", 1, 0), 1);
    expectNext(p.server, FD_READ);
}

// Data a recv left in the socket's receive buffer is data the kernel no longer shows: FD_READ
// still comes after each recv that leaves some, at registration when some is there, and FD_CLOSE
// only once all of it is taken. The peer's bytes are split at every offset between what the
// buffer holds and what comes after.
TEST_F(AsyncSelect, BufferedDataKeepsReadComingAndHoldsBackTheClose) {
    const std::string text = "buffered!";
    for (std::size_t split = 0; split <= text.size(); ++split) {
        SCOPED_TRACE(std::to_string(split) + " bytes buffered");
        Pair p = connectedPair();
        const std::string first = "#" + text.substr(0, split);
        ASSERT_EQ(send(p.client, first.data(), static_cast<int>(first.size()), 0),
                  static_cast<int>(first.size()));
        u_long pending = 0;
        ASSERT_TRUE(vsptest::waitUntil(
            [&] {
                return ioctlsocket(p.server, FIONREAD, &pending) == 0 && pending == first.size();
            },
            2s));
        char buffer[4];
        ASSERT_EQ(recv(p.server, buffer, 1, 0), 1);  // the rest of the first part is buffered
        ASSERT_EQ(select(p.server, FD_READ | FD_CLOSE), 0);
        if (split > 0) expectNext(p.server, FD_READ);  // posted at registration
        expectQuiet();
        const std::string rest = text.substr(split);
        if (!rest.empty()) {
            ASSERT_EQ(send(p.client, rest.data(), static_cast<int>(rest.size()), 0),
                      static_cast<int>(rest.size()));
        }
        p.client.reset();
        if (split == 0) expectNext(p.server, FD_READ);

        std::string got;
        while (got.size() < text.size()) {
            const int n = recv(p.server, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0) << WSAGetLastError();
            got.append(buffer, static_cast<std::size_t>(n));
            if (got.size() < text.size()) {
                EXPECT_EQ(expectNext(p.server, FD_READ), 0);
            }
        }
        EXPECT_EQ(got, text);
        EXPECT_EQ(expectNext(p.server, FD_CLOSE), 0);
        EXPECT_EQ(recv(p.server, buffer, sizeof buffer, 0), 0);
        expectQuiet();
    }
}

TEST_F(AsyncSelect, WriteIsPostedOnceThenOnlyAfterWouldBlockAndDrain) {
    Pair p = connectedPair();
    const int small = 4096;
    setsockopt(p.client, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small),
               sizeof small);
    setsockopt(p.server, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small),
               sizeof small);
    ASSERT_EQ(select(p.client, FD_WRITE), 0);
    EXPECT_EQ(expectNext(p.client, FD_WRITE), 0);
    ASSERT_EQ(send(p.client, "x", 1, 0), 1);
    expectQuiet();  // a send that succeeds re-enables nothing

    std::vector<char> chunk(16384, 'z');
    long long sent = 1;
    for (;;) {
        const int n = send(p.client, chunk.data(), static_cast<int>(chunk.size()), 0);
        if (n == SOCKET_ERROR) {
            ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
            break;
        }
        sent += n;
    }
    expectQuiet();  // still full: the peer reads nothing

    long long received = 0;
    std::vector<char> sink(65536);
    while (received < sent) {
        const int n = recv(p.server, sink.data(), static_cast<int>(sink.size()), 0);
        ASSERT_GT(n, 0);
        received += n;
    }
    EXPECT_EQ(expectNext(p.client, FD_WRITE), 0);
    expectQuiet();
}

TEST_F(AsyncSelect, CloseIsPostedOnceAfterTheDataBeforeIt) {
    Pair p = connectedPair();
    ASSERT_EQ(select(p.server, FD_READ | FD_CLOSE), 0);
    ASSERT_EQ(send(p.client, "xy", 2, 0), 2);
    p.client.reset();
    EXPECT_EQ(expectNext(p.server, FD_READ), 0);  // the data first, not the close
    char buffer[8];
    ASSERT_EQ(recv(p.server, buffer, sizeof buffer, 0), 2);
    EXPECT_EQ(expectNext(p.server, FD_CLOSE), 0);
    EXPECT_EQ(recv(p.server, buffer, sizeof buffer, 0), 0);
    expectQuiet();
}

TEST_F(AsyncSelect, CloseWithoutReadInterestComesDespiteUnreadData) {
    Pair p = connectedPair();
    ASSERT_EQ(select(p.server, FD_CLOSE), 0);
    ASSERT_EQ(send(p.client, "unread", 6, 0), 6);
    expectQuiet();
    p.client.reset();
    EXPECT_EQ(expectNext(p.server, FD_CLOSE), 0);
    expectQuiet();
}

TEST_F(AsyncSelect, ConnectReportsItsOutcome) {
    Sock l = listener();
    Sock s(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(select(s, FD_CONNECT | FD_WRITE), 0);
    expectQuiet();  // an unconnected socket has nothing to tell
    if (connectTo(s, localPort(l)) == SOCKET_ERROR) {
        ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    }
    EXPECT_EQ(expectNext(s, FD_CONNECT), 0);
    expectNext(s, FD_WRITE);

    Sock refused(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(select(refused, FD_CONNECT | FD_WRITE | FD_CLOSE), 0);
    if (connectTo(refused, closedPort()) == SOCKET_ERROR && WSAGetLastError() == WSAECONNREFUSED)
        GTEST_SKIP() << "refused before connect returned";
    EXPECT_EQ(expectNext(refused, FD_CONNECT), WSAECONNREFUSED);
    expectQuiet();
}

TEST_F(AsyncSelect, AcceptIsReenabledByAcceptAndTheNewSocketInheritsTheSelection) {
    Sock l = listener();
    ASSERT_EQ(select(l, FD_ACCEPT | FD_READ | FD_WRITE), 0);
    Sock c1(socket(AF_INET, SOCK_STREAM, 0));
    Sock c2(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connectTo(c1, localPort(l)), 0);
    EXPECT_EQ(expectNext(l, FD_ACCEPT), 0);
    ASSERT_EQ(connectTo(c2, localPort(l)), 0);
    expectQuiet();  // a second connection waits for accept to re-enable

    Sock a(accept(l, nullptr, nullptr));
    ASSERT_NE(static_cast<SOCKET>(a), INVALID_SOCKET);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (queue_.size() < 2 && std::chrono::steady_clock::now() < deadline) pump(100ms);
    const std::vector<Event> got = takeAll();
    ASSERT_EQ(got.size(), 2U) << describe(got);
    bool acceptAgain = false, newWritable = false;
    for (const Event& e : got) {
        acceptAgain |= e.socket == static_cast<SOCKET>(l) && e.event == FD_ACCEPT;
        newWritable |= e.socket == static_cast<SOCKET>(a) && e.event == FD_WRITE;
    }
    EXPECT_TRUE(acceptAgain) << describe(got);
    EXPECT_TRUE(newWritable) << describe(got);

    ASSERT_EQ(send(c1, "!", 1, 0), 1);
    expectNext(a, FD_READ);
    char byte;
    ASSERT_EQ(recv(a, &byte, 1, 0), 1);
    EXPECT_EQ(recv(a, &byte, 1, 0), SOCKET_ERROR) << "the accepted socket is not non-blocking";
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST_F(AsyncSelect, CancelStopsEventsAndAllowsBlockingModeAgain) {
    Pair p = connectedPair();
    ASSERT_EQ(select(p.server, FD_READ), 0);
    u_long blocking = 0;
    EXPECT_EQ(ioctlsocket(p.server, FIONBIO, &blocking), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    ASSERT_EQ(select(p.server, 0), 0);
    ASSERT_EQ(send(p.client, "abc", 3, 0), 3);
    expectQuiet();
    EXPECT_EQ(ioctlsocket(p.server, FIONBIO, &blocking), 0);

    EXPECT_EQ(select(p.server, 0x100), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

// Whether a receive on an empty socket waits is the mode its last change left: ioctlsocket(FIONBIO)
// either way, WSAAsyncSelect (non-blocking, and still so once cancelled, until FIONBIO clears
// it), the listening socket's mode for an accepted one, and blocking for a new socket on the
// number of a closed non-blocking one. A waiting receive runs into its time-out (WSAETIMEDOUT);
// a non-blocking one fails at once with WSAEWOULDBLOCK.
TEST_F(AsyncSelect, EveryModeChangeDecidesWhetherAReceiveWaits) {
    enum class Mode { Blocking, NonBlocking };
    u_long on = 1, off = 0;
    // Each preparation returns the socket to receive on, connected to a silent peer in `keep`.
    using Prepare = std::function<SOCKET(std::vector<Sock> & keep)>;
    const auto pair = [](std::vector<Sock>& keep) {
        Pair p = connectedPair();
        keep.push_back(std::move(p.client));
        keep.push_back(std::move(p.server));
        return static_cast<SOCKET>(keep.back());
    };
    const auto accepted = [&](bool nonBlockingListener) {
        return [&, nonBlockingListener](std::vector<Sock>& keep) {
            Sock l = listener();
            if (nonBlockingListener) {
                EXPECT_EQ(ioctlsocket(l, FIONBIO, &on), 0);
            }
            keep.emplace_back(socket(AF_INET, SOCK_STREAM, 0));
            EXPECT_EQ(connectTo(keep.back(), localPort(l)), 0);
            EXPECT_EQ(readiness(l, 2000), "r");
            keep.emplace_back(accept(l, nullptr, nullptr));
            return static_cast<SOCKET>(keep.back());
        };
    };
    struct Case {
        const char* what;
        Prepare prepare;
        Mode mode;
    };
    const Case cases[] = {
        {"a new socket", pair, Mode::Blocking},
        {"FIONBIO on",
         [&](std::vector<Sock>& keep) {
             const SOCKET s = pair(keep);
             EXPECT_EQ(ioctlsocket(s, FIONBIO, &on), 0);
             return s;
         },
         Mode::NonBlocking},
        {"FIONBIO on, then off",
         [&](std::vector<Sock>& keep) {
             const SOCKET s = pair(keep);
             EXPECT_EQ(ioctlsocket(s, FIONBIO, &on), 0);
             EXPECT_EQ(ioctlsocket(s, FIONBIO, &off), 0);
             return s;
         },
         Mode::Blocking},
        {"WSAAsyncSelect",
         [&](std::vector<Sock>& keep) {
             const SOCKET s = pair(keep);
             EXPECT_EQ(select(s, FD_CLOSE), 0);
             return s;
         },
         Mode::NonBlocking},
        {"WSAAsyncSelect cancelled",
         [&](std::vector<Sock>& keep) {
             const SOCKET s = pair(keep);
             EXPECT_EQ(select(s, FD_READ), 0);
             EXPECT_EQ(select(s, 0), 0);
             return s;
         },
         Mode::NonBlocking},
        {"WSAAsyncSelect cancelled, then FIONBIO off",
         [&](std::vector<Sock>& keep) {
             const SOCKET s = pair(keep);
             EXPECT_EQ(select(s, FD_READ), 0);
             EXPECT_EQ(select(s, 0), 0);
             EXPECT_EQ(ioctlsocket(s, FIONBIO, &off), 0);
             return s;
         },
         Mode::Blocking},
        {"accepted by a non-blocking listener", accepted(true), Mode::NonBlocking},
        {"accepted by a blocking listener", accepted(false), Mode::Blocking},
        {"a new socket on a closed non-blocking socket's number",
         [&](std::vector<Sock>& keep) {
             Sock l = listener();
             SOCKET number = INVALID_SOCKET;
             {
                 Sock old(socket(AF_INET, SOCK_STREAM, 0));
                 EXPECT_EQ(ioctlsocket(old, FIONBIO, &on), 0);
                 number = old;
             }
             keep.push_back(socketReusingNumber(number));
             EXPECT_EQ(static_cast<SOCKET>(keep.back()), number);
             const SOCKET s = keep.back();
             EXPECT_EQ(connectTo(s, localPort(l)), 0) << WSAGetLastError();
             keep.emplace_back(accept(l, nullptr, nullptr));
             return s;
         },
         Mode::Blocking},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Sock> keep;
        const SOCKET s = c.prepare(keep);
        if (HasFailure()) return;
        const DWORD limitMs = 100;
        ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limitMs),
                             sizeof limitMs),
                  0);
        char buffer[4];
        EXPECT_EQ(recv(s, buffer, sizeof buffer, 0), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), c.mode == Mode::Blocking ? WSAETIMEDOUT : WSAEWOULDBLOCK);
    }
}

TEST_F(AsyncSelect, AClosedSocketsNumberGetsNoStaleEvents) {
    Sock l = listener();
    Pair first = connectedPair();
    const SOCKET number = first.server;
    ASSERT_EQ(select(first.server, FD_READ | FD_CLOSE), 0);
    ASSERT_EQ(send(first.client, "abc", 3, 0), 3);
    EXPECT_EQ(expectNext(number, FD_READ), 0);
    first.server.reset();  // closed with unread data and a registration

    // Open sockets until one gets the number again (Linux hands out the lowest free one). It is
    // never registered: whatever happens on it, nothing may be posted for that number.
    Sock reused = socketReusingNumber(number);
    ASSERT_EQ(static_cast<SOCKET>(reused), number);
    ASSERT_EQ(connectTo(reused, localPort(l)), 0);
    Sock peer(accept(l, nullptr, nullptr));
    ASSERT_EQ(send(peer, "abc", 3, 0), 3);
    char byte;
    ASSERT_EQ(recv(reused, &byte, 1, 0), 1);  // would re-enable a stale registration
    peer.reset();
    first.client.reset();
    expectQuiet();
}

}  // namespace
