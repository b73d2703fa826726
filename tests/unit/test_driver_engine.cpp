// The engine's driver calls: opening the driver, sub-function requests and the key block.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/driver.h"
#include "platform/driver.h"
#include "platform/msgbox.h"
#include "platform/registry.h"
#include "support/driver_harness.h"
#include "support/registry_fixture.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using vsptest::DriverHarness;

// Boxes go to a recording presenter for the test's lifetime.
struct RecordBoxes {
    // The recorder is declared before the saved pointer so it exists when the constructor swaps it
    // in; the destructor puts the earlier presenter back, so boxes from other tests are never
    // recorded.
    platform::RecordingPresenter boxes;
    platform::Presenter* previous = platform::setPresenter(&boxes);
    ~RecordBoxes() { platform::setPresenter(previous); }
};

HWND fakeWindow() {
    // A made-up non-null handle that the tests only pass to doNT and then compare against the
    // owner of a recorded box.
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x5150));
}

// No driver service key is created here, unlike the fixture, so opening fails even though the
// harness socket is set up.
TEST(DriverOpen, FailureShowsTheOpenBoxAndLeavesTheDriverClosed) {
    vsptest::TempEnv env;
    DriverHarness harness(env.path("driver.sock"));
    env.set("VSP_DRIVER", harness.driverSetting());  // a harness, but no driver installed
    RecordBoxes record;

    EXPECT_NE(DriverEventCreate(), -1);
    EXPECT_NE(doNT(fakeWindow()), 0);
    EXPECT_FALSE(DriverIsOpen());
    const auto boxes = record.boxes.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Open to \\\\.\\HVXREDSC failed with 2");
    EXPECT_EQ(boxes[0].caption, "Vsprelay");
    EXPECT_EQ(boxes[0].type, MB_OK);
    EXPECT_EQ(boxes[0].owner, fakeWindow());
    // Requests without a driver fail quietly.
    EXPECT_EQ(VxDSubf(0, DRV_SUBF_CLOSED, 0), -1);
    // Closing a driver that never opened must do nothing, and the harness must never have seen a
    // connection.
    DriverClose();
    EXPECT_EQ(harness.connectionCount(), 0);
}

class EngineDriver : public ::testing::Test {
  protected:
    // The service key and VSP_DRIVER must both be in place before doNT, which reads them when it
    // opens the driver. waitConnected then confirms that the harness side accepted the connection.
    void SetUp() override {
        vsptest::createDriverServiceKey();
        harness = std::make_unique<DriverHarness>(env.path("driver.sock"));
        env.set("VSP_DRIVER", harness->driverSetting());
        ASSERT_EQ(DriverEventCreate(), 0);
        ASSERT_EQ(doNT(fakeWindow()), 0);
        ASSERT_TRUE(DriverIsOpen());
        ASSERT_TRUE(harness->waitConnected());
    }
    // Some tests close the driver themselves, so this relies on a repeated close being harmless.
    void TearDown() override { DriverClose(); }

    // Members are destroyed in reverse order: the harness first, then the box recorder, then the
    // temporary environment that holds the socket path.
    vsptest::TempEnv env;
    RecordBoxes record;
    std::unique_ptr<DriverHarness> harness;
};

TEST_F(EngineDriver, SubFunctionsReachTheDriverWithTheirArguments) {
    int channel = 0;  // stands for a connection stream channel
    // The harness records 1 as the argument here, not the pointer's value.
    EXPECT_EQ(VxDSubf(3, DRV_SUBF_CONNECTED_INBAND, reinterpret_cast<ULONG_PTR>(&channel)), 0);
    EXPECT_EQ(VxDSubf(3, DRV_SUBF_CONNECTED_TRANSPARENT, 0), 0);
    EXPECT_EQ(VxDSubf(63, DRV_SUBF_STATUS_TIMEOUT, 0), 0);
    const BYTE status[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
    EXPECT_EQ(VxDSendBitVector(3, DRV_SUBF_STATUS_REPORT, sizeof status, status), 0);
    EXPECT_EQ(VxDSendBitVector(3, DRV_SUBF_CAPS_REPORT, 2, status), 0);
    EXPECT_EQ(VxDSendKey(3, 128, 2, "000102030405060708090a0b0c0d0e0f"), 0);

    // Requests reach the harness asynchronously, so the test waits for the set-key request, which
    // is sent last, before reading the list.
    ASSERT_TRUE(harness->waitSubf(3, DRV_SUBF_SET_KEY));
    const auto seen = harness->subfunctions();
    // Five plain requests are checked in the loop, and the key block at index 5 is checked
    // separately.
    ASSERT_EQ(seen.size(), 6u);
    struct Expected {
        int port, subf;
        std::uint32_t argument;
        std::string extra;
    } expected[] = {
        {3, DRV_SUBF_CONNECTED_INBAND, 1, ""},
        {3, DRV_SUBF_CONNECTED_TRANSPARENT, 0, ""},
        {63, DRV_SUBF_STATUS_TIMEOUT, 0, ""},
        {3, DRV_SUBF_STATUS_REPORT, 10, std::string(reinterpret_cast<const char*>(status), 10)},
        {3, DRV_SUBF_CAPS_REPORT, 2, "\x11\x22"},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].port, expected[i].port);
        EXPECT_EQ(seen[i].subf, expected[i].subf);
        EXPECT_EQ(seen[i].argument, expected[i].argument);
        EXPECT_EQ(seen[i].extra, expected[i].extra);
    }
    const std::string& key = seen[5].extra;
    ASSERT_EQ(key.size(), sizeof(DrvKeyBlock));
    // The block starts with the bit count 128 (0x80) and then listen kind 2, each as a four-byte
    // little-endian value.
    EXPECT_EQ(key.substr(0, 8), std::string("\x80\x00\x00\x00\x02\x00\x00\x00", 8));
    // The text 000102…0f gives bytes 0 to 15, and the rest of the 32-byte key must stay zero.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(static_cast<BYTE>(key[8 + i]), i < 16 ? i : 0) << i;
    EXPECT_TRUE(record.boxes.boxes().empty());
}

