// A virtual port's device-manager entries on the NT family (instance, class key, Ports value), and
// the port list of the driver's service key that the Com Setup form edits.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/comportnt.h"
#include "common/devicemanager.h"
#include "common/regkey.h"
#include "common/regsecurity.h"
#include "support/recording_sink.h"
#include "support/registry_fixture.h"
#include "support/registry_values.h"
#include "support/test_env.h"

namespace {

using vsptest::dwordValue;
using vsptest::regKeyExists;
using vsptest::regSet;
using vsptest::regSubkeys;
using vsptest::regValue;
using vsptest::RegValue;
using vsptest::textValue;

const HKEY HKLM = HKEY_LOCAL_MACHINE;

std::string instancePath(const std::string& name) {
    return std::string(INSTANCE_PARENT_KEY) + "\\" + name;
}
std::string classPath(const std::string& name) {
    return std::string(CLASS_PARENT_KEY) + "\\" + name;
}

// The bytes of a DACL-only descriptor of a key, to compare before and after.
std::string daclOf(const char* path) {
    RegKey key;
    EXPECT_EQ(key.Open(HKLM, path, READ_CONTROL), ERROR_SUCCESS) << path;
    std::string sd(SECURITY_DESCRIPTOR_BUFFER_SIZE, '\0');
    DWORD size = static_cast<DWORD>(sd.size());
    EXPECT_EQ(RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, sd.data(), &size),
              ERROR_SUCCESS);
    sd.resize(size);
    return sd;
}

class DeviceManager : public ::testing::Test {
  protected:
    vsptest::TempEnv env;
    vsptest::RecordingSink sink;
    Reporter report = sink.reporter();

    void SetUp() override { PlatformResetProcessToken(); }
    void TearDown() override { PlatformResetProcessToken(); }
};

TEST_F(DeviceManager, AddWritesEveryEntryByteExact) {
    ASSERT_EQ(AddDeviceManagerKeys(report, 12), 0);
    EXPECT_EQ(regValue(HKLM, PORTS_LIST_KEY, "COM12:"), textValue("9600,n,8,1", false));

    const std::string device = "Halvane Vuroro RerAdir Arevurovav Device";
    const std::string guid = "{4D36E978-E325-11CE-BFC1-08002BE10318}";
    const std::vector<std::pair<const char*, RegValue>> classValues = {
        {"DriverDate", textValue("8-30-04", false)},
        {"DriverDesc", textValue(device, false)},
        {"DriverVersion", textValue("3.0", false)},
        {"EnumPropPages32", textValue("MsPorts.dll,SerialPortPropPageProvider", false)},
        {"MatchingDeviceId", textValue("*zozadurevevidiravezurova", false)},
        {"ProviderName", textValue("Halvane", false)},
    };
    const std::vector<std::pair<const char*, RegValue>> instanceValues = {
        {"Capabilities", dwordValue(0)},
        {"Class", textValue("Ports", false)},
        {"ClassGUID", textValue(guid, false)},
        {"ConfigFlags", dwordValue(0)},
        {"DeviceDesc", textValue(device, false)},
        {"Driver", textValue(guid + "\\0000", false)},
        {"FriendlyName", textValue(device + " (COM12)", false)},
        {"HardwareID", textValue("*zozadurevevidiravezurova", false)},
        {"Mfg", textValue("Halvane", false)},
        {"Service", textValue("hvxredsc", false)},
    };
    EXPECT_EQ(regSubkeys(HKLM, CLASS_PARENT_KEY), std::vector<std::string>{"0000"});
    EXPECT_EQ(regSubkeys(HKLM, INSTANCE_PARENT_KEY), std::vector<std::string>{"0000"});
    for (const auto& [name, value] : classValues)
        EXPECT_EQ(regValue(HKLM, classPath("0000"), name), value) << name;
    for (const auto& [name, value] : instanceValues)
        EXPECT_EQ(regValue(HKLM, instancePath("0000"), name), value) << name;
    EXPECT_EQ(vsptest::regValueNames(HKLM, instancePath("0000")).size(), instanceValues.size());

    // A second port takes the next numbers; the same port again adds nothing.
    ASSERT_EQ(AddDeviceManagerKeys(report, 5), 0);
    ASSERT_EQ(AddDeviceManagerKeys(report, 12), 0);
    EXPECT_EQ(regSubkeys(HKLM, CLASS_PARENT_KEY), std::vector<std::string>({"0000", "0001"}));
    EXPECT_EQ(regSubkeys(HKLM, INSTANCE_PARENT_KEY), std::vector<std::string>({"0000", "0001"}));
    EXPECT_EQ(regValue(HKLM, instancePath("0001"), "Driver"), textValue(guid + "\\0001", false));
    EXPECT_TRUE(sink.errors.empty() && sink.infos.empty());
}

