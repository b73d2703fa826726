// The encryption key hand-over end to end: after a port connects (or starts listening) the engine
// gives the driver the port's key block, read from the registry at that connection: the key length
// and the key when the port has the AES option, length 0 without it, and the port's listen kind.
// One engine serves a port per case, so a key that went to the wrong port shows as well.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "common/settings.h"
#include "platform/driver.h"
#include "support/engine_process.h"
#include "support/registry_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr char kKey64[] = "0123456789abcdefFEDCBA9876543210A1B2C3D4E5F60718293a4b5c6d7e8f90";
static_assert(sizeof kKey64 == 65);

struct KeyCase {
    const char* what;
    std::optional<DWORD> aes;     // "COMx.AES"; nullopt: no value
    std::optional<DWORD> length;  // "COMx.AESKeyLength"
    std::optional<std::string> key;
    const char* host;  // nullptr: the device server; else "listen" or "listen_auto"
    std::int32_t wantBits;
    std::int32_t wantListenKind;
    // The key text the block must hold (its first wantBits/8 bytes, at most 32); nullopt: the
    // default key of the loader for wantBits.
    std::optional<std::string> wantKeyText;
};

const KeyCase kCases[] = {
    {"128-bit key, longer text", 1, 128, kKey64, nullptr, 128, 0, kKey64},
    {"256-bit key, mixed case", 1, 256, kKey64, nullptr, 256, 0, kKey64},
    {"512 bits cut to 256", 1, 512, kKey64, nullptr, 256, 0, kKey64},
    {"no key length: 128", 1, std::nullopt, "00112233445566778899AABBCCDDEEFF", nullptr, 128, 0,
     "00112233445566778899AABBCCDDEEFF"},
    {"no key: default key", 1, 192, std::nullopt, nullptr, 192, 0, std::nullopt},
    {"no key, long length: default", 1, 1000, std::nullopt, nullptr, 256, 0, std::nullopt},
    {"no key values at all", 1, std::nullopt, std::nullopt, nullptr, 128, 0, std::nullopt},
    {"AES off", 0, 256, kKey64, nullptr, 0, 0, ""},
    {"AES missing", std::nullopt, 256, kKey64, nullptr, 0, 0, ""},
    {"listening port", 1, 128, kKey64, "listen", 128, 1, kKey64},
    {"listen_auto without AES", 0, 128, kKey64, "listen_auto", 0, 2, ""},
};
constexpr int kCaseCount = sizeof kCases / sizeof kCases[0];

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// The 32 key bytes of a block for a key text and a length in bits: the text's first bits/8
// bytes (at most 32), zero after them.
std::string keyBytes(const std::string& text, std::int32_t bits) {
    std::string bytes(32, '\0');
    const std::size_t n = std::min<std::size_t>(bits > 0 ? bits / 8 : 0, 32);
    for (std::size_t i = 0; i < n && 2 * i + 1 < text.size(); ++i)
        bytes[i] = static_cast<char>(hexValue(text[2 * i]) << 4 | hexValue(text[2 * i + 1]));
    return bytes;
}

