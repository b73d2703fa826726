// Kernel objects behave as the system's threads rely on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../../platform/src/deferred_flush.h"
#include "platform/kernel.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

// Owns a handle for the test's scope.
struct Handle {
    // Closed on scope exit unless h has been set to null by a test that closed it itself.
    HANDLE h;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle() {
        if (h) CloseHandle(h);
    }
    // Lets a Handle be passed straight to calls that take a HANDLE.
    operator HANDLE() const { return h; }
};

// Starts `count` threads that each wait once on `event` (up to 2 s) and count their wakes.
struct Waiters {
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    // Each thread waits just once, for at most 2000 ms, and counts only a WAIT_OBJECT_0 result, so
    // a timed-out waiter leaves woken unchanged.
    Waiters(HANDLE event, int count) {
        for (int i = 0; i < count; ++i)
            threads.emplace_back([this, event] {
                if (WaitForSingleObject(event, 2000) == WAIT_OBJECT_0) ++woken;
            });
    }
    // Must be called before the Waiters are destroyed, since destroying a joinable std::thread
    // ends the program.
    void join() {
        for (auto& t : threads) t.join();
    }
};

TEST(Events, AutoResetWakesExactlyOneWaiterPerSet) {
    Handle event(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    Waiters waiters(event, 4);
    Sleep(50);  // let the waiters block; a late waiter only makes the set count, not the wake
    ASSERT_TRUE(SetEvent(event));
    // waitUntil polls for up to a second; the extra 50 ms sleep after it gives a second, wrongful
    // wake time to appear.
    ASSERT_TRUE(vsptest::waitUntil([&] { return waiters.woken == 1; }, 1s));
    Sleep(50);
    EXPECT_EQ(waiters.woken, 1);
    SetEvent(event);
    // The two sets wake either one or two more waiters, depending on whether a waiter consumed the
    // first set before the second came, so the total is 2 or 3; waiters left over time out after 2
    // s, so join returns.
    SetEvent(event);  // a second set before anyone consumed the first is not counted twice
    waiters.join();
    EXPECT_LE(waiters.woken, 3);
    EXPECT_GE(waiters.woken, 2);
    // Every set that counted was consumed by the waiter it woke.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "auto-reset event stayed set";
}

// One set releases all four waiters; the event then stays signalled until ResetEvent clears it.
TEST(Events, ManualResetWakesAllAndStaysSignalled) {
    Handle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    Waiters waiters(event, 4);
    Sleep(20);
    SetEvent(event);
    waiters.join();
    EXPECT_EQ(waiters.woken, 4);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    ResetEvent(event);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST(Waits, WaitAllConsumesNothingUntilEveryObjectIsSignalled) {
    Handle a(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    Handle b(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    HANDLE both[] = {a, b};
    const DWORD start = GetTickCount();
    // b is never set, so the wait runs its full 100 ms (90 allows for tick granularity) and must
    // leave a's signal in place.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 100), WAIT_TIMEOUT);
    EXPECT_GE(GetTickCount() - start, 90u);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0) << "wait-all consumed a partial set";

    // a is still signalled here; setting it again keeps it set, and only b arrives late from the
    // setter thread.
    SetEvent(a);
    std::thread setter([&] {
        Sleep(30);
        SetEvent(b);
    });
    // Once both are signalled the wait-all consumes both auto-reset events together, so neither
    // stays set afterwards.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 2000), WAIT_OBJECT_0);
    setter.join();
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
}

TEST(Waits, WaitAnyReportsTheLowestSignalledIndex) {
    Handle a(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    Handle b(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    Handle c(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    HANDLE all[] = {a, b, c};
    // b and c are both set, and the lowest index, 1, is returned.
    EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_OBJECT_0 + 1);
}

TEST(Waits, BadArgumentsFail) {
    HANDLE bogus = reinterpret_cast<HANDLE>(0x7777);
    EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // A count of zero is a bad parameter, not a bad handle.
    EXPECT_EQ(WaitForMultipleObjects(0, nullptr, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    EXPECT_TRUE(CloseHandle(event));
    // A second close of the same value fails as invalid, and so does a wait on it afterwards.
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
}

TEST(Handles, EachCallTakesOnlyItsKindOfObject) {
    // An event, a mutex and a thread are all waitable; only an event can be set or reset, only
    // a mutex released. A handle of another kind fails as an invalid handle.
    Handle event(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    Handle mutex(CreateMutexA(nullptr, FALSE, nullptr));
    // The thread's routine returns at once, so its handle soon becomes signalled.
    Handle thread(CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr));
    ASSERT_TRUE(event && mutex && thread);
    struct Case {
        const char* what;
        HANDLE handle;
        bool event, mutex;  // SetEvent / ReleaseMutex accept it
    } cases[] = {
        {"event", event, true, false},
        {"mutex", mutex, false, true},
        {"thread", thread, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Event: manual and set, so it returns at once; thread: once its routine returns; mutex:
        // this thread takes one level of ownership, which the ReleaseMutex below gives back.
        EXPECT_EQ(WaitForSingleObject(c.handle, 2000), WAIT_OBJECT_0);  // the mutex is now ours
        SetLastError(0);
        EXPECT_EQ(SetEvent(c.handle) != FALSE, c.event);
        if (!c.event) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        }
        SetLastError(0);
        EXPECT_EQ(ResetEvent(c.handle) != FALSE, c.event);
        if (!c.event) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        }
        SetLastError(0);
        EXPECT_EQ(ReleaseMutex(c.handle) != FALSE, c.mutex);
        if (!c.mutex) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        }
    }
    // The event was reset above: a set after that counts again.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
}

TEST(Waits, ClosingAHandleDoesNotFreeTheObjectUnderAWaiter) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // A second handle to the same event, so that the object can be reached after the first handle
    // is closed.
    HANDLE second = DuplicateObjectHandle(event);
    // 0xDEAD stays only if the waiter never stored a result.
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = WaitForSingleObject(event, 2000); });
    Sleep(20);
    // Closing the handle the waiter is blocked on must not end the wait or free the event; the set
    // through the second handle must still wake it.
    CloseHandle(event);
    SetEvent(second);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    CloseHandle(second);
}

TEST(Mutexes, RecursiveOwnershipAndReleaseByOwnerOnly) {
    // Created owned and then waited on again by its owner, so this thread holds two levels.
    Handle mutex(CreateMutexA(nullptr, TRUE, nullptr));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // owner re-enters
    DWORD otherWait = 0;
    BOOL otherRelease = TRUE;
    DWORD otherError = 0;
    // Another thread can neither take the mutex within 30 ms nor release it.
    std::thread([&] {
        otherWait = WaitForSingleObject(mutex, 30);
        otherRelease = ReleaseMutex(mutex);
        otherError = GetLastError();
    }).join();
    EXPECT_EQ(otherWait, WAIT_TIMEOUT);
    EXPECT_FALSE(otherRelease);
    EXPECT_EQ(otherError, static_cast<DWORD>(ERROR_NOT_OWNER));

    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));  // both levels released
    // No level is left, so a third release fails.
    EXPECT_FALSE(ReleaseMutex(mutex));
    // This thread takes the mutex and ends without releasing it.
    std::thread([&] { otherWait = WaitForSingleObject(mutex, 0); }).join();
    EXPECT_EQ(otherWait, WAIT_OBJECT_0);
    // The next wait still takes ownership, but reports the mutex as abandoned; the release below
    // then frees it.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED_0)
        << "taken from a thread that ended holding it";
    EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST(Threads, HandleIsSignalledWithTheExitCodeWhenTheRoutineReturns) {
    HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    auto routine = [](LPVOID param) -> DWORD {
        WaitForSingleObject(static_cast<HANDLE>(param), INFINITE);
        return 42;
    };
    DWORD id = 0;
    Handle thread(CreateThread(nullptr, 4096, routine, gate, 0, &id));
    ASSERT_NE(thread.h, nullptr);
    EXPECT_NE(id, 0u);
    DWORD code = 0;
    // While the routine is blocked on the gate the exit code reads STILL_ACTIVE and the handle
    // stays unsignalled.
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
    SetEvent(gate);
    EXPECT_EQ(WaitForSingleObject(thread, 2000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(gate);
}

TEST(Threads, WaitAllOverThreadsWithTimeOutReturnsWhileOneStillRuns) {
    HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    auto quick = [](LPVOID) -> DWORD { return 0; };
    auto slow = [](LPVOID param) -> DWORD {
        WaitForSingleObject(static_cast<HANDLE>(param), INFINITE);
        return 0;
    };
    HANDLE threads[] = {CreateThread(nullptr, 0, quick, nullptr, 0, nullptr),
                        CreateThread(nullptr, 0, slow, gate, 0, nullptr)};
    // The quick thread has already returned, but the wait-all still times out while the slow one
    // is blocked on the gate.
    EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, 100), WAIT_TIMEOUT);
    SetEvent(gate);
    EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, 2000), WAIT_OBJECT_0);
    for (HANDLE t : threads) CloseHandle(t);
    CloseHandle(gate);
}