// When the instance parent is missing it is created under Enum\Root, whose own access list is
// widened for that and put back afterwards.
TEST_F(DeviceManager, CreatingThePortsKeyRestoresEnumRoot) {
    regSet(HKLM, ENUM_ROOT_KEY);
    ASSERT_EQ(vsptest::makeKeyReadOnlyForEveryone(ENUM_ROOT_KEY), ERROR_SUCCESS);
    const std::string before = daclOf(ENUM_ROOT_KEY);
    ASSERT_EQ(AddDeviceManagerKeys(report, 3), 0);
    EXPECT_EQ(daclOf(ENUM_ROOT_KEY), before);
    EXPECT_TRUE(regKeyExists(HKLM, instancePath("0000")));
    EXPECT_FALSE(PlatformPrivilegeEnabled(SE_TAKE_OWNERSHIP_NAME));
}

TEST_F(DeviceManager, AccessDeniedOnThePortsKeyIsOvercomeWithThePrivilege) {
    regSet(HKLM, INSTANCE_PARENT_KEY);
    ASSERT_EQ(vsptest::makeKeyReadOnlyForEveryone(INSTANCE_PARENT_KEY), ERROR_SUCCESS);
    ASSERT_EQ(AddDeviceManagerKeys(report, 4), 0);
    EXPECT_TRUE(regKeyExists(HKLM, instancePath("0000")));
    EXPECT_FALSE(PlatformPrivilegeEnabled(SE_TAKE_OWNERSHIP_NAME)) << "put back as it was";

    // Without the privilege the way in is closed: reported with the open's error.
    ASSERT_EQ(vsptest::makeKeyReadOnlyForEveryone(INSTANCE_PARENT_KEY), ERROR_SUCCESS);
    env.set("VSP_PRIVILEGES", "");
    PlatformResetProcessToken();
    RegKey ports;
    ASSERT_EQ(ports.Open(HKLM, INSTANCE_PARENT_KEY, KEY_WRITE), ERROR_ACCESS_DENIED);
    EXPECT_EQ(AddDeviceManagerKeys(report, 6), ERROR_NOT_ALL_ASSIGNED);
    EXPECT_EQ(sink.infos, std::vector<std::string>(
                              {"2) AddDeviceManagerKeys: Could not set privilege thread, error 5, "
                               "key System\\CurrentControlSet\\Enum\\Root\\Ports"}));
}

TEST_F(DeviceManager, RemoveDeletesOnlyThatPortsEntries) {
    ASSERT_EQ(AddDeviceManagerKeys(report, 5), 0);
    ASSERT_EQ(AddDeviceManagerKeys(report, 7), 0);
    // Another driver's port and class key.
    regSet(HKLM, instancePath("0002"), "FriendlyName", textValue("Other Port (COM9)", false));
    regSet(HKLM, classPath("0002"), "MatchingDeviceId", textValue("*other", false));

    ASSERT_EQ(RemoveDeviceManagerKeys(report, 5), 0);
    EXPECT_FALSE(regValue(HKLM, PORTS_LIST_KEY, "COM5:"));
    EXPECT_TRUE(regValue(HKLM, PORTS_LIST_KEY, "COM7:"));
    EXPECT_EQ(regSubkeys(HKLM, INSTANCE_PARENT_KEY), std::vector<std::string>({"0001", "0002"}));
    EXPECT_EQ(regSubkeys(HKLM, CLASS_PARENT_KEY), std::vector<std::string>({"0001", "0002"}));

    EXPECT_EQ(RemoveDeviceManagerKeys(report, 11), 0) << "a port without entries";
    EXPECT_FALSE(PlatformPrivilegeEnabled(SE_TAKE_OWNERSHIP_NAME));
    EXPECT_TRUE(sink.errors.empty());
}

// A "Driver" value names a class key only in the shape written for it; anything else (a class
// parent, a path that climbs out of it) deletes no class key, and the instance still goes.
TEST_F(DeviceManager, RemoveDeletesNoClassKeyForAForeignDriverValue) {
    const std::string friendly = std::string(DeviceDescription) + " (COM9)";
    const std::string guid = PORTS_CLASS_GUID;
    const std::vector<std::string> drivers = {"",
                                              "0001",
                                              guid,
                                              guid + "\\..\\0001",
                                              guid + "\\00012",
                                              "{4D36E97D-E325-11CE-BFC1-08002BE10318}\\0001"};
    regSet(HKLM, classPath("0001"), "MatchingDeviceId", textValue("*other", false));
    regSet(HKLM, std::string(CLASS_ROOT_KEY) + "\\{4D36E97D-E325-11CE-BFC1-08002BE10318}\\0001");
    for (const auto& driver : drivers) {
        regSet(HKLM, instancePath("0000"), "FriendlyName", textValue(friendly, false));
        regSet(HKLM, instancePath("0000"), "Driver", textValue(driver, false));
        EXPECT_EQ(RemoveDeviceManagerKeys(report, 9), 0) << driver;
        EXPECT_FALSE(regKeyExists(HKLM, instancePath("0000"))) << driver;
        EXPECT_TRUE(regKeyExists(HKLM, classPath("0001"))) << driver;
        EXPECT_TRUE(regKeyExists(
            HKLM, std::string(CLASS_ROOT_KEY) + "\\{4D36E97D-E325-11CE-BFC1-08002BE10318}\\0001"))
            << driver;
    }
    char name[5];
    EXPECT_TRUE(OwnClassKeyName((guid + "\\0042").c_str(), name));
    EXPECT_STREQ(name, "0042");
    EXPECT_TRUE(OwnClassKeyName("{4d36e978-e325-11ce-bfc1-08002be10318}\\0001", name));
}