std::string defaultKeyText(std::int32_t bits) {
    char key[AES_KEY_SIZE];
    FillDefaultAesKey(key, bits);
    return key;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::int32_t word(const std::string& block, std::size_t at) {
    std::int32_t value = 0;
    std::memcpy(&value, block.data() + at, sizeof value);
    return value;
}

TEST(EngineAes, EachPortGetsTheKeyOfItsOwnSettingsAfterItConnects) {
    std::vector<int> comNumbers;
    for (int i = 0; i < kCaseCount; ++i) comNumbers.push_back(5 + i);
    vsptest::EngineRun run(comNumbers);
    auto& dev = run.startDevsim({"--service", "3001"});
    for (int i = 0; i < kCaseCount; ++i) {
        const KeyCase& c = kCases[i];
        const std::string service =
            c.host ? std::string(c.host) + ":" + std::to_string(vsptest::freeLoopbackPort())
                   : dev.ip() + ":3001";
        run.service(i, 0, "IP:" + service + ":");
        if (c.aes) run.option(i, "AES", *c.aes);
        if (c.length) run.option(i, "AESKeyLength", *c.length);
        if (c.key) vsptest::writeSetting(run.comName(i) + ".AESKey", *c.key);
    }
    ASSERT_TRUE(run.startEngine());
    for (int i = 0; i < kCaseCount; ++i)
        ASSERT_TRUE(run.harness.sendCommand(i, DRV_CMD_OPEN, 9600, DRV_FLOW_NONE, 0x03));

    for (int i = 0; i < kCaseCount; ++i) {
        const KeyCase& c = kCases[i];
        SCOPED_TRACE(std::string(c.what) + " on " + run.comName(i));
        auto key = run.harness.waitSubf(i, DRV_SUBF_SET_KEY, 20s);
        ASSERT_TRUE(key) << run.engine().err();
        ASSERT_EQ(key->extra.size(), sizeof(DrvKeyBlock));
        EXPECT_EQ(word(key->extra, 0), c.wantBits);
        EXPECT_EQ(word(key->extra, 4), c.wantListenKind);
        const std::string text = c.wantKeyText ? *c.wantKeyText : defaultKeyText(c.wantBits);
        EXPECT_EQ(hex(key->extra.substr(8)), hex(keyBytes(text, c.wantBits)));
        // Once per connection, after the driver heard that the port is connected.
        EXPECT_EQ(run.harness.countSubf(i, DRV_SUBF_SET_KEY), 1u);
        std::vector<int> order;
        for (const vsptest::SubfRecord& s : run.harness.subfunctions())
            if (s.port == i && s.subf != DRV_SUBF_CAPS_REPORT) order.push_back(s.subf);
        EXPECT_EQ(order, (std::vector<int>{DRV_SUBF_CONNECTED_TRANSPARENT, DRV_SUBF_SET_KEY}));
    }
}

// The settings are read again for every connection: a key changed while the port was closed is
// the one the next connection hands over.
TEST(EngineAes, AKeyChangedBetweenConnectionsGoesWithTheNextOne) {
    vsptest::EngineRun run;
    auto& dev = run.startDevsim({"--service", "3001"});
    run.service(0, 0, "IP:" + dev.ip() + ":3001:");
    run.option(0, "AES", 1);
    run.option(0, "AESKeyLength", 128);
    vsptest::writeSetting("COM5.AESKey", "000102030405060708090a0b0c0d0e0f");
    ASSERT_TRUE(run.startEngine());

    ASSERT_TRUE(run.harness.sendCommand(0, DRV_CMD_OPEN));
    auto first = run.harness.waitSubf(0, DRV_SUBF_SET_KEY, 15s);
    ASSERT_TRUE(first) << run.engine().err();
    EXPECT_EQ(hex(first->extra.substr(8, 16)), "000102030405060708090a0b0c0d0e0f");
    ASSERT_TRUE(run.harness.sendCommand(0, DRV_CMD_CLOSE));
    ASSERT_TRUE(run.harness.waitSubf(0, DRV_SUBF_CLOSED));

    run.option(0, "AESKeyLength", 192);
    vsptest::writeSetting("COM5.AESKey", "ffeeddccbbaa99887766554433221100f0e1d2c3b4a59687");
    ASSERT_TRUE(run.harness.sendCommand(0, DRV_CMD_OPEN));
    auto second = run.harness.waitSubf(0, DRV_SUBF_SET_KEY, 15s, 2);
    ASSERT_TRUE(second) << run.engine().err();
    EXPECT_EQ(word(second->extra, 0), 192);
    EXPECT_EQ(hex(second->extra.substr(8)),
              "ffeeddccbbaa99887766554433221100f0e1d2c3b4a59687" + std::string(16, '0'));

    run.option(0, "AES", 0);
    ASSERT_TRUE(run.harness.sendCommand(0, DRV_CMD_CLOSE));
    ASSERT_TRUE(run.harness.waitSubf(0, DRV_SUBF_CLOSED, 10s, 2));
    ASSERT_TRUE(run.harness.sendCommand(0, DRV_CMD_OPEN));
    auto third = run.harness.waitSubf(0, DRV_SUBF_SET_KEY, 15s, 3);
    ASSERT_TRUE(third) << run.engine().err();
    EXPECT_EQ(word(third->extra, 0), 0);
    EXPECT_EQ(hex(third->extra.substr(8)), std::string(64, '0'));
}

// A key that cannot be used as it stands (shorter than its length, not hexadecimal, or of a
// length AES does not have) would go to the driver zero-padded or cut: a weaker key than the
// user chose. The port is not connected instead, and the notice says why.
TEST(EngineAes, AKeyThatCannotBeUsedKeepsThePortFromConnecting) {
    const struct {
        const char* what;
        DWORD length;
        const char* key;
        const char* notice;
    } cases[] = {
        {"short", 128, "00112233445566778899aabbccddee",
         "AES key of COM5 is not 32 hexadecimal digits: not connecting"},
        {"not hexadecimal", 192, "00112233445566778899aabbccddeeff0011223344556g77",
         "AES key of COM6 is not 48 hexadecimal digits: not connecting"},
        {"64 bits", 64, "0011223344556677",
         "AES key length 64 of COM7 is not 128, 192 or 256 bits: not connecting"},
    };
    vsptest::EngineRun run({5, 6, 7});
    auto& dev = run.startDevsim({"--service", "3001"});
    for (int i = 0; i < 3; ++i) {
        run.service(i, 0, "IP:" + dev.ip() + ":3001:");
        run.option(i, "AES", 1);
        run.option(i, "AESKeyLength", cases[i].length);
        vsptest::writeSetting(run.comName(i) + ".AESKey", cases[i].key);
    }
    ASSERT_TRUE(run.startEngine());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_TRUE(run.harness.sendCommand(i, DRV_CMD_OPEN));
        EXPECT_TRUE(run.harness.waitSubf(i, DRV_SUBF_CONNECT_FAILED, 15s)) << run.engine().err();
        EXPECT_TRUE(run.waitNotice(cases[i].notice)) << run.engine().err();
        EXPECT_EQ(run.harness.countSubf(i, DRV_SUBF_SET_KEY), 0u);
    }
    for (const vsptest::LogEvent& e : dev.events())
        EXPECT_FALSE(vsptest::matches(e, {{"event", "open"}})) << "a connection was made";
}

}  // namespace
