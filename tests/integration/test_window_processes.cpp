// Windows reached from another process: finding by class and title, sends with replies (early
// ones through ReplyMessage), posts, and what a caller sees when the target process dies or
// died long ago.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "platform/windows.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

// Messages the peer handles, as these tests expect: kAdd answers wParam + lParam, kReplyThenHold
// answers 42 for 21 and keeps running, kDie ends the peer with 3, kRecord prints "post w l", kExit
// ends it with 0, and kDenied is refused from outside.
constexpr UINT kAdd = WM_USER + 1;
constexpr UINT kReplyThenHold = WM_USER + 2;
constexpr UINT kDie = WM_USER + 3;
constexpr UINT kRecord = WM_USER + 4;
constexpr UINT kExit = WM_USER + 5;
constexpr UINT kDenied = WM_USER + 6;

class WindowProcesses : public testing::Test {
  protected:
    // Starts a peer that publishes a window and waits until it is up.
    std::unique_ptr<vsptest::ChildProcess> startPeer(const std::string& className,
                                                     const std::string& title) {
        // Returns the peer even if "ready" never comes; only the EXPECT fails, and the caller's
        // own checks then show the failure.
        auto peer = std::make_unique<vsptest::ChildProcess>(std::vector<std::string>{
            vsptest::testBinPath("window_peer"), "serve", className, title});
        EXPECT_TRUE(vsptest::waitUntil([&] { return peer->out() == "ready\n"; }, 10s))
            << peer->err();
        return peer;
    }

    // Counts the window endpoints under the runtime directory. The error_code form means a missing
    // directory counts 0 instead of throwing.
    std::size_t endpointCount() const {
        std::error_code ec;
        std::size_t n = 0;
        for (const auto& entry :
             std::filesystem::directory_iterator(env.runtimeDir() + "/windows", ec)) {
            (void)entry;
            ++n;
        }
        return n;
    }

    vsptest::TempEnv env;
};

