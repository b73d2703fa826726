// Virtual COM ports on the 95 family: I/O ranges, the log-configuration templates, and the driver
// and instance keys written by the Com Setup form and the installer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/comport95.h"
#include "support/recording_sink.h"
#include "support/registry_values.h"
#include "support/test_env.h"

namespace {

using vsptest::binaryValue;
using vsptest::regKeyExists;
using vsptest::regSet;
using vsptest::regSubkeys;
using vsptest::regValue;
using vsptest::RegValue;
using vsptest::textValue;

const HKEY HKLM = HKEY_LOCAL_MACHINE;

// Wraps a fixed template array as a REG_BINARY value, so templates compare directly with what the
// registry holds.
template <std::size_t N>
RegValue bytesOf(const std::array<BYTE, N>& bytes) {
    return {REG_BINARY, std::string(bytes.begin(), bytes.end())};
}

// Driver keys live under PORTS_DRIVER_PARENT_KEY and port instances under ROOT_PORTS_KEY. Both are
// addressed by four-digit section names.
std::string driverPath(const std::string& name) {
    return std::string(PORTS_DRIVER_PARENT_KEY) + "\\" + name;
}
std::string instancePath(const std::string& name) {
    return std::string(ROOT_PORTS_KEY) + "\\" + name;
}

// COM1 to COM4 get their standard eight-address ranges, such as 0x3F8 to 0x3FF. Any other name
// gets a single address with base equal to end. The shown cases fit 0x103 plus the port number:
// COM5 gives 0x108 and COM12 gives 0x10F.
TEST(PortResource, StandardRangesAndTheRest) {
    struct Case {
        const char* name;
        WORD base, end;
    };
    const Case cases[] = {{"COM1", 0x3F8, 0x3FF}, {"COM2", 0x2F8, 0x2FF}, {"COM3", 0x3E8, 0x3EF},
                          {"COM4", 0x2E8, 0x2EF}, {"COM5", 0x108, 0x108}, {"COM12", 0x10F, 0x10F}};
    for (const auto& c : cases) {
        const PortResource r = ComPortResource(c.name);
        EXPECT_STREQ(r.name, c.name);
        EXPECT_EQ(r.base, c.base) << c.name;
        EXPECT_EQ(r.end, c.end) << c.name;
    }
}

// The base and end are stored little-endian at offsets 20 and 22. For 0x10F that puts 0x0F, 0x01
// at both 20–21 and 22–23 of the 44-byte template.
TEST(PortResource, TemplatesCarryTheRangeAtOffsets20And22) {
    const SmallConfig small = ForcedConfigTemplate44(0x10F, 0x10F);
    const SmallConfig expectedSmall = {
        0x00, 0x04, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x0C, 0x00, 0x0F, 0x01, 0x0F, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF,
        0x01, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(small, expectedSmall);
    // The installer template takes the low bytes 0x08 and 0x0F of base 0x108 and end 0x10F at
    // offsets 20 and 22. Bytes 28 to 30 are checked as well.
    const SmallConfig install = InstallConfigTemplate44(0x108, 0x10F);
    EXPECT_EQ(install[28], 0xF8);
    EXPECT_EQ(install[29], 0xFF);
    EXPECT_EQ(install[30], 0x08);
    EXPECT_EQ(install[20], 0x08);
    EXPECT_EQ(install[22], 0x0F);
    // In the 80-byte template, 0x3E8 becomes E8 03 at offset 20 and 0x3EF becomes EF 03 at offset
    // 22.
    const LargeConfig large = ForcedConfigTemplate80(0x3E8, 0x3EF);
    EXPECT_EQ(large[8], 0x44);
    EXPECT_EQ(large[16], 0x04);
    EXPECT_EQ(large[20], 0xE8);
    EXPECT_EQ(large[21], 0x03);
    EXPECT_EQ(large[22], 0xEF);
    EXPECT_EQ(large[23], 0x03);
    EXPECT_EQ(large[60], 0x03) << "range flags of 0x3E8";
    EXPECT_EQ(large[79], 0x00);
}

class ComPort95 : public ::testing::Test {
  protected:
    vsptest::TempEnv env;
    vsptest::RecordingSink sink;
    Reporter report = sink.reporter();

    // Every test in this fixture runs with VSP_PLATFORM set to 95 in its own TempEnv. The sink
    // records what the code reports through report.
    void SetUp() override { env.set("VSP_PLATFORM", "95"); }
};

TEST_F(ComPort95, AddWritesDriverAndInstanceKeysByteExact) {
    // Two adds on an empty registry number both the driver and the instance keys 0001 and 0002, in
    // call order.
    ASSERT_EQ(AddComPort95(report, "COM3"), 0);
    ASSERT_EQ(AddComPort95(report, "COM12"), 0);
    EXPECT_EQ(regSubkeys(HKLM, PORTS_DRIVER_PARENT_KEY),
              std::vector<std::string>({"0001", "0002"}));
    EXPECT_EQ(regSubkeys(HKLM, ROOT_PORTS_KEY), std::vector<std::string>({"0001", "0002"}));

    const std::vector<std::pair<const char*, RegValue>> driverValues = {
        {"DevLoader", textValue("*vcomm", true)},
        {"DriverDesc", textValue("Dar Eziv Uzidirered", true)},
        {"InfPath", textValue("HVXRED.INF", true)},
        {"PortDriver", textValue("hvxred.vxd", true)},
        {"InfSection", textValue("Redirector", true)},
        {"EnumPropPages", textValue("serialui.dll,EnumPropPages", true)},
        {"ConfigDialog", textValue("serialui.dll", true)},
        {"Enumerator", textValue("serenum.vxd", true)},
        {"PortSubClass", binaryValue({0x01})},
        {"DCB", binaryValue({0x1C, 0x00, 0x00, 0x00, 0x80, 0x25, 0x00, 0x00, 0x11,
                             0x33, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x0A, 0x00,
                             0x08, 0x00, 0x00, 0x11, 0x13, 0x00, 0x00, 0x00})},
    };
    // Counting the names of the first driver key proves it holds no extra values. The contents are
    // then checked on the second key, which must carry the same set.
    EXPECT_EQ(vsptest::regValueNames(HKLM, driverPath("0001")).size(), driverValues.size());
    for (const auto& [name, value] : driverValues)
        EXPECT_EQ(regValue(HKLM, driverPath("0002"), name), value) << name;

    struct Port {
        const char* instance;
        const char* name;
        RegValue forced;
    };
    // COM3 has a standard range and gets the 80-byte template. COM12 has a single address and gets
    // the 44-byte one.
    const Port ports[] = {{"0001", "COM3", bytesOf(ForcedConfigTemplate80(0x3E8, 0x3EF))},
                          {"0002", "COM12", bytesOf(ForcedConfigTemplate44(0x10F, 0x10F))}};
    for (const auto& p : ports) {
        const std::string path = instancePath(p.instance);
        const std::string description = std::string("Dar Eziv Uzidirered (") + p.name + ")";
        const std::vector<std::pair<const char*, RegValue>> values = {
            {"Class", textValue("Ports", true)},
            {"HardwareID", textValue("Ports", true)},
            {"Mfg", textValue("Halvane", true)},
            {"Driver", textValue(std::string("Ports\\") + p.instance, true)},
            {"DeviceDesc", textValue(description, true)},
            {"FRIENDLYNAME", textValue(description, true)},
            {"PORTNAME", textValue(p.name, true)},
            {"ConfigFlags", binaryValue({4, 0, 0, 0})},
            {"ForcedConfig", p.forced},
        };
        for (const auto& [name, value] : values)
            EXPECT_EQ(regValue(HKLM, path, name), value) << name;
        // For a port added this way, LogConfig\0 holds the same bytes as ForcedConfig.
        EXPECT_EQ(regValue(HKLM, path + "\\LogConfig", "0"), p.forced) << p.name;
    }
    // None of the adds reported an error.
    EXPECT_TRUE(sink.errors.empty());
}

TEST_F(ComPort95, InstallerSectionFillsOnlyTheTemplateItUses) {
    char driver[SECTION_NAME_SIZE];
    // The driver section's name is written into the caller's buffer and then passed on to each
    // port section.
    ASSERT_EQ(SetupDriverSection(report, driver, false), 0);
    // COM5 is given an explicit range here rather than the single address ComPortResource would
    // give it.
    const PortResource com5{"COM5", 0x108, 0x10F};
    // In installer style, only the template matching the port carries its range; the other one is
    // written with base and end 0. For COM5 that is the 44-byte template in ForcedConfig and
    // LogConfig\1, with a zeroed 80-byte template in LogConfig\0.
    ASSERT_EQ(SetupPortSection(report, driver, com5, PortSectionStyle::Installer), 0);
    const std::string path = instancePath("0001");
    EXPECT_EQ(regValue(HKLM, path, "ForcedConfig"), bytesOf(InstallConfigTemplate44(0x108, 0x10F)));
    EXPECT_EQ(regValue(HKLM, path + "\\LogConfig", "0"), bytesOf(ForcedConfigTemplate80(0, 0)));
    EXPECT_EQ(regValue(HKLM, path + "\\LogConfig", "1"),
              bytesOf(InstallConfigTemplate44(0x108, 0x10F)));

    const PortResource com4{"COM4", 0x2E8, 0x2EF};
    // COM4 has a standard range, so the roles swap: ForcedConfig gets the 80-byte template with
    // 0x2E8 to 0x2EF, and LogConfig\1 holds a zeroed 44-byte template.
    ASSERT_EQ(SetupPortSection(report, driver, com4, PortSectionStyle::Installer), 0);
    EXPECT_EQ(regValue(HKLM, instancePath("0002"), "ForcedConfig"),
              bytesOf(ForcedConfigTemplate80(0x2E8, 0x2EF)));
    EXPECT_EQ(regValue(HKLM, instancePath("0002") + "\\LogConfig", "1"),
              bytesOf(InstallConfigTemplate44(0, 0)));
}

// Section numbers follow the largest existing name; a key that is already there is someone
// else's and is a failure, not a silent success.
TEST_F(ComPort95, SectionNumbersAndExistingKeys) {
    // "Other" is not a number and is passed over, so the next section after 0007 is 0008.
    regSet(HKLM, driverPath("0007"));
    regSet(HKLM, driverPath("Other"));
    char driver[SECTION_NAME_SIZE];
    ASSERT_EQ(SetupDriverSection(report, driver, true), 0);
    EXPECT_STREQ(driver, "0008");

    // An instance that already names COM3 makes the add fail with an info message instead of
    // writing keys.
    regSet(HKLM, instancePath("0001"), "PORTNAME", textValue("COM3", true));
    EXPECT_EQ(AddComPort95(report, "COM3"), -1);
    EXPECT_EQ(sink.infos, std::vector<std::string>{"COM3 already exists"});
    // Three keys means 0007, Other and 0008 from before; the failed add created no fourth driver
    // key.
    EXPECT_EQ(regSubkeys(HKLM, PORTS_DRIVER_PARENT_KEY).size(), 3u) << "nothing written";
}

// Removal deletes only instances whose maker is ours. It deletes a driver key only when the
// instance's Driver value names one in the Ports\NNNN shape.
TEST_F(ComPort95, RemoveDeletesOnlyOurPortAndItsOwnDriverKey) {
    ASSERT_EQ(AddComPort95(report, "COM5"), 0);
    ASSERT_EQ(AddComPort95(report, "COM6"), 0);
    // Another maker's COM7, and one of ours whose Driver names the whole Ports class.
    regSet(HKLM, instancePath("0003"), "PORTNAME", textValue("COM7", true));
    regSet(HKLM, instancePath("0003"), "Mfg", textValue("Other", true));
    regSet(HKLM, instancePath("0004"), "PORTNAME", textValue("COM8", true));
    regSet(HKLM, instancePath("0004"), "Mfg", textValue("Halvane", true));
    regSet(HKLM, instancePath("0004"), "Driver", textValue("Ports", true));

    // Removing COM5 takes instance 0001 and its driver 0001. COM6's driver 0002 stays.
    EXPECT_EQ(RemoveComPort95(report, "COM5"), 0);
    EXPECT_FALSE(regKeyExists(HKLM, instancePath("0001")));
    EXPECT_FALSE(regKeyExists(HKLM, driverPath("0001")));
    EXPECT_TRUE(regKeyExists(HKLM, driverPath("0002")));

    // COM7 belongs to another maker, so the call still succeeds but touches nothing.
    EXPECT_EQ(RemoveComPort95(report, "COM7"), 0) << "not ours: nothing to remove";
    EXPECT_TRUE(regKeyExists(HKLM, instancePath("0003")));

    // COM8 is ours, so its instance goes. Its Driver value of bare "Ports" names no section, so no
    // driver key is deleted.
    EXPECT_EQ(RemoveComPort95(report, "COM8"), 0);
    EXPECT_FALSE(regKeyExists(HKLM, instancePath("0004")));
    EXPECT_TRUE(regKeyExists(HKLM, driverPath("0002"))) << "the Ports class stays";
    EXPECT_TRUE(sink.errors.empty());

    // Only the Ports\0001 shape is accepted. A bare class, a trailing backslash, two digits, a
    // path that climbs with "..", and another class are all refused.
    EXPECT_TRUE(IsOwnPortsDriver("Ports\\0001"));
    for (const char* bad : {"Ports", "Ports\\", "Ports\\01", "Ports\\..\\0001", "Modem\\0001"})
        EXPECT_FALSE(IsOwnPortsDriver(bad)) << bad;
}

}  // namespace
