// Dispatch of the frames a device server sends on a control connection: which channel a frame
// reaches, what it stores there, what the driver is told and which event is set. Each case is fed
// whole, split in two at every offset and byte by byte; the outcome must not depend on where the
// reads end. The driver is the socket backend, played in-process by the harness.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/driver.h"
#include "engine/protocol.h"
#include "engine/streams.h"
#include "platform/driver.h"
#include "platform/registry.h"
#include "support/driver_harness.h"
#include "support/registry_fixture.h"
#include "support/test_env.h"

namespace {

using Bytes = std::vector<BYTE>;
using vsptest::DriverHarness;

constexpr BYTE kUnbound = CHANNEL_UNBOUND;
constexpr int kMarkerPort = 63;  // a sub-function on this port ends each case's driver record

// A channel before the input: its port, the pair of its data connection, its id.
struct ChannelSetup {
    DWORD port;
    WORD rsock;
    WORD lsock;
    BYTE id;
};

// A channel after the input. Empty optionals are not checked.
struct ChannelExpect {
    BYTE id;
    bool signalled;
    std::optional<Bytes> caps;    // all 10 bytes
    std::optional<Bytes> status;  // all 10 bytes
    std::optional<std::string> idText;
};

// What the driver is told, in order.
struct Report {
    int port;
    int subf;
    Bytes bytes;
};

struct DispatchCase {
    const char* name;
    std::vector<ChannelSetup> channels;  // added in this order, so the last is the list's head
    Bytes input;
    std::vector<ChannelExpect> expect;  // same order as `channels`
    std::vector<Report> reports;
    int serverVersion = 0;
};

void PrintTo(const DispatchCase& c, std::ostream* os) {
    *os << c.name;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes frame(const OutFrame& f) {
    return Bytes(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(f.size));
}

Bytes capsFrame(BYTE cmd, BYTE id, WORD rsock, WORD lsock, const Bytes& caps) {
    return frame(BuildServerCapsFrame(cmd, id, rsock, lsock, caps));
}

Bytes rawFrame(BYTE cmd, BYTE id, const Bytes& payload) {
    return frame(BuildFrame(cmd, id, payload));
}

Bytes padded(Bytes b) {
    b.resize(10, 0);
    return b;
}

Bytes range(BYTE first, std::size_t n) {
    Bytes b;
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<BYTE>(first + i));
    return b;
}

Bytes text(const std::string& s, bool terminated = true) {
    Bytes b(s.begin(), s.end());
    if (terminated) b.push_back(0);
    return b;
}

const std::vector<DispatchCase>& cases() {
    static const std::vector<DispatchCase> all = {
        {"CapsBindsTheChannelNamedByItsPortPair",
         {{0, 14001, 40000, kUnbound}, {1, 14001, 40001, kUnbound}},
         capsFrame(CMD_CAPS, 5, 14001, 40000, {0xA1, 0xA2}),
         {{5, true, padded({0xA1, 0xA2}), {}, {}}, {kUnbound, false, padded({}), {}, {}}},
         {{0, DRV_SUBF_CAPS_REPORT, {0xA1, 0xA2}}}},
        {"PairMustMatchBothPorts",
         {{0, 14001, 40000, kUnbound}, {1, 14002, 40001, kUnbound}},
         capsFrame(CMD_CAPS, 5, 14001, 40001, {0xA1}),
         {{kUnbound, false, {}, {}, {}}, {kUnbound, false, {}, {}, {}}},
         {}},
        {"CapsForAPairThatMatchesNothingIsDropped",
         {{0, 14001, 40000, kUnbound}, {1, 14001, 40001, kUnbound}},
         capsFrame(CMD_CAPS, 7, 14001, 40002, {0xA1}) + rawFrame(CMD_STATUS, 7, {0x55}),
         {{kUnbound, false, padded({}), padded({}), {}}, {kUnbound, false, {}, {}, {}}},
         {}},
        {"BoundChannelIsFoundByIdWhateverThePair",
         {{0, 14001, 40000, 3}, {1, 14001, 40001, kUnbound}},
         capsFrame(CMD_CAPS, 3, 1, 2, {0xB0}),
         {{3, true, padded({0xB0}), {}, {}}, {kUnbound, false, {}, {}, {}}},
         {{0, DRV_SUBF_CAPS_REPORT, {0xB0}}}},
        {"IdTestComesBeforeThePairAlongTheList",
         // The head (port 1) is bound to 4; the older channel is unbound but named by the pair.
         // Walking from the head, port 1 matches by id first.
         {{0, 14001, 40000, kUnbound}, {1, 14001, 40001, 4}},
         capsFrame(CMD_CAPS, 4, 14001, 40000, {0xC0}),
         {{kUnbound, false, {}, {}, {}}, {4, true, padded({0xC0}), {}, {}}},
         {{1, DRV_SUBF_CAPS_REPORT, {0xC0}}}},
        {"UnassignedIdGoesToTheFirstUnboundChannel",
         // Head first: port 2 (bound), port 1 (unbound: first unbound), port 0 (unbound).
         {{0, 14001, 40000, kUnbound}, {1, 14001, 40001, kUnbound}, {2, 14001, 40002, 2}},
         rawFrame(CMD_STATUS, kUnbound, {0x11, 0x22}),
         {{kUnbound, false, {}, padded({}), {}},
          {kUnbound, true, {}, padded({0x11, 0x22}), {}},
          {2, false, {}, padded({}), {}}},
         {{1, DRV_SUBF_STATUS_REPORT, {0x11, 0x22}}}},
        {"CapsWithUnassignedIdReachesTheFirstUnboundWithoutBindingIt",
         {{0, 14001, 40000, kUnbound}, {1, 14001, 40001, kUnbound}},
         capsFrame(CMD_CAPS, kUnbound, 14001, 40000, {0xD0}),
         {{kUnbound, false, padded({}), {}, {}}, {kUnbound, true, padded({0xD0}), {}, {}}},
         {{1, DRV_SUBF_CAPS_REPORT, {0xD0}}}},
        {"ErrorIsHandledLikeCapsAfterTheIdLookup",
         {{0, 14001, 40000, 6}, {1, 14001, 40001, kUnbound}},
         capsFrame(CMD_ERROR, 6, 0, 0, {0xE1, 0xE2, 0xE3}),
         {{6, true, padded({0xE1, 0xE2, 0xE3}), {}, {}}, {kUnbound, false, {}, {}, {}}},
         {{0, DRV_SUBF_CAPS_REPORT, {0xE1, 0xE2, 0xE3}}}},
        {"ErrorDoesNotBindByPair",
         {{0, 14001, 40000, kUnbound}},
         capsFrame(CMD_ERROR, 6, 14001, 40000, {0xE1}),
         {{kUnbound, false, padded({}), {}, {}}},
         {}},
        {"CapabilitiesBeyondTenAreNotKept",
         {{0, 14001, 40000, kUnbound}},
         capsFrame(CMD_CAPS, 9, 14001, 40000, range(1, 14)),
         {{9, true, range(1, 10), {}, {}}},
         {{0, DRV_SUBF_CAPS_REPORT, range(1, 10)}}},
        {"CapsTooShortForAPairBindsNothingByPair",
         {{0, 0, 0, kUnbound}},
         rawFrame(CMD_CAPS, 9, {0x00, 0x00}),
         {{kUnbound, false, {}, {}, {}}},
         {}},
        {"StatusIsStoredAndReported",
         {{0, 14001, 40000, 4}, {1, 14001, 40001, 8}},
         rawFrame(CMD_STATUS, 4, range(0x30, 12)),
         {{4, true, {}, range(0x30, 10), {}}, {8, false, {}, padded({}), {}}},
         {{0, DRV_SUBF_STATUS_REPORT, range(0x30, 10)}}},
        {"IdTextIsStoredUpTo49Characters",
         {{0, 14001, 40000, 4}, {1, 14001, 40001, 5}},
         rawFrame(CMD_ID, 5, text(std::string(60, 'x'))) + rawFrame(CMD_ID, 4, text("EDS-4")),
         {{4, false, {}, {}, std::string("EDS-4")}, {5, false, {}, {}, std::string(49, 'x')}},
         {}},
        {"IdTextWithoutTerminatorEndsWithThePayload",
         {{0, 14001, 40000, 4}},
         rawFrame(CMD_ID, 4, text("abc", false)),
         {{4, false, {}, {}, std::string("abc")}},
         {}},
        {"VersionTakesNoChannel",
         // A channel bound to id 0 is not the target of the server's CMD_VER with id 0.
         {{0, 14001, 40000, 0}},
         rawFrame(CMD_VER, 0, {0x03}),
         {{0, false, {}, {}, {}}},
         {},
         3},
        {"UnknownCommandsAndIdsAreDropped",
         {{0, 14001, 40000, 4}},
         rawFrame(9, 4, {0x01}) + rawFrame(CMD_STATUS, 12, {0x01}) + rawFrame(CMD_BAUD, 4, {4}),
         {{4, false, {}, padded({}), {}}},
         {}},
        {"StrayBytesBetweenFramesAreSkipped",
         {{0, 14001, 40000, kUnbound}},
         Bytes{0x00, 0x13, 0xFF, 0xFF} + capsFrame(CMD_CAPS, 2, 14001, 40000, {0x01}) +
             Bytes{0x42} + rawFrame(CMD_STATUS, 2, {0x77}),
         {{2, true, padded({0x01}), padded({0x77}), {}}},
         {{0, DRV_SUBF_CAPS_REPORT, {0x01}}, {0, DRV_SUBF_STATUS_REPORT, {0x77}}}},
    };
    return all;
}

class Dispatch : public ::testing::TestWithParam<DispatchCase> {
  protected:
    static void SetUpTestSuite() {
        env = new vsptest::TempEnv;
        vsptest::createDriverServiceKey();
        harness = new DriverHarness(env->path("driver.sock"));
        env->set("VSP_DRIVER", harness->driverSetting());
        ASSERT_EQ(CSInit(), 0);
        ASSERT_EQ(DriverEventCreate(), 0);
        ASSERT_EQ(doNT(nullptr), 0);
        ASSERT_TRUE(harness->waitConnected());
    }
    static void TearDownTestSuite() {
        DriverClose();
        delete harness;
        delete env;
    }

