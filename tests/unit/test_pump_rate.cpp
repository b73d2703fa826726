// Pacing of the sending direction: the byte limit and rate a baud sets, and the pause owed as
// bytes are counted into 1000 ms windows.
#include <gtest/gtest.h>

#include "engine/pumps.h"

namespace {

TEST(PumpRate, BaudSetsLimitAndRateAndABaudBelowTenTurnsPacingOff) {
    struct Case {
        DWORD baud;
        DWORD limit;
        float rate;
    };
    const Case cases[] = {
        {9600, 960, 0.96f},
        {115200, 11520, 11.52f},
        {10, 1, 0.001f},
        // Below 10 the limit would be 0 and the pause a division by zero: not paced.
        {9, RATE_UNPACED.byteLimit, RATE_UNPACED.rate},
        {0, RATE_UNPACED.byteLimit, RATE_UNPACED.rate},
    };
    for (const Case& c : cases) {
        SetRateLimit(c.baud);
        const RateLimit limit = GetRateLimit();
        EXPECT_EQ(limit.byteLimit, c.limit) << c.baud;
        EXPECT_FLOAT_EQ(limit.rate, c.rate) << c.baud;
    }
}

TEST(PumpRate, PauseIsTheExcessOverTheLimitAtTheRate) {
    SetRateLimit(9600);
    const RateLimit limit = GetRateLimit();
    struct Step {
        DWORD now;
        DWORD count;
        bool reached;
        DWORD pauseMs;
        DWORD txAfter;
    };
    // One window starting at tick 1000.
    const Step steps[] = {
        {1000, 500, false, 0, 500},
        {1400, 400, false, 0, 900},
        {1500, 124, true, 66, 1024},  // (1024 - 960) / 0.96 = 66.7, truncated
        // More than 1000 ms after the window's start, the count starts afresh.
        {2501, 900, false, 0, 900},
        {2600, 60, true, 0, 960},  // exactly the limit: a pause of 0, and a new window
    };
    DWORD txCount = 0, windowStart = 1000;
    for (const Step& s : steps) {
        DWORD pauseMs = 12345;
        EXPECT_EQ(RateCount(limit, s.now, s.count, &txCount, &windowStart, &pauseMs), s.reached)
            << s.now;
        EXPECT_EQ(pauseMs, s.pauseMs) << s.now;
        EXPECT_EQ(txCount, s.txAfter) << s.now;
    }
}

TEST(PumpRate, UnpacedNeverReachesTheLimit) {
    DWORD txCount = 0, windowStart = 0, pauseMs = 0;
    EXPECT_FALSE(RateCount(RATE_UNPACED, 10, 1u << 30, &txCount, &windowStart, &pauseMs));
    EXPECT_FALSE(RateCount(RATE_UNPACED, 20, 1u << 30, &txCount, &windowStart, &pauseMs));
}

}  // namespace
