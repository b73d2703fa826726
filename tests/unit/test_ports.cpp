#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "engine/ports.h"

namespace {

// Leaves every kind of field non-zero: plain bytes and handles, both ends of the arrays (a
// reset that cleared only the first element would show), atomics of numbers and pointers.
void dirty(ComPort& p) {
    static int object;
    HANDLE handle = &object;
    p.online = 1;
    std::fill(std::begin(p.readBuf), std::end(p.readBuf), BYTE{0x5a});
    p.writeHdr = 7;
    std::fill(std::begin(p.writeBuf), std::end(p.writeBuf), BYTE{0xa5});
    p.baud = 9600;
    p.flowChanged = 1;
    p.sockState = SS_RECONNECTING;
    p.txWindowStart = 12345;
    p.cmdEvent = handle;
    p.shutDoneEvent = handle;
    p.ktonThread = handle;
    p.listenKind = LISTEN_AUTO;
    p.inband[0] = 0xff;
    p.inband[1] = 0x13;
    p.cs = reinterpret_cast<CSPort*>(&object);
    p.sockUsers = -1;
    p.lostInReconnect = 1;
}

TEST(ComPortReset, ClearsEveryKindOfFieldAndLeavesTheShutdownLockAlone) {
    ComPort& p = comPort[MAX_PORTS - 1];
    dirty(p);
    // reset() runs while no thread of the port exists; a lock it left held is still held after.
    std::unique_lock held(p.shutLock);

    ClearComPortTable();

    EXPECT_EQ(p.online, 0);
    EXPECT_TRUE(
        std::all_of(std::begin(p.readBuf), std::end(p.readBuf), [](BYTE b) { return b == 0; }));
    EXPECT_EQ(p.writeHdr, 0);
    EXPECT_TRUE(
        std::all_of(std::begin(p.writeBuf), std::end(p.writeBuf), [](BYTE b) { return b == 0; }));
    EXPECT_EQ(p.baud, 0u);
    EXPECT_EQ(p.flowChanged, 0u);
    EXPECT_EQ(p.sockState, SS_IDLE);
    EXPECT_EQ(p.txWindowStart, 0u);
    EXPECT_EQ(p.cmdEvent, nullptr);
    EXPECT_EQ(p.shutDoneEvent, nullptr);
    EXPECT_EQ(p.ktonThread.load(), nullptr);
    EXPECT_EQ(p.listenKind, LISTEN_NONE);
    EXPECT_EQ(p.inband[0], 0);
    EXPECT_EQ(p.inband[1], 0);
    EXPECT_EQ(p.cs.load(), nullptr);
    EXPECT_EQ(p.sockUsers, 0);
    EXPECT_EQ(p.lostInReconnect, 0);
    bool lockedElsewhere = true;
    std::thread([&] {
        lockedElsewhere = p.shutLock.try_lock();
        if (lockedElsewhere) p.shutLock.unlock();
    }).join();
    EXPECT_FALSE(lockedElsewhere);
}

}  // namespace