// Four threads each send 50 requests on a port equal to their thread index. All 200 must arrive,
// so no request is lost or merged.
TEST_F(EngineDriver, SubFunctionsFromManyThreadsShareOneBlock) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) VxDSubf(static_cast<BYTE>(t), DRV_SUBF_CONNECT_FAILED, 0);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(vsptest::waitUntil(
        [&] {
            std::size_t n = 0;
            for (int t = 0; t < 4; ++t) n += harness->countSubf(t, DRV_SUBF_CONNECT_FAILED);
            return n == 200;
        },
        10s));
}

TEST_F(EngineDriver, ClosingReleasesTheDriver) {
    DriverClose();
    EXPECT_FALSE(DriverIsOpen());
    EXPECT_TRUE(harness->waitDisconnected());
    // Once closed, requests fail with -1 just as they do when the open has failed.
    EXPECT_EQ(VxDSubf(0, DRV_SUBF_CLOSED, 0), -1);
    DriverClose();  // a second close is harmless
}

struct KeyCase {
    const char* what;
    LONG bits;
    signed char listenKind;
    const char* text;
    std::vector<BYTE> key;  // the expected leading bytes; the rest of the 32 must be 0
};

class KeyBlock : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyBlock, HoldsLengthListenKindAndTheKeyBytes) {
    const KeyCase& c = GetParam();
    DrvKeyBlock block;
    // Filling with 0xEE makes any byte MakeKeyBlock fails to write show up as a mismatch, because
    // the expected value there is 0.
    std::memset(&block, 0xEE, sizeof block);
    MakeKeyBlock(block, c.bits, c.listenKind, c.text);
    EXPECT_EQ(block.keyBits, c.bits);
    // A signed char of -1 must widen to a LONG of -1, not 255.
    EXPECT_EQ(block.listenKind, static_cast<LONG>(c.listenKind));
    for (std::size_t i = 0; i < 32; ++i) {
        const BYTE expected = i < c.key.size() ? c.key[i] : 0;
        EXPECT_EQ(block.key[i], expected) << "byte " << i;
    }
}

// Sixty-four hex digits giving the same 16 bytes twice, first in upper case and then in lower
// case. As a namespace-scope string, its c_str() stays valid for the cases below.
const std::string k64 =
    "00112233445566778899AABBCCDDEEFF"
    "00112233445566778899aabbccddeeff";

// Traced cases: 20 bits takes 20/8 = 2 bytes, so "123456" gives 0x12 0x34. "AbC" gives 0xAB and
// then 0xC0, because the missing low digit counts as 0. In "zz1g", z and g count as 0, giving 0x00
// 0x10. With 1024 bits, the key stops at 32 bytes.
INSTANTIATE_TEST_SUITE_P(
    Driver, KeyBlock,
    ::testing::Values(KeyCase{"off", 0, 0, "00112233", {}},
                      KeyCase{"128 bits take 16 bytes",
                              128,
                              0,
                              k64.c_str(),
                              {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                               0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
                      KeyCase{"256 bits, both letter cases",
                              256,
                              1,
                              k64.c_str(),
                              {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                               0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                               0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
                      KeyCase{
                          "beyond 256 bits stops at 32 bytes", 1024, 2,
                          "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff1234",
                          std::vector<BYTE>(32, 0xFF)},
                      KeyCase{"short text ends the key", 128, 0, "AbC", {0xAB, 0xC0}},
                      KeyCase{"odd bit count rounds down", 20, 0, "123456", {0x12, 0x34}},
                      KeyCase{"non-digits count as zero", 64, 0, "zz1g", {0x00, 0x10}},
                      KeyCase{"negative length takes no bytes", -8, 0, "ffff", {}},
                      KeyCase{"listen kind sign-extended", 8, -1, "7e", {0x7E}}),
    [](const auto& info) {
        // Test names may only hold letters, digits and underscores, so "128 bits take 16 bytes"
        // becomes "128_bits_take_16_bytes".
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

}  // namespace