// A user other than root, on root's registry, may only read the device-manager keys: the way in
// goes through the take-ownership privilege, which is put back afterwards, and Enum\Root, widened
// to create Ports under it, gets its own access list back.
TEST_F(DeviceManager, AnotherUserGetsInThroughThePrivilege) {
    constexpr int kNobody = 65534;
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a helper as another user";
    regSet(HKLM, ENUM_ROOT_KEY);
    // The class parent as an earlier set-up left it: open to everyone.
    regSet(HKLM, CLASS_PARENT_KEY);
    {
        RegKey key;
        ASSERT_EQ(key.Open(HKLM, CLASS_PARENT_KEY, READ_CONTROL | WRITE_DAC), ERROR_SUCCESS);
        ASSERT_EQ(AddWorldSecurity(report, key.get()), 1);
    }
    const std::string enumRoot = daclOf(ENUM_ROOT_KEY);
    // The helper opens the registry files as that user.
    for (const auto& entry : std::filesystem::directory_iterator(env.dir()))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::all);
    std::filesystem::permissions(env.dir(), std::filesystem::perms::all);

    const auto runAs = [&](int port) {
        std::string out, err;
        EXPECT_EQ(vsptest::runProgram({vsptest::testBinPath("devmgr_as_user"),
                                       std::to_string(kNobody), std::to_string(port)},
                                      &out, &err),
                  0)
            << err;
        return out;
    };
    // Enum\Root\Ports missing: created with Enum\Root widened for the moment.
    EXPECT_EQ(runAs(5), "privilege off\nresult 0\n");
    EXPECT_EQ(daclOf(ENUM_ROOT_KEY), enumRoot);
    EXPECT_EQ(regValue(HKLM, instancePath("0000"), "FriendlyName"),
              textValue(std::string(DeviceDescription) + " (COM5)", false));

    // Enum\Root\Ports there but only root may write it: access denied, then widened.
    ASSERT_EQ(vsptest::makeKeyReadOnlyForEveryone(INSTANCE_PARENT_KEY), ERROR_SUCCESS);
    EXPECT_EQ(runAs(6), "privilege off\nresult 0\n");
    EXPECT_TRUE(regKeyExists(HKLM, instancePath("0001")));
}

class ComPortNT : public DeviceManager {};

// A removed port leaves a gap in the Port<i> values; the next port fills it instead of
// overwriting the port at index NumPorts.
TEST_F(ComPortNT, AddWritesAtTheFirstFreeIndex) {
    vsptest::writePortList({3, 4, 6});
    ASSERT_EQ(RemoveComPortNT(report, "COM4"), 0);
    EXPECT_EQ(regValue(HKLM, DRIVER_SERVICE_KEY, "NumPorts"), dwordValue(2));
    EXPECT_FALSE(regValue(HKLM, DRIVER_SERVICE_KEY, "Port1"));
    EXPECT_EQ(regValue(HKLM, DRIVER_SERVICE_KEY, "Port2"), dwordValue(6));

    ASSERT_EQ(AddComPortNT(report, "COM5"), 0);
    EXPECT_EQ(regValue(HKLM, DRIVER_SERVICE_KEY, "Port1"), dwordValue(5));
    EXPECT_EQ(regValue(HKLM, DRIVER_SERVICE_KEY, "Port2"), dwordValue(6)) << "COM6 kept";
    EXPECT_EQ(regValue(HKLM, DRIVER_SERVICE_KEY, "NumPorts"), dwordValue(3));
    EXPECT_TRUE(regValue(HKLM, PORTS_LIST_KEY, "COM5:"));

    ASSERT_EQ(AddComPortNT(report, "COM12"), 0);
    EXPECT_EQ(regValue(HKLM, DRIVER_SERVICE_KEY, "Port3"), dwordValue(12));
    EXPECT_EQ(regValue(HKLM, DRIVER_SERVICE_KEY, "NumPorts"), dwordValue(4));
    EXPECT_TRUE(sink.infos.empty());
}

TEST_F(ComPortNT, Failures) {
    EXPECT_EQ(AddComPortNT(report, "COM5"), -1);
    EXPECT_EQ(RemoveComPortNT(report, "COM5"), -1);
    vsptest::createDriverServiceKey();
    EXPECT_EQ(AddComPortNT(report, "COM5"), -1);
    EXPECT_EQ(sink.infos,
              std::vector<std::string>(
                  {"AddComPortNT: Failed to open System\\CurrentControlSet\\Services\\Hvxredsc",
                   "RemoveComPortNT could not open System\\CurrentControlSet\\Services\\Hvxredsc "
                   "for COM port 5",
                   "AddComPortNT: Failed to get value for NumPorts"}));
}

}  // namespace