    // Feeds the case's input in the given pieces to a fresh stream and checks the outcome.
    void run(const DispatchCase& c, const std::vector<std::size_t>& cuts, const std::string& how) {
        SCOPED_TRACE(how);
        CS stream;  // not listed: the dispatch works on the record it is given
        std::vector<CSPort*> channels;
        for (const ChannelSetup& s : c.channels) {
            CSPort* ch = CSAddPort(&stream, s.port, htons(s.rsock), htons(s.lsock));
            ASSERT_NE(ch, nullptr);
            ch->id = s.id;
            channels.push_back(ch);
        }
        const std::size_t before = harness->subfunctions().size();
        {
            CSLock lock;
            ASSERT_TRUE(lock);
            std::size_t from = 0;
            for (std::size_t cut : cuts) {
                CSFeed(&stream, c.input.data() + from, static_cast<int>(cut - from));
                from = cut;
            }
            CSFeed(&stream, c.input.data() + from, static_cast<int>(c.input.size() - from));
        }
        // Everything the driver was told arrives before this marker.
        ASSERT_EQ(VxDSubf(kMarkerPort, DRV_SUBF_CLOSED, ++marker), 0);
        std::vector<Report> got;
        ASSERT_TRUE(harness->waitSubf(kMarkerPort, DRV_SUBF_CLOSED, DriverHarness::kWait,
                                      static_cast<std::size_t>(marker)));
        const auto all = harness->subfunctions();
        for (std::size_t i = before; i < all.size(); ++i) {
            if (all[i].port == kMarkerPort) continue;
            got.push_back(
                {all[i].port, all[i].subf, Bytes(all[i].extra.begin(), all[i].extra.end())});
        }
        ASSERT_EQ(got.size(), c.reports.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].port, c.reports[i].port) << "report " << i;
            EXPECT_EQ(got[i].subf, c.reports[i].subf) << "report " << i;
            EXPECT_EQ(got[i].bytes, c.reports[i].bytes) << "report " << i;
        }

