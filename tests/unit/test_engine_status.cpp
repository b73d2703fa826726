// The answer to a status query, as the configuration program decodes it.
#include <gtest/gtest.h>

#include "engine/cmdthread.h"
#include "engine/driver.h"
#include "engine/engine.h"
#include "engine/ports.h"

namespace {

struct StatusCase {
    const char* name;
    bool driverOpen;
    BYTE ports;
    BYTE queried;
    BYTE sockState;
    std::int8_t curServ;
    DWORD expected;
};

const StatusCase kCases[] = {
    {"driver closed, index in table", false, 3, 0, SS_CONNECTED, 1, 0x01},
    {"driver closed, index beyond table", false, 3, 200, SS_IDLE, 0, 0x01},
    {"index equal to the number of ports", true, 3, 3, SS_IDLE, 0, 0x00},
    {"idle", true, 3, 1, SS_IDLE, 0, 0x02},
    {"ready counts as idle", true, 3, 1, SS_READY, 0, 0x02},
    {"connected on slot 2", true, 3, 1, SS_CONNECTED, 2, 0x0203},
    {"reconnecting on slot 3", true, 3, 2, SS_RECONNECTING, 3, 0x0304},
    {"state outside 0..3", true, 3, 1, 7, 0, 0x00},
};

class PortStatusTest : public ::testing::TestWithParam<StatusCase> {
  protected:
    void TearDown() override {
        hDriver = nullptr;
        numPorts = 0;
        ClearComPortTable();
    }
};

TEST_P(PortStatusTest, AnswersTheCodeAndServiceSlot) {
    const StatusCase& c = GetParam();
    // PortStatus only tells an open handle from a missing one.
    static int fakeDevice;
    hDriver = c.driverOpen ? static_cast<HANDLE>(&fakeDevice) : nullptr;
    numPorts = c.ports;
    if (c.queried < MAX_PORTS) {
        comPort[c.queried].sockState = c.sockState;
        portCfg[c.queried].curServ = c.curServ;
    }
    EXPECT_EQ(static_cast<DWORD>(PortStatus(c.queried)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortStatusTest, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// The end of a shutdown carries its port index in a message: one beyond the table is dropped
// instead of changing (or reading past) the table.
TEST(FinishNetShut, IndexBeyondTheTableChangesNothing) {
    numPorts = 3;
    comPort[3].sockState = SS_CONNECTED;
    for (BYTE index : {BYTE{3}, BYTE{MAX_PORTS}, BYTE{255}}) finishNetShut(index, CLOSE_LOCAL);
    EXPECT_EQ(comPort[3].sockState, SS_CONNECTED);
    numPorts = 0;
    ClearComPortTable();
}

TEST(PortStatus, InvalidHandleValueCountsAsNotLoaded) {
    hDriver = INVALID_HANDLE_VALUE;
    numPorts = 1;
    EXPECT_EQ(PortStatus(0), PS_NOT_LOADED);
    hDriver = nullptr;
    numPorts = 0;
}

}  // namespace
