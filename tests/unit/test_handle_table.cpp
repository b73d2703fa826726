// The handle table: a closed or stale handle fails with ERROR_INVALID_HANDLE and never reaches
// another object, values are never reused, and a close racing lookups on other threads frees the
// object exactly once, after the last of them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "../../platform/src/kernel_object.h"
#include "platform/kernel.h"

namespace {

using platform::HandleCall;
using platform::KernelObject;
using platform::lookupHandle;
using platform::ObjectRef;
using platform::registerHandle;

// An object that knows the handle it was registered under and counts what happens to it.
class Probe final : public KernelObject {
  public:
    static inline std::atomic<int> alive{0};
    static inline std::atomic<int> closes{0};

    Probe() { ++alive; }
    ~Probe() override {
        self = nullptr;
        --alive;
    }
    void onHandleClosed() override {
        ++closes;
        ++closedHere;
    }

    std::atomic<HANDLE> self{nullptr};
    std::atomic<int> closedHere{0};
};

// A new Probe behind a new handle; the handle holds the only reference.
HANDLE newProbe() {
    ObjectRef<Probe> probe(new Probe);
    HANDLE handle = registerHandle(probe.get());
    probe->self = handle;
    return handle;
}

HANDLE offset(HANDLE handle, std::intptr_t by) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<std::intptr_t>(handle) + by);
}

TEST(HandleTable, ValuesThatNameNoOpenHandleFailAsInvalid) {
    HANDLE open = newProbe();
    HANDLE closed = newProbe();
    ASSERT_TRUE(CloseHandle(closed));
    struct Case {
        const char* what;
        HANDLE handle;
    } cases[] = {
        {"null", nullptr},
        {"small integer", reinterpret_cast<HANDLE>(8)},
        {"not a multiple of four", offset(open, 1)},
        {"closed", closed},
        {"far beyond any handle given out", offset(open, std::intptr_t{1} << 60)},
        {"the token's pseudo-handle", reinterpret_cast<HANDLE>(-4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_FALSE(lookupHandle<Probe>(c.handle));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(SetEvent(c.handle));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    auto found = lookupHandle<Probe>(open);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->self.load(), open);
    EXPECT_TRUE(CloseHandle(open));
}

TEST(HandleTable, AClosedValueIsNeverGivenOutAgainNorReachesItsSuccessor) {
    // Each handle is closed before the next is made, so the table could hand the same place
    // out every time: the values must still all differ.
    std::set<HANDLE> seen;
    HANDLE previous = nullptr;
    for (int i = 0; i < 5000; ++i) {
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        ASSERT_TRUE(seen.insert(event).second) << "value given out twice at " << i;
        if (previous) {
            // The closed one fails, and the new event is not set through it.
            SetLastError(0);
            ASSERT_FALSE(SetEvent(previous));
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
            ASSERT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        }
        ASSERT_TRUE(CloseHandle(event));
        previous = event;
    }
}

TEST(HandleTable, CloseCancelsAtOnceButTheObjectLivesWhileALookupHoldsIt) {
    const int aliveBefore = Probe::alive;
    HANDLE handle = newProbe();
    {
        auto held = lookupHandle<Probe>(handle);
        ASSERT_TRUE(held);
        EXPECT_TRUE(CloseHandle(handle));
        EXPECT_EQ(held->closedHere.load(), 1);  // told at the close, not at the last release
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(handle));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(lookupHandle<Probe>(handle));
        EXPECT_EQ(held->closedHere.load(), 1);
        EXPECT_EQ(Probe::alive, aliveBefore + 1);
    }
    EXPECT_EQ(Probe::alive, aliveBefore);
}

TEST(HandleTable, ACallKeptOnAnotherThreadFailsOnceClosedAndFreesByThatThreadsEnd) {
    // A thread's calls keep the handles they went through: after another thread closes one,
    // the next call fails as invalid, and the object goes when the keeping thread lets go.
    const int aliveBefore = Probe::alive;
    HANDLE handle = newProbe();
    std::atomic<int> step{0};
    std::atomic<bool> foundBefore{false}, failedAfter{false}, freedByCall{false};
    std::thread caller([&] {
        foundBefore = static_cast<bool>(HandleCall<Probe>(handle));
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
        SetLastError(0);
        failedAfter = !HandleCall<Probe>(handle) &&
                      GetLastError() == static_cast<DWORD>(ERROR_INVALID_HANDLE);
        // Let go at that call: freed while this thread still runs.
        freedByCall = Probe::alive == aliveBefore;
    });
    while (step.load() != 1) std::this_thread::yield();
    EXPECT_TRUE(CloseHandle(handle));
    step = 2;
    caller.join();
    EXPECT_TRUE(foundBefore);
    EXPECT_TRUE(failedAfter);
    EXPECT_TRUE(freedByCall);
    EXPECT_EQ(Probe::alive, aliveBefore);

    // On the closing thread itself the object goes with the close.
    HANDLE own = newProbe();
    EXPECT_TRUE(HandleCall<Probe>(own));
    EXPECT_TRUE(CloseHandle(own));
    EXPECT_EQ(Probe::alive, aliveBefore);

    // A call that refused the object (not an event) does not keep it past the close, though
    // its thread still runs.
    HANDLE other = newProbe();
    std::thread refuser([&] {
        EXPECT_FALSE(SetEvent(other));
        step = 4;
        while (step.load() != 5) std::this_thread::yield();
    });
    while (step.load() != 4) std::this_thread::yield();
    EXPECT_TRUE(CloseHandle(other));
    EXPECT_EQ(Probe::alive, aliveBefore);
    step = 5;
    refuser.join();
}

TEST(HandleTable, CloseRacingLookupsFreesEachObjectOnceAfterItsLastLookup) {
    // One thread replaces the current handle with a new one and closes the old, over and over;
    // the others look up whatever handle they last saw. A lookup either fails as invalid or
    // returns the very object made for that handle, alive (the sanitizer builds see a use after
    // free); every object is told of its close once and freed once.
    constexpr int kReplacements = 20000;
    constexpr int kReaders = 3;
    const int aliveBefore = Probe::alive;
    const int closesBefore = Probe::closes;
    std::atomic<HANDLE> current{newProbe()};
    std::atomic<bool> done{false};
    std::atomic<long> found{0}, invalid{0}, wrong{0};
    std::vector<std::thread> readers;
    // Readers take a reference of their own (lookupHandle) or keep the handle on their thread
    // (HandleCall), the data path's way.
    const auto check = [&](HANDLE h, Probe* probe) {
        if (!probe) {
            if (GetLastError() == static_cast<DWORD>(ERROR_INVALID_HANDLE))
                ++invalid;
            else
                ++wrong;
            return;
        }
        if (probe->self.load() != h || probe->closedHere.load() > 1) ++wrong;
        ++found;
    };
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&, r] {
            while (!done.load()) {
                HANDLE h = current.load();
                if (r % 2) {
                    check(h, lookupHandle<Probe>(h).get());
                } else {
                    HandleCall<Probe> call(h);
                    check(h, call.get());
                }
            }
        });
    for (int i = 0; i < kReplacements; ++i) {
        HANDLE old = current.exchange(newProbe());
        ASSERT_TRUE(CloseHandle(old));
    }
    done = true;
    for (auto& t : readers) t.join();
    ASSERT_TRUE(CloseHandle(current.load()));

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(found.load(), 0);
    EXPECT_EQ(Probe::closes - closesBefore, kReplacements + 1);
    EXPECT_EQ(Probe::alive, aliveBefore);
}

}  // namespace