TEST_F(WindowProcesses, FindSendPostAndClose) {
    auto peer = startPeer("PeerClass", "Peer Title");
    // Both class and title must match; a matching class with another title finds nothing.
    EXPECT_EQ(FindWindowA("PeerClass", "Other Title"), nullptr);
    // Names match regardless of case, and a null class matches by title alone with the same
    // handle.
    HWND hwnd = FindWindowA("peerclass", "PEER TITLE");
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(FindWindowA(nullptr, "Peer Title"), hwnd) << "the same window, the same handle";
    EXPECT_TRUE(IsWindow(hwnd));
    // The endpoint directory is open to its owner only.
    EXPECT_EQ(std::filesystem::status(env.runtimeDir() + "/windows").permissions(),
              std::filesystem::perms::owner_all);

    EXPECT_EQ(SendMessageA(hwnd, kAdd, 40, 2), 42);
    // 0 + (-5) gives -5, so lParam crosses the process boundary with its sign.
    EXPECT_EQ(SendMessageA(hwnd, kAdd, 0, -5), -5) << "lParam keeps its sign";

    std::string expected;
    // Twenty posts must reach the peer in order: post i -i for i = 0 to 19.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(PostMessageA(hwnd, kRecord, i, -i));
        expected += "post " + std::to_string(i) + " " + std::to_string(-i) + "\n";
    }
    EXPECT_TRUE(vsptest::waitUntil([&] { return peer->out() == "ready\n" + expected; }, 10s))
        << peer->out();

    // WM_CLOSE: DestroyWindow, WM_DESTROY, PostQuitMessage(7); the endpoint goes with it.
    ASSERT_TRUE(PostMessageA(hwnd, WM_CLOSE, 0, 0));
    // The peer exits with the code given to PostQuitMessage.
    EXPECT_EQ(peer->wait(10s), 7);
    EXPECT_EQ(endpointCount(), 0u);
    EXPECT_FALSE(IsWindow(hwnd));
    // Cleared first, so the error checked afterwards is the one this send set.
    SetLastError(0);
    EXPECT_EQ(SendMessageA(hwnd, kAdd, 1, 1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(PostMessageA(hwnd, kRecord, 0, 0));
    EXPECT_EQ(FindWindowA("PeerClass", "Peer Title"), nullptr);
}

// A message the window did not allow never reaches its procedure from another process, sent or
// posted, while the allowed ones go on arriving.
TEST_F(WindowProcesses, MessagesNotAllowedFromOutsideAreRefused) {
    auto peer = startPeer("FilterClass", "Filter");
    HWND hwnd = FindWindowA("FilterClass", "Filter");
    ASSERT_NE(hwnd, nullptr);
    SetLastError(0);
    // A refused send returns 0 with ERROR_ACCESS_DENIED; a refused post returns FALSE with the
    // same error.
    EXPECT_EQ(SendMessageA(hwnd, kDenied, 1, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SetLastError(0);
    EXPECT_FALSE(PostMessageA(hwnd, kDenied, 1, 2));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Allowed messages still arrive after the refusals, posted or sent.
    ASSERT_TRUE(PostMessageA(hwnd, kRecord, 3, 4));
    EXPECT_TRUE(vsptest::waitUntil([&] { return peer->out() == "ready\npost 3 4\n"; }, 10s))
        << peer->out();
    EXPECT_EQ(SendMessageA(hwnd, kAdd, 1, 2), 3);
}

TEST_F(WindowProcesses, ReplyMessageReleasesSenderWhileTargetStillWorks) {
    auto peer = startPeer("HoldClass", "Hold");
    HWND hwnd = FindWindowA("HoldClass", "Hold");
    ASSERT_NE(hwnd, nullptr);
    // The procedure replies and then holds on for a minute: the answer must come first.
    DWORD_PTR result = 0;
    // 20 seconds is far less than the minute the procedure holds on, so success shows the reply
    // came early; 21 comes back as 42.
    ASSERT_NE(SendMessageTimeoutA(hwnd, kReplyThenHold, 21, 0, SMTO_NORMAL, 20000, &result), 0)
        << GetLastError();
    EXPECT_EQ(result, 42u);
    EXPECT_TRUE(peer->running());
}

TEST_F(WindowProcesses, TargetDyingMidSendReleasesSender) {
    auto peer = startPeer("DieClass", "Die");
    HWND hwnd = FindWindowA("DieClass", "Die");
    ASSERT_NE(hwnd, nullptr);
    SetLastError(0);
    // The peer dies while handling the send, and the sender gets 0 with an invalid-handle error
    // instead of blocking.
    EXPECT_EQ(SendMessageA(hwnd, kDie, 1, 1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(peer->wait(10s), 3);
}

TEST_F(WindowProcesses, KilledProcessLeavesNoFindableWindow) {
    auto peer = startPeer("KillClass", "Kill");
    // A killed peer cannot remove its endpoint, so one stays until FindWindowA finds it stale and
    // deletes it.
    peer->signal(SIGKILL);
    ASSERT_EQ(peer->wait(10s), -SIGKILL);
    EXPECT_EQ(endpointCount(), 1u) << "a killed process cannot clean up";
    EXPECT_EQ(FindWindowA("KillClass", "Kill"), nullptr);
    EXPECT_EQ(endpointCount(), 0u) << "the stale endpoint is removed";
}

TEST_F(WindowProcesses, NormalExitRemovesEndpoint) {
    auto peer = startPeer("ExitClass", "Exit");
    HWND hwnd = FindWindowA("ExitClass", "Exit");
    ASSERT_NE(hwnd, nullptr);
    ASSERT_TRUE(PostMessageA(hwnd, kExit, 0, 0));
    EXPECT_EQ(peer->wait(10s), 0);
    EXPECT_EQ(endpointCount(), 0u);
}

// Only root can run a peer as another user.
TEST_F(WindowProcesses, PeersOfAnotherUserAreNotServed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    auto peer = startPeer("GuardedClass", "Guarded");
    // Open every door of the file system, so that only the endpoint's own check stands.
    namespace fs = std::filesystem;
    // Opens every directory and endpoint to all users, so a refusal can only come from the
    // endpoint's own user check.
    const auto open = fs::perms::all;
    for (const auto& path : {env.dir(), env.runtimeDir(), env.runtimeDir() + "/windows"})
        fs::permissions(path, open);
    for (const auto& entry : fs::directory_iterator(env.runtimeDir() + "/windows"))
        fs::permissions(entry.path(), open);
    std::string out;
    // The sender runs as uid 65534 and exits 2, the same code as sending to a window that no
    // longer exists.
    EXPECT_EQ(vsptest::runProgram({vsptest::testBinPath("window_peer"), "send", "GuardedClass",
                                   "Guarded", std::to_string(kAdd), "1", "2"},
                                  &out, nullptr, 20s, {"WINDOW_PEER_UID=65534"}),
              2)
        << out;
    // The same request from our own user is served.
    EXPECT_EQ(vsptest::runProgram({vsptest::testBinPath("window_peer"), "send", "GuardedClass",
                                   "Guarded", std::to_string(kAdd), "1", "2"},
                                  &out),
              0);
    EXPECT_EQ(out, "result 3 error 0\n");
}

// For kAdd, ReplyMessage releases the sender at once with wParam + lParam, e.g. 5 + 6 = 11; the -1
// returned afterwards is never seen. WM_USER + 50 ends the host's message loop.
LRESULT CALLBACK hostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kAdd) {
        // Released at once; the value the procedure returns afterwards is not seen.
        ReplyMessage(static_cast<LRESULT>(wParam) + lParam);
        return -1;
    }
    if (message == WM_USER + 50) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

TEST_F(WindowProcesses, AnotherProcessFindsOurWindowAndGetsTheReply) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = hostProc;
    wc.lpszClassName = "HostClass";
    // Static, so the class is registered once even when the test repeats in one process.
    static const ATOM atom = RegisterClassA(&wc);  // once, also when the test repeats
    ASSERT_NE(atom, 0);
    std::promise<HWND> made;
    // The window lives on its own thread, so the main thread can block in runProgram while the
    // loop dispatches the cross-process send.
    std::thread host([&] {
        HWND hwnd = CreateWindowExA(0, "HostClass", "Host Window", 0, 0, 0, 0, 0, nullptr, nullptr,
                                    nullptr, nullptr);
        // Without this, kAdd from another process would be refused, as in the filter test.
        ChangeWindowMessageFilterEx(hwnd, kAdd, MSGFLT_ALLOW, nullptr);
        made.set_value(hwnd);
        MSG msg;
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
        DestroyWindow(hwnd);
    });
    HWND hwnd = made.get_future().get();
    ASSERT_NE(hwnd, nullptr);
    std::string out;
    EXPECT_EQ(vsptest::runProgram({vsptest::testBinPath("window_peer"), "send", "HostClass",
                                   "Host Window", std::to_string(kAdd), "5", "6"},
                                  &out),
              0);
    EXPECT_EQ(out, "result 11 error 0\n");
    // Stops the host loop; after the join the window is destroyed, its endpoint is gone and a new
    // send from outside exits 2.
    PostMessageA(hwnd, WM_USER + 50, 0, 0);
    host.join();
    EXPECT_EQ(endpointCount(), 0u);
    EXPECT_EQ(vsptest::runProgram({vsptest::testBinPath("window_peer"), "send", "HostClass",
                                   "Host Window", std::to_string(kAdd), "5", "6"},
                                  &out),
              2);
}

}  // namespace