TEST(NamedMutex, SecondCreateInTheSameProcessReportsAlreadyExists) {
    vsptest::TempEnv env;
    // Created with a fresh environment; the first create reports ERROR_SUCCESS and the second, in
    // the same process, ERROR_ALREADY_EXISTS.
    Handle first(CreateMutexA(nullptr, TRUE, "UnitMutex"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    Handle second(CreateMutexA(nullptr, TRUE, "UnitMutex"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
}

TEST(NamedMutex, IsMachineWideAndFreedWhenItsHolderDies) {
    vsptest::TempEnv env;
    const std::string probe = vsptest::testBinPath("named_mutex_probe");
    std::string out;
    // The probe prints "new" or "exists" depending on whether the name was already there; with
    // "hold" it keeps running while it has the mutex.
    ASSERT_EQ(vsptest::runProgram({probe, "ProbeMutex"}, &out), 0);
    EXPECT_EQ(out, "new\n");

    vsptest::ChildProcess holder({probe, "ProbeMutex", "hold"});
    ASSERT_TRUE(vsptest::waitUntil([&] { return holder.out() == "new\n"; }, 5s));
    ASSERT_EQ(vsptest::runProgram({probe, "ProbeMutex"}, &out), 0);
    EXPECT_EQ(out, "exists\n");
    Handle mine(CreateMutexA(nullptr, TRUE, "ProbeMutex"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    // Killing the holder must free the name; this test's own handle is closed as well, since while
    // any handle stays open the mutex still exists.
    holder.signal(9);
    holder.wait(5s);
    CloseHandle(mine.h);
    // Set to null so the Handle destructor does not close it a second time.
    mine.h = nullptr;
    ASSERT_EQ(vsptest::runProgram({probe, "ProbeMutex"}, &out), 0);
    EXPECT_EQ(out, "new\n");
}

// A thread's deferred flush runs before the thread blocks, once, and in the order owners came.
TEST(DeferredFlush, RunsBeforeABlockingCallAndBeforeAnotherOwnersFlush) {
    // Static, because a lambda with no captures can reach only variables of static storage.
    static std::vector<int> ran;
    ran.clear();
    const auto record = [](void* owner) { ran.push_back(*static_cast<int*>(owner)); };
    int first = 1, second = 2;
    Handle event(CreateEventA(nullptr, TRUE, TRUE, nullptr));

    platform::deferFlush(record, &first);
    // Only one flush is held per owner, so deferring the same owner twice still runs it once.
    platform::deferFlush(record, &first);  // the same owner again: still one flush
    // A zero-time wait counts as a poll, not a block, so the held flush does not run.
    EXPECT_EQ(WaitForSingleObject(event.h, 0), WAIT_OBJECT_0);  // a poll does not block
    EXPECT_TRUE(ran.empty());
    // Only one flush is held per thread: deferring a new owner first runs the one already held.
    platform::deferFlush(record, &second);  // another owner: the first one's goes first
    EXPECT_EQ(ran, std::vector<int>{1});
    // A wait with a timeout counts as blocking, even when the event is already set and it returns
    // at once.
    EXPECT_EQ(WaitForSingleObject(event.h, 10), WAIT_OBJECT_0);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    Sleep(0);
    // A flush is dropped once it has run.
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));  // run once only

    platform::deferFlush(record, &first);
    // Cancelling works only for the owner that is held; any other owner leaves it in place.
    platform::cancelDeferredFlush(&second);  // not the one held: kept
    platform::cancelDeferredFlush(&first);
    Sleep(0);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));

    // Held per thread: another thread's block does not run this thread's flush.
    platform::deferFlush(record, &second);
    // Flushes are held per thread, so another thread blocking leaves this one's flush alone until
    // this thread sleeps.
    std::thread([] { Sleep(1); }).join();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    Sleep(1);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 2}));
}

}  // namespace
