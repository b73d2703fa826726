/*
 * Checks that the last-error value is kept per thread, so a new thread starts at ERROR_SUCCESS,
 * and that GetTickCount advances across a Sleep.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/kernel.h"

TEST(LastError, IsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD other = 1;
    std::thread([&] { other = GetLastError(); }).join();
    EXPECT_EQ(other, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(TickCount, AdvancesWithSleep) {
    const DWORD start = GetTickCount();
    Sleep(30);
    // DWORD subtraction is modular, so the elapsed count stays right even if the tick counter
    // wraps between the two reads.
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_GE(elapsed, 30u);
}
