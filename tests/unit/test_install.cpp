// The installer library's choices: the NT port number from the MS-DOS device names, and on the
// 95 family the free COM name and I/O range from the configuration manager's allocations.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/comport95.h"
#include "common/regkey.h"
#include "install/install.h"
#include "platform/msgbox.h"
#include "support/recording_sink.h"
#include "support/registry_values.h"
#include "support/test_env.h"

namespace {

using vsptest::regKeyExists;
using vsptest::regSet;
using vsptest::regSubkeys;
using vsptest::regValue;
using vsptest::textValue;

// Shorthand for the root that both the NT device map and the 95 family's Enum keys live under.
const HKEY HKLM = HKEY_LOCAL_MACHINE;
constexpr char kSerialComm[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// The key is always created first, so an empty list still leaves SERIALCOMM present with no
// values; each port n is listed as "\Device\Serialn" with the text "COMn".
void serialPorts(const std::vector<int>& numbers) {
    regSet(HKLM, kSerialComm);
    for (const int n : numbers)
        regSet(HKLM, kSerialComm, "\\Device\\Serial" + std::to_string(n),
               textValue("COM" + std::to_string(n), true));
}

// Only numbers from 3 to 20 count: {25} gives 3, and {2, 21, 5} gives 6 because 2 and 21 are
// ignored; order does not matter, as {7, 4} gives 8.
TEST(NextFreeComNumber, HighestOfCom3ToCom20PlusOne) {
    struct Case {
        std::vector<int> ports;
        int expected;
    };
    const Case cases[] = {{{}, 3},    {{1, 2}, 3}, {{1, 2, 7}, 8}, {{7, 4}, 8},
                          {{20}, 21}, {{25}, 3},   {{3}, 4},       {{2, 21, 5}, 6}};
    for (const auto& c : cases) {
        // A new environment for each case; otherwise ports written for one case would still be
        // listed in the next, and {25} could not give 3 after {20}.
        vsptest::TempEnv env;
        serialPorts(c.ports);
        int number = 3;
        ASSERT_EQ(NextFreeComNumber(&number), 0);
        EXPECT_EQ(number, c.expected) << ::testing::PrintToString(c.ports);
    }
}

// FirstIoRange reads the version from the first two bytes, least significant first; for 0x300 this
// writes 0x00 and then 0x03 over the template's own version.
std::string allocation(WORD base, WORD end, DWORD version = 0x400) {
    const auto config = ForcedConfigTemplate44(base, end);
    std::string bytes(config.begin(), config.end());
    bytes[0] = static_cast<char>(version & 0xFF);
    bytes[1] = static_cast<char>(version >> 8);
    return bytes;
}

TEST(FirstIoRange, WalksTheRecordsSafely) {
    // A memory record (type 1) before the I/O record; records of length 0 or past the data stop.
    std::string memoryFirst = allocation(0x3F8, 0x3FF).substr(0, 8);
    memoryFirst += std::string("\x10\0\0\0\x01\0\0\0", 8) + std::string(8, '\0');
    memoryFirst += allocation(0x3F8, 0x3FF).substr(8);
    // A record length of 0 ends the walk, so the valid I/O record placed after the eight zero
    // bytes is never reached.
    std::string zeroLength =
        allocation(0, 0).substr(0, 8) + std::string(8, '\0') + allocation(0x2F8, 0x2FF).substr(8);
    std::string pastEnd = allocation(0x2F8, 0x2FF);
    // A first record claiming 0xF0 = 240 bytes runs past the data, so the walk stops there instead
    // of reading beyond the buffer.
    pastEnd[8] = static_cast<char>(0xF0);
    struct Case {
        const char* what;
        std::string data;
        AllocationRead expected;
        WORD base;
    };
    const std::vector<Case> cases = {
        {"plain", allocation(0x2F8, 0x2FF), AllocationRead::Found, 0x2F8},
        {"memory record first", memoryFirst, AllocationRead::Found, 0x3F8},
        {"zero-length record", zeroLength, AllocationRead::NoIoRange, 0},
        {"record past the data", pastEnd, AllocationRead::NoIoRange, 0},
        {"cut inside the record", allocation(0x2F8, 0x2FF).substr(0, 20), AllocationRead::NoIoRange,
         0},
        {"other version", allocation(0x2F8, 0x2FF, 0x300), AllocationRead::UnknownVersion, 0},
        {"empty", "", AllocationRead::UnknownVersion, 0},
    };
    for (const auto& c : cases) {
        DWORD version = 0;
        // base starts at 1, so the expected 0 in the failing cases shows that FirstIoRange writes
        // base even when it returns no range.
        WORD base = 1, end = 1;
        EXPECT_EQ(FirstIoRange(reinterpret_cast<const BYTE*>(c.data.data()), c.data.size(),
                               &version, &base, &end),
                  c.expected)
            << c.what;
        EXPECT_EQ(base, c.base) << c.what;
    }
}

// Each test runs as the 95 family with an empty Config Manager\Enum key and a sink that collects
// the reported errors and infos, so a test adds only the ports it needs.
class Install95Test : public ::testing::Test {
  protected:
    vsptest::TempEnv env;
    vsptest::RecordingSink sink;
    Reporter report = sink.reporter();

    void SetUp() override {
        env.set("VSP_PLATFORM", "95");
        regSet(HKEY_DYN_DATA, "Config Manager\\Enum");
    }

    // A port as the configuration manager lists it: its entry (with an allocation when base is
    // not 0) and its device key.
    void port(const std::string& name, WORD base, const std::string& mfg = "Other") {
        // Two-digit numbers, so that the entries are listed in the order they were made.
        char id[8];
        // count_ printed with two digits gives C200, C201 and so on; 25 ports still stay within
        // two digits, so the entries sort in the order they were made.
        std::snprintf(id, sizeof id, "C2%02d", count_++);
        const std::string cm = std::string("Config Manager\\Enum\\") + id;
        const std::string hardware = std::string("BIOS\\*PNP0500\\") + id;
        regSet(HKEY_DYN_DATA, cm, "HardWareKey", textValue(hardware, true));
        // With base 0 no Allocation value is written: the port has a name but no I/O range.
        if (base)
            regSet(HKEY_DYN_DATA, cm, "Allocation",
                   vsptest::RegValue{REG_BINARY, allocation(base, base + 7)});
        regSet(HKLM, "Enum\\" + hardware, "PORTNAME", textValue(name, true));
        regSet(HKLM, "Enum\\" + hardware, "Mfg", textValue(mfg, true));
        regSet(HKLM, "Enum\\" + hardware, "Driver", textValue("Ports\\0000", true));
    }

    // Drops the stored value's last byte before the name is compared; the result is empty when no
    // port was installed.
    std::string installedPort() {
        auto v = regValue(HKLM, "Enum\\Root\\Ports\\0001", "PORTNAME");
        return v ? v->bytes.substr(0, v->bytes.size() - 1) : "";
    }
    std::string forcedConfig() {
        auto v = regValue(HKLM, "Enum\\Root\\Ports\\0001", "ForcedConfig");
        return v ? v->bytes : "";
    }

  private:
    int count_ = 0;
};

// COM1 and COM2 sit at the usual ranges, so the new port gets the name COM3 and 0x3E8 to 0x3EF,
// written with the 80 template.
TEST_F(Install95Test, StandardPortsGiveCom3) {
    port("COM1", 0x3F8);
    port("COM2", 0x2F8);
    ASSERT_EQ(Install95(report), 0);
    EXPECT_EQ(installedPort(), "COM3");
    const auto expected = ForcedConfigTemplate80(0x3E8, 0x3EF);
    EXPECT_EQ(forcedConfig(), std::string(expected.begin(), expected.end()));
    EXPECT_TRUE(sink.errors.empty() && sink.infos.empty());
}

// The name follows the highest one taken (COM4, so COM5), while the range 0x108 to 0x10F goes
// through the install template.
TEST_F(Install95Test, APortAt2E8NamedCom4GivesCom5) {
    port("COM1", 0x3F8);
    port("COM4", 0x2E8);
    ASSERT_EQ(Install95(report), 0);
    EXPECT_EQ(installedPort(), "COM5");
    const auto expected = InstallConfigTemplate44(0x108, 0x10F);
    EXPECT_EQ(forcedConfig(), std::string(expected.begin(), expected.end()));
}

// A failed choice must write nothing under Enum\Root\Ports and report exactly one error.
TEST_F(Install95Test, TakenCom9LeavesNoFreeResource) {
    port("COM9", 0);
    EXPECT_EQ(Install95(report), -1);
    EXPECT_EQ(sink.errors, std::vector<std::string>{"Can't find a free resource"});
    EXPECT_FALSE(regKeyExists(HKLM, "Enum\\Root\\Ports"));
}

// 25 ports are listed, but only 20 are counted and the overflow is reported just once.
TEST_F(Install95Test, TwentyFivePortsAreReportedOnceAndTheFirstTwentyCount) {
    // Listed in this order: COM10 to COM29 (none of the table's), then COM3 to COM7, which would
    // make the choice COM8 if they were looked at.
    for (int n = 10; n <= 29; ++n) port("COM" + std::to_string(n), 0);
    for (int n = 3; n <= 7; ++n) port("COM" + std::to_string(n), 0);
    ASSERT_EQ(Install95(report), 0);
    EXPECT_EQ(sink.infos, std::vector<std::string>{"Too many ports! (20)"});
    EXPECT_EQ(installedPort(), "COM3");
}

// Built by hand, without Mfg, so that the unknown version 0x300 is met on a port named COM1.
TEST_F(Install95Test, UnknownAllocationVersionIsReportedAndTheSetUpGoesOn) {
    regSet(HKEY_DYN_DATA, "Config Manager\\Enum\\X1", "HardWareKey",
           textValue("BIOS\\*PNP0500\\X1", true));
    regSet(HKEY_DYN_DATA, "Config Manager\\Enum\\X1", "Allocation",
           vsptest::RegValue{REG_BINARY, allocation(0x3E8, 0x3EF, 0x300)});
    regSet(HKLM, "Enum\\BIOS\\*PNP0500\\X1", "PORTNAME", textValue("COM1", true));
    regSet(HKLM, "Enum\\BIOS\\*PNP0500\\X1", "Driver", textValue("Ports\\0000", true));
    ASSERT_EQ(Install95(report), 0);
    EXPECT_EQ(sink.infos, std::vector<std::string>{"Don't recognize CM version 0x300 for COM1"});
    // The unreadable allocation is reported and skipped rather than ending the set-up, so COM3 is
    // still chosen.
    EXPECT_EQ(installedPort(), "COM3") << "an unknown allocation takes no range";
}

}  // namespace