        for (std::size_t i = 0; i < channels.size(); ++i) {
            SCOPED_TRACE("channel of port " + std::to_string(c.channels[i].port));
            const CSPort* ch = channels[i];
            const ChannelExpect& e = c.expect[i];
            EXPECT_EQ(ch->id, e.id);
            EXPECT_EQ(WaitForSingleObject(ch->event.get(), 0) == WAIT_OBJECT_0, e.signalled);
            if (e.caps) {
                EXPECT_EQ(Bytes(ch->caps, ch->caps + CAPS_MAX), *e.caps);
            }
            if (e.status) {
                EXPECT_EQ(Bytes(ch->status, ch->status + STATUS_MAX), *e.status);
            }
            if (e.idText) {
                EXPECT_EQ(std::string(ch->idText), *e.idText);
                EXPECT_EQ(ch->idText[ID_TEXT_SIZE - 1], '\0');
            }
        }
        EXPECT_EQ(stream.version, c.serverVersion);
        EXPECT_EQ(stream.parser.state, PARSE_IDLE);
        EXPECT_EQ(stream.parser.complete, 0u);
    }

    static vsptest::TempEnv* env;
    static DriverHarness* harness;
    static int marker;
};

vsptest::TempEnv* Dispatch::env = nullptr;
DriverHarness* Dispatch::harness = nullptr;
int Dispatch::marker = 0;

TEST_P(Dispatch, WholeSplitAndByteByByte) {
    const DispatchCase& c = GetParam();
    run(c, {}, "whole");
    for (std::size_t cut = 1; cut < c.input.size(); ++cut)
        run(c, {cut}, "split at " + std::to_string(cut));
    std::vector<std::size_t> everyByte;
    for (std::size_t cut = 1; cut < c.input.size(); ++cut) everyByte.push_back(cut);
    run(c, everyByte, "byte by byte");
}

INSTANTIATE_TEST_SUITE_P(Frames, Dispatch, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
