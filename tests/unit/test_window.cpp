// Windows and messages within one process: creation, sends between threads, posting order,
// quitting, timers and what happens to handles of windows that are gone.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/window.h"

namespace {

// testProc answers this before it looks up a behaviour, so it works on every window of the test
// class, whatever behaviour it was given; tests use it as a round trip to show the owner thread is
// still serving sends.
constexpr UINT kPing = WM_USER + 1;  // answers wParam + 1
// PostQuitMessage posts to the queue of the thread that calls it, so the quit has to be asked for
// through the window to end the owner thread's loop.
constexpr UINT kQuit = WM_USER + 2;  // PostQuitMessage(wParam) on the owner thread

using Behaviour = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// Guards behaviours, because owner threads in several tests run testProc at the same time as the
// main thread.
std::mutex behavioursMu;
// Entries are never erased, so a handle value that comes back for a new window just has its entry
// overwritten at WM_CREATE.
std::map<HWND, Behaviour> behaviours;
// Carries the behaviour from makeWindow into WM_CREATE; this works because WM_CREATE runs on the
// creating thread inside CreateWindowExA. thread_local keeps two threads that create windows at
// once from seeing each other's behaviour.
thread_local const Behaviour* creating = nullptr;

LRESULT CALLBACK testProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        std::lock_guard lock(behavioursMu);
        // The behaviour is copied, so the caller's object only has to live until CreateWindowExA
        // returns.
        behaviours[hwnd] = creating ? *creating : Behaviour();
        return 0;
    }
    if (message == kPing) return static_cast<LRESULT>(wParam + 1);
    if (message == kQuit) {
        PostQuitMessage(static_cast<int>(wParam));
        return 0;
    }
    // The behaviour is copied under the lock and called outside it, so a behaviour that sends
    // messages or creates windows can re-enter testProc without deadlocking on the non-recursive
    // mutex. operator[] adds an empty entry for a handle it has not seen, which then falls through
    // to DefWindowProcA.
    Behaviour behaviour;
    {
        std::lock_guard lock(behavioursMu);
        behaviour = behaviours[hwnd];
    }
    if (behaviour) return behaviour(hwnd, message, wParam, lParam);
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

