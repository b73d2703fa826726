// The soak test's check of where the applications' records went: it must pass what a sound
// engine may do (a record cut by a reset, its rest on the next connection) and name each way of
// losing, repeating or misdelivering data, or the soak would prove nothing.
#include <gtest/gtest.h>

#include "support/soak_check.h"

namespace {

using namespace vsptest::soak;
using namespace std::chrono_literals;

TEST(SoakCheck, PassesSoundDeliveriesAndNamesEveryFault) {
    // Use A holds the port from 0 to 1 s and writes 3 records, B from 1 to 11 s and writes 1
    // (and where a case says so a third use opens at 11.1 s).
    // Unless a case says otherwise the server reset a connection at 2 s, which excuses losses,
    // and every connection was accepted at 0.5 s and ended at 12 s.
    const Clock::time_point t0 = Clock::now();
    const std::string a = useId(3, 1), b = useId(3, 2);
    const auto r = [](const std::string& id, int seq) { return record(id, seq); };
    std::string corrupt = r(a, 2);
    corrupt[corrupt.size() / 2] = '#';
    const std::string a2 = r(a, 2);
    const std::vector<Unsteady> reset = {{t0 + 2s, t0 + 2s, false}};

    const struct {
        const char* what;
        std::vector<std::string> conns;
        int ackedA = 0;
        std::vector<Unsteady> unsteady;
        const char* problem;  // a part of the expected first problem; nullptr: none
        Clock::duration accepted = 500ms;
        bool thirdUse = false;
    } cases[] = {
        {"each use on its own connection", {r(a, 1) + r(a, 2), r(b, 1)}, 2, reset, nullptr},
        {"a record cut by a reset, its rest on the next connection",
         {r(a, 1) + a2.substr(0, 9), a2.substr(12) + r(a, 3), r(b, 1)},
         1,
         reset,
         nullptr},
        {"records lost when a connection ended", {r(a, 1), r(a, 3), r(b, 1)}, 1, reset, nullptr},
        {"a connection kept from one use into the next",
         {r(a, 1) + r(a, 2) + r(b, 1)},
         0,
         reset,
         nullptr},
        {"an earlier use's bytes after a later one's",
         {r(a, 1) + r(b, 1) + r(a, 2)},
         0,
         reset,
         "earlier use's data after a later one's (P3U0001 after P3U0002)"},
        {"a record sent again",
         {r(a, 1) + r(a, 2), r(a, 2) + r(a, 3), r(b, 1)},
         0,
         reset,
         "seq 2 arrived after seq 2"},
        {"bytes of a cut record sent again",
         {r(a, 1) + a2.substr(0, 9), a2.substr(5), r(b, 1)},
         0,
         reset,
         "parts of seq 2 arrived twice"},
        {"a record lost inside a connection",
         {r(a, 1) + r(a, 3), r(b, 1)},
         0,
         reset,
         "lost seq 2..2"},
        {"a corrupted record", {r(a, 1) + corrupt, r(b, 1)}, 0, reset, "corrupted: expected"},
        {"an echoed record the server never got",
         {r(a, 1), r(b, 1)},
         2,
         reset,
         "seq 2 came back to the application"},
        {"another port's record",
         {r(a, 1), r(useId(4, 2), 1), r(b, 1)},
         0,
         reset,
         "no use of this port"},
        {"stale data: sent although no connection came while the use held the port",
         {r(a, 1) + r(b, 1)},
         0,
         {{t0 - 1s, t0 + 3s, true}},
         "its data had to be dropped; yet seq 1 arrived",
         4s},
        {"stale data: a long use's record on the next use's connection",
         {r(a, 1) + r(a, 2) + r(a, 3) + r(b, 1)},
         0,
         reset,
         "P3U0002 (open 1.000 s to 11.000 s): seq 1 went out on connection #1, accepted at "
         "11.500 s, made for a later open: stale data",
         11500ms,
         true},
        {"the same use while a connection was up",
         {r(a, 1) + r(b, 1)},
         0,
         {{t0 - 1s, t0 + 3s, true}},
         nullptr},
        {"records lost while the server served steadily",
         {r(a, 1) + r(a, 2), r(b, 1)},
         0,
         {},
         "seq 3 never arrived"},
        {"no connection while the server served steadily",
         {r(a, 1) + r(a, 2) + r(a, 3)},
         0,
         {},
         "none arrived"},
        {"everything through while the server served steadily",
         {r(a, 1) + r(a, 2) + r(a, 3), r(b, 1)},
         3,
         {},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PortLogs logs;
        logs.port = 3;
        logs.uses = {{a, t0, t0 + 1s, 3, c.ackedA}, {b, t0 + 1s, t0 + 11s, 1, 0}};
        if (c.thirdUse) logs.uses.push_back({useId(3, 3), t0 + 11100ms, t0 + 12s, 1, 0});
        for (const std::string& bytes : c.conns)
            logs.conns.push_back({t0 + c.accepted, bytes, t0 + 12s});
        logs.unsteady = c.unsteady;
        const std::vector<std::string> problems = checkPort(logs, t0, 1000ms, 3000ms);
        if (!c.problem) {
            EXPECT_TRUE(problems.empty()) << problems.front();
            continue;
        }
        ASSERT_FALSE(problems.empty());
        EXPECT_NE(problems.front().find(c.problem), std::string::npos) << problems.front();
        EXPECT_EQ(problems.front().rfind("port 3", 0), 0u) << problems.front();
    }
}

}  // namespace