const char* testClass() {
    // The static is initialised once even when several threads call at the same time; a failed
    // registration is then reported by every test that calls this function.
    static const bool registered = [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = testProc;
        wc.lpszClassName = "WindowTest";
        return RegisterClassA(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
    return "WindowTest";
}

// An empty behaviour leaves every message other than the test messages to DefWindowProcA.
HWND makeWindow(const Behaviour& behaviour = {}, const char* title = "") {
    creating = &behaviour;
    HWND hwnd =
        CreateWindowExA(0, testClass(), title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    // Cleared at once so that a later window created on this thread without makeWindow does not
    // pick up a reference to a behaviour that no longer exists.
    creating = nullptr;
    return hwnd;
}

// A thread that owns one window and runs a message loop until told to quit.
class WindowThread {
  public:
    // The constructor blocks until the owner thread has created its window, so hwnd() is valid as
    // soon as construction ends. The lambda captures made by reference, which holds only because
    // ready.get() waits for set_value before the constructor returns; the behaviour is copied into
    // the lambda.
    explicit WindowThread(Behaviour behaviour = {}) {
        std::promise<HWND> made;
        auto ready = made.get_future();
        thread_ = std::thread([&made, behaviour] {
            made.set_value(makeWindow(behaviour));
            MSG msg;
            while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
        });
        hwnd_ = ready.get();
    }
    ~WindowThread() { stop(); }
    // The joinable check turns a second call, such as the destructor after an explicit stop, into
    // a no-op. kQuit travels through the window so that PostQuitMessage runs on the owner thread.
    void stop() {
        if (!thread_.joinable()) return;
        PostMessageA(hwnd_, kQuit, 0, 0);
        thread_.join();
    }
    HWND hwnd() const { return hwnd_; }

  private:
    std::thread thread_;
    HWND hwnd_ = nullptr;
};

// Runs a message loop on the calling thread until WM_QUIT, collecting every message.
std::vector<MSG> pumpUntilQuit(int* exitCode = nullptr) {
    // Each message is recorded before it is dispatched, so thread messages with a null hwnd are
    // kept too. WM_QUIT ends the loop and is not added.
    std::vector<MSG> seen;
    MSG msg;
    BOOL got;
    while ((got = GetMessageA(&msg, nullptr, 0, 0)) > 0) {
        seen.push_back(msg);
        DispatchMessageA(&msg);
    }
    // FALSE means the loop ended on WM_QUIT, whereas -1 would mean GetMessageA failed.
    EXPECT_EQ(got, FALSE);
    EXPECT_EQ(msg.message, WM_QUIT);
    // PostQuitMessage's exit code arrives as WM_QUIT's wParam.
    if (exitCode) *exitCode = static_cast<int>(msg.wParam);
    return seen;
}

// captureProc fills this with a plain copy of the structure, so its pointers such as lpszName
// still point at the caller's strings.
CREATESTRUCTA capturedCreate{};
DWORD capturedThread = 0;

// Refuses the window when no creation parameter is given.
LRESULT CALLBACK captureProc(HWND, UINT message, WPARAM, LPARAM lParam) {
    // Every other message is answered with 0 and never reaches DefWindowProcA.
    if (message != WM_CREATE) return 0;
    capturedCreate = *reinterpret_cast<CREATESTRUCTA*>(lParam);
    capturedThread = GetCurrentThreadId();
    return capturedCreate.lpCreateParams == nullptr ? -1 : 0;
}

TEST(WindowClass, RegistrationAndCreation) {
    // Called first so that the class exists even when this test runs on its own.
    testClass();
    WNDCLASSA again{};
    again.lpfnWndProc = testProc;
    again.lpszClassName = "WINDOWTEST";  // class names ignore case
    // Registering the same name again, in different case, has to fail.
    EXPECT_EQ(RegisterClassA(&again), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

    EXPECT_EQ(
        CreateWindowExA(0, "NoSuchClass", "x", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr),
        nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
}

TEST(WindowCreate, CreateRunsOnCreatingThreadWithParameters) {
    int param = 0;
    // Only its address is used, as an HINSTANCE value that the test can recognise when it comes
    // back in CREATESTRUCTA.
    static int token;
    // WM_CREATE goes to the procedure before CreateWindowExA returns, on the same thread.
    WNDCLASSA wc{};
    wc.lpfnWndProc = captureProc;
    wc.lpszClassName = "CaptureCreate";
    ASSERT_NE(RegisterClassA(&wc), 0);
    HINSTANCE instance = reinterpret_cast<HINSTANCE>(&token);
    // The lower-case class name still finds "CaptureCreate".
    HWND hwnd = CreateWindowExA(0, "capturecreate", "Title", WS_OVERLAPPEDWINDOW, 1, 2, 3, 4,
                                nullptr, nullptr, instance, &param);
    ASSERT_NE(hwnd, nullptr);
    const CREATESTRUCTA* seen = &capturedCreate;
    // The same thread id shows that WM_CREATE was not sent through another thread.
    EXPECT_EQ(capturedThread, GetCurrentThreadId());
    EXPECT_EQ(seen->hInstance, instance);
    EXPECT_EQ(seen->lpCreateParams, &param);
    EXPECT_STREQ(seen->lpszName, "Title");
    // x and cy are checked against the 1 and 4 that were passed, so position and size are handed
    // over as given.
    EXPECT_EQ(seen->x, 1);
    EXPECT_EQ(seen->cy, 4);
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_TRUE(DestroyWindow(hwnd));

    // A procedure that answers -1 to WM_CREATE refuses the window.
    EXPECT_EQ(CreateWindowExA(0, "CaptureCreate", "T", 0, 0, 0, 0, 0, nullptr, nullptr, instance,
                              nullptr),
              nullptr);
}

TEST(WindowFind, ByClassAndTitleIgnoringCase) {
    HWND hwnd = makeWindow({}, "Find Me");
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(FindWindowA("windowtest", "FIND ME"), hwnd);
    // A null class matches a window of any class.
    EXPECT_EQ(FindWindowA(nullptr, "find me"), hwnd);
    EXPECT_EQ(FindWindowA("WindowTest", "Someone else"), nullptr);
    DestroyWindow(hwnd);
    EXPECT_EQ(FindWindowA("WindowTest", "Find Me"), nullptr);
}

TEST(WindowSend, OnOwnerThreadCallsProcedureDirectly) {
    std::vector<BOOL> inSend;
    // The procedure runs directly on the owner thread here, so InSendMessage is FALSE, and
    // ReplyMessage returns FALSE because no other thread is waiting. The procedure's own result,
    // 77, is what SendMessageA returns.
    HWND hwnd = makeWindow([&](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
        if (message != WM_USER + 10) return 0;
        inSend.push_back(InSendMessage());
        inSend.push_back(ReplyMessage(5));  // nobody waits: nothing to release
        return 77;
    });
    EXPECT_EQ(SendMessageA(hwnd, WM_USER + 10, 0, 0), 77);
    EXPECT_EQ(inSend, (std::vector<BOOL>{FALSE, FALSE}));
    DestroyWindow(hwnd);
}

TEST(WindowSend, ReplyMessageReleasesSenderBeforeProcedureReturns) {
    std::promise<void> release;
    // The behaviour is stored in a std::function, which must be copyable, so the future is made
    // shared and captured by copy.
    auto released = release.get_future().share();
    std::atomic<bool> returned{false};
    std::atomic<BOOL> inSend{FALSE};
    WindowThread owner([&, released](HWND, UINT message, WPARAM wParam, LPARAM) -> LRESULT {
        if (message != WM_USER + 10) return 0;
        inSend = InSendMessage();
        ReplyMessage(static_cast<LRESULT>(wParam * 2));
        released.wait();  // still inside the procedure when the sender gets its answer
        returned = true;
        return 1;
    });
    // ReplyMessage answers 21 * 2 = 42 while the procedure is still blocked on released, so the
    // sender gets its result early.
    EXPECT_EQ(SendMessageA(owner.hwnd(), WM_USER + 10, 21, 0), 42);
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(inSend.load());
    release.set_value();
    // The owner thread handles one message at a time, so this ping is answered only after the
    // earlier procedure has returned; that is why returned is true at the next check.
    EXPECT_EQ(SendMessageA(owner.hwnd(), kPing, 1, 0), 2);
    EXPECT_TRUE(returned.load());
}

TEST(WindowSend, ThreadsSendingToEachOtherAtOnceDoNotDeadlock) {
    // Neither thread runs a message loop: each is blocked in its own send and must still
    // serve the other's.
    std::latch windowsMade(2);
    // The first latch makes sure both windows exist before either side reads windows[1 - me]; the
    // second starts both sends together.
    std::latch sendTogether(2);
    HWND windows[2] = {};
    LRESULT results[2] = {};
    // An entry stays 0 unless its send fails.
    DWORD errors[2] = {};
    auto side = [&](int me) {
        windows[me] = makeWindow();
        windowsMade.arrive_and_wait();
        sendTogether.arrive_and_wait();
        DWORD_PTR result = 0;
        // Side 0 sends 100 to window 1 and gets 101; side 1 sends 101 to window 0 and gets 102.
        // The 10-second limit turns a deadlock into a failure rather than a hang.
        if (SendMessageTimeoutA(windows[1 - me], kPing, 100 + me, 0, SMTO_NORMAL, 10000, &result) ==
            0)
            errors[me] = GetLastError();
        results[me] = static_cast<LRESULT>(result);
        // Serve the other side's send, in case it is still on its way.
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    };
    std::thread a(side, 0);
    std::thread b(side, 1);
    a.join();
    b.join();
    EXPECT_EQ(errors[0], 0u);
    EXPECT_EQ(errors[1], 0u);
    EXPECT_EQ(results[0], 101);
    EXPECT_EQ(results[1], 102);
}

TEST(WindowSend, TimeoutWhenOwnerDoesNotPump) {
    std::promise<HWND> made;
    std::promise<void> finish;
    std::thread owner([&] {
        made.set_value(makeWindow());
        finish.get_future().wait();  // owns the window but never looks at its queue
    });
    HWND hwnd = made.get_future().get();
    DWORD_PTR result = 123;
    // The 50 ms runs out because the owner never enters a message function.
    EXPECT_EQ(SendMessageTimeoutA(hwnd, kPing, 1, 0, SMTO_NORMAL, 50, &result), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    // On a timeout the result is not written, so the value set before the call is still there.
    EXPECT_EQ(result, 123u);
    finish.set_value();
    owner.join();
}

TEST(WindowSend, SenderReleasedWhenOwnerThreadEnds) {
    std::promise<HWND> made;
    std::promise<void> finish;
    std::thread owner([&] {
        made.set_value(makeWindow());
        finish.get_future().wait();
    });
    HWND hwnd = made.get_future().get();
    LRESULT result = -1;
    DWORD error = 0;
    std::thread sender([&] {
        result = SendMessageA(hwnd, kPing, 1, 0);
        error = GetLastError();
    });
    // The owner ends without ever reading its queue; the waiting sender must come back. (Had
    // the send not been queued yet, it finds the window gone: the same answer.)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finish.set_value();
    owner.join();
    sender.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    // The window goes away together with the thread that owned it.
    EXPECT_FALSE(IsWindow(hwnd));
}

TEST(WindowHandles, GoneWindowsFailCleanly) {
    std::vector<UINT> destroyed;
    HWND hwnd = makeWindow([&](HWND self, UINT message, WPARAM, LPARAM) -> LRESULT {
        if (message == WM_DESTROY) {
            destroyed.push_back(message);
            // DestroyWindow called from inside WM_DESTROY returns TRUE, and destroyed.size() later
            // shows that it sent no second WM_DESTROY.
            EXPECT_TRUE(DestroyWindow(self));  // again from inside: no second WM_DESTROY
        }
        return 0;
    });
    // This message is still queued when the window is destroyed, and the PeekMessageA check below
    // shows that it is dropped.
    ASSERT_TRUE(PostMessageA(hwnd, WM_USER + 20, 0, 0));

    DWORD otherError = 0;
    std::thread([&] {
        DestroyWindow(hwnd);
        otherError = GetLastError();
    }).join();
    // Only the owner thread may destroy the window; this attempt, from another thread, leaves the
    // window in place.
    EXPECT_EQ(otherError, static_cast<DWORD>(ERROR_ACCESS_DENIED));

    EXPECT_TRUE(DestroyWindow(hwnd));
    EXPECT_EQ(destroyed.size(), 1u);
    MSG msg;
    EXPECT_FALSE(PeekMessageA(&msg, hwnd, 0, 0, PM_REMOVE) && msg.hwnd == hwnd)
        << "messages posted to a destroyed window are dropped";

    struct Case {
        const char* what;
        HWND hwnd;
    } cases[] = {
        {"destroyed", hwnd}, {"never made", reinterpret_cast<HWND>(0x5)}, {"null", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(IsWindow(c.hwnd));
        // Cleared first because 0 is also a valid result of SendMessageA, so only the error code
        // shows that it failed.
        SetLastError(0);
        EXPECT_EQ(SendMessageA(c.hwnd, kPing, 1, 0), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
        // With a null handle, PostMessageA posts a thread message to the calling thread rather
        // than failing, so the null case skips this check.
        if (c.hwnd) {
            EXPECT_FALSE(PostMessageA(c.hwnd, kPing, 1, 0));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
        }
        EXPECT_FALSE(DestroyWindow(c.hwnd));
        // A null hwnd in SetTimer creates a thread timer, so the null case uses another handle
        // that was never made.
        EXPECT_EQ(SetTimer(c.hwnd ? c.hwnd : reinterpret_cast<HWND>(0x7), 1, 10, nullptr), 0u);
    }
}

TEST(WindowPost, OrderIsKeptAcrossSendersAndQuitComesLast) {
    HWND hwnd = makeWindow();
    // Posted from this thread and from another, all before the loop starts: each sender's
    // messages keep their order, and WM_QUIT waits until the queue is empty.
    for (WPARAM i = 0; i < 50; ++i) ASSERT_TRUE(PostMessageA(hwnd, WM_USER + 30, i, 0));
    // Joined before the next post, so messages 50 to 99 are queued after 0 to 49.
    std::thread([&] {
        for (WPARAM i = 50; i < 100; ++i) ASSERT_TRUE(PostMessageA(hwnd, WM_USER + 30, i, 0));
    }).join();
    // A thread message has no window, so the loop sees it with a null hwnd at position 100.
    ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_USER + 31, 100, 0));
    PostQuitMessage(9);
    ASSERT_TRUE(PostMessageA(hwnd, WM_USER + 30, 101, 0));  // after the quit: still first

    int exitCode = -1;
    const auto seen = pumpUntilQuit(&exitCode);
    EXPECT_EQ(exitCode, 9);
    // 50 + 50 + 1 + 1 = 102 messages, not counting WM_QUIT. Since each wParam equals its position,
    // the check proves the whole order.
    ASSERT_EQ(seen.size(), 102u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].wParam, i);
        EXPECT_EQ(seen[i].hwnd, i == 100 ? nullptr : hwnd);
    }
    DestroyWindow(hwnd);
}

TEST(WindowPost, PeekFiltersAndNoRemove) {
    HWND hwnd = makeWindow();
    PostMessageA(hwnd, WM_USER + 40, 1, 0);
    PostMessageA(hwnd, WM_USER + 41, 2, 0);
    PostThreadMessageA(GetCurrentThreadId(), WM_USER + 42, 3, 0);
    MSG msg;
    // A range filter reaches past an earlier message; PM_NOREMOVE leaves it queued.
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_USER + 41, WM_USER + 41, PM_NOREMOVE));
    EXPECT_EQ(msg.wParam, 2u);
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_USER + 41, WM_USER + 41, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 2u);
    ASSERT_TRUE(PeekMessageA(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 3u) << "(HWND)-1 takes only thread messages";
    ASSERT_TRUE(PeekMessageA(&msg, hwnd, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 1u);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    // A handle that names no window makes GetMessageA return -1 at once rather than wait.
    EXPECT_EQ(GetMessageA(&msg, reinterpret_cast<HWND>(0x9), 0, 0), -1);
    DestroyWindow(hwnd);
}

TEST(WindowPost, ThreadWithoutQueueCannotBePosted) {
    std::promise<DWORD> id;
    std::promise<void> finish;
    std::thread bare([&] {
        // This thread never calls a message function, so it never gets a message queue.
        id.set_value(GetCurrentThreadId());  // never calls a message function
        finish.get_future().wait();
    });
    EXPECT_FALSE(PostThreadMessageA(id.get_future().get(), WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    finish.set_value();
    bare.join();
}

TEST(WindowTimer, TicksUntilKilled) {
    HWND hwnd = makeWindow();
    // For a window timer, SetTimer returns the id it was given.
    ASSERT_EQ(SetTimer(hwnd, 1, 10, nullptr), 1u);
    ASSERT_EQ(SetTimer(hwnd, 2, 10, nullptr), 2u);
    int ticks1 = 0;
    int ticks2 = 0;
    MSG msg;
    // Only timer 1's count ends the loop; ticks2 is counted so that a tick of timer 2 still counts
    // as a message.
    while (ticks1 < 3 && GetMessageA(&msg, nullptr, 0, 0) > 0) {
        ASSERT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
        EXPECT_EQ(msg.hwnd, hwnd);
        (msg.wParam == 1 ? ticks1 : ticks2)++;
    }
    EXPECT_TRUE(KillTimer(hwnd, 1));
    // A second kill of the same timer fails.
    EXPECT_FALSE(KillTimer(hwnd, 1));
    // Timer 2 keeps ticking and serves as the clock: timer 1 must not come back.
    for (int i = 0; i < 5; ++i) {
        ASSERT_GT(GetMessageA(&msg, nullptr, 0, 0), 0);
        EXPECT_EQ(msg.wParam, 2u);
    }
    EXPECT_TRUE(KillTimer(hwnd, 2));
    // After both timers are killed, no WM_TIMER is left waiting, even though the loop above may
    // have stopped between ticks.
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(hwnd);
}

TEST(WindowTimer, ThreadTimerWithProcedureAndDestroyStopsWindowTimers) {
    // Static because Tick::proc is a plain function pointer and cannot capture anything.
    static std::atomic<int> calls{0};
    struct Tick {
        static void CALLBACK proc(HWND hwnd, UINT message, UINT_PTR, DWORD) {
            EXPECT_EQ(hwnd, nullptr);
            EXPECT_EQ(message, static_cast<UINT>(WM_TIMER));
            ++calls;
        }
    };
    // Id 0 with a null window asks for a thread timer, and SetTimer picks a nonzero id for it.
    const UINT_PTR id = SetTimer(nullptr, 0, 10, Tick::proc);
    ASSERT_NE(id, 0u);
    HWND hwnd = makeWindow();
    ASSERT_NE(SetTimer(hwnd, 7, 10, nullptr), 0u);
    DestroyWindow(hwnd);
    MSG msg;
    // Tick::proc runs only through DispatchMessageA, so the loop has to dispatch for calls to
    // grow; the loop ends after three calls.
    while (calls < 3 && GetMessageA(&msg, nullptr, 0, 0) > 0) {
        EXPECT_NE(msg.hwnd, hwnd) << "a destroyed window's timer went on";
        DispatchMessageA(&msg);
    }
    EXPECT_TRUE(KillTimer(nullptr, id));
}

}  // namespace
