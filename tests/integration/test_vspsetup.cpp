// vspsetup end to end: the set-up libraries loaded and called as a setup program does, on a
// temporary registry, with the engine and an application as real processes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/comport95.h"
#include "common/devicemanager.h"
#include "platform/security.h"
#include "platform/services.h"
#include "support/engine_process.h"
#include "support/registry_fixture.h"
#include "support/registry_values.h"
#include "support/serial_app.h"

namespace {

using namespace std::chrono_literals;
using vsptest::dwordValue;
using vsptest::regKeyExists;
using vsptest::regSet;
using vsptest::regSubkeys;
using vsptest::regValue;
using vsptest::RegValue;
using vsptest::textValue;

const HKEY HKLM = HKEY_LOCAL_MACHINE;
// The DOS device list the installer reads to pick a free port number; serialPorts fills it and
// lockKey can make it unreadable.
constexpr char kSerialComm[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
// The driver's service key, which holds Type, Start, ImagePath and the PortN and NumPorts values
// that the tests check; SetUp deletes it so that every test begins with no driver installed.
constexpr char kDriverKey[] = "System\\CurrentControlSet\\Services\\Hvxredsc";

// Outcome of one vspsetup run; code stays -1 when runProgram yields no exit status, as value_or
// shows.
struct SetupRun {
    int code = -1;
    std::string out, err;
};

// Runs the vspsetup binary with a single command and a 60 second limit. Extra environment entries
// go in env, such as "VSP_PRIVILEGES=" in the privilege test. Both output streams are captured so
// that failed assertions can print them.
SetupRun vspsetup(const std::string& command, std::vector<std::string> env = {}) {
    SetupRun result;
    const auto code = vsptest::runProgram({vsptest::binPath("vspsetup"), command}, &result.out,
                                          &result.err, 60s, std::move(env));
    result.code = code.value_or(-1);
    return result;
}

// The key is created even for an empty list. Each number n becomes a value named \Device\Serialn
// holding COMn, so {1, 2, 7} seeds COM1, COM2 and COM7.
void serialPorts(const std::vector<int>& numbers) {
    regSet(HKLM, kSerialComm);
    for (const int n : numbers)
        regSet(HKLM, kSerialComm, "\\Device\\Serial" + std::to_string(n),
               textValue("COM" + std::to_string(n), true));
}

// Asks FriendlyName for the name it builds for a port, so the test compares the installer's
// device-manager entry with that name and not with a copied string.
std::string friendlyName(int port) {
    char name[DEVICE_NAME_SIZE];
    FriendlyName(port, name);
    return name;
}

// Returns false when the service manager itself cannot be opened. The service handle is closed
// before the return, so only its null-ness is compared afterwards.
bool serviceExists(const char* name) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return false;
    SC_HANDLE service = OpenServiceA(manager, name, SERVICE_QUERY_STATUS);
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return service != nullptr;
}

class Vspsetup : public ::testing::Test {
  protected:
    // A registry without a port list: the installer writes it.
    vsptest::EngineRun run{{}, vsptest::EngineRun::Backend::Pty};

    // Runs before each test, so a driver key left by an earlier test cannot make an install look
    // like a reinstall.
    void SetUp() override { ASSERT_EQ(SHDeleteKeyA(HKLM, kDriverKey), ERROR_SUCCESS); }

    // The device node that the engine creates for COMn under the run's environment; tests poll it
    // with access() to see that the engine serves the port.
    std::string linkPath(int port) { return run.env.path("dev/COM" + std::to_string(port)); }
};

// Both command names must appear in the help text, and an unknown command exits with 1, not 0.
TEST_F(Vspsetup, HelpExplainsBothCommands) {
    std::string out;
    ASSERT_EQ(vsptest::runProgram({vsptest::binPath("vspsetup"), "--help"}, &out), 0);
    EXPECT_NE(out.find("install"), std::string::npos);
    EXPECT_NE(out.find("uninstall"), std::string::npos);
    EXPECT_EQ(vsptest::runProgram({vsptest::binPath("vspsetup"), "bogus"}), 1);
}

// A fresh machine with COM1, COM2 and COM7 gets COM8, and the engine then serves it.
TEST_F(Vspsetup, InstallMakesAFreshMachineReadyForTheEngine) {
    // The new port goes above the highest one in use, COM8, and not into the gap at COM3.
    serialPorts({1, 2, 7});
    const SetupRun install = vspsetup("install");
    ASSERT_EQ(install.code, 0) << install.out << install.err;

    // Port0 holds the chosen number and NumPorts the count of ports, 1 after a fresh install.
    const std::vector<std::pair<const char*, RegValue>> service = {
        {"Type", dwordValue(1)},  {"Start", dwordValue(1)},    {"ErrorControl", dwordValue(1)},
        {"Port0", dwordValue(8)}, {"NumPorts", dwordValue(1)},
    };
    for (const auto& [name, value] : service)
        EXPECT_EQ(regValue(HKLM, kDriverKey, name), value) << name;
    const auto imagePath = regValue(HKLM, kDriverKey, "ImagePath");
    ASSERT_TRUE(imagePath);
    // The raw value bytes are cut at the first NUL, so a stored terminator does not break the
    // comparison.
    EXPECT_EQ(imagePath->bytes.substr(0, imagePath->bytes.find('\0')),
              "%SystemRoot%\\System32\\drivers\\hvxredsc.sys");
    // The installed port also gets an entry in the Ports list with the default line settings.
    EXPECT_EQ(regValue(HKLM, PORTS_LIST_KEY, "COM8:"), textValue("9600,n,8,1", false));
    // On a fresh machine the first instance and class subkeys are 0000.
    EXPECT_EQ(regValue(HKLM, std::string(INSTANCE_PARENT_KEY) + "\\0000", "FriendlyName"),
              textValue(friendlyName(8), false));
    EXPECT_EQ(regValue(HKLM, std::string(CLASS_PARENT_KEY) + "\\0000", "MatchingDeviceId"),
              textValue(DEVICE_HARDWARE_ID, false));

    // The engine starts only after the install, so the link appearing shows that it read the
    // configuration the installer wrote.
    ASSERT_TRUE(run.startEngine()) << run.engine().err();
    EXPECT_TRUE(vsptest::waitUntil([&] { return ::access(linkPath(8).c_str(), F_OK) == 0; }, 10s))
        << run.engine().err();
}

// Gives a key an empty access list: nobody may open it for anything but its access list.
void lockKey(const char* path) {
    // Creates the key first, since RegOpenKeyExA below needs it to exist.
    regSet(HKLM, path);
    SECURITY_DESCRIPTOR sd;
    ACL acl;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    // An ACL with no entries denies all access. Passing a null DACL instead would grant all
    // access, so the empty ACL is what locks the key.
    InitializeAcl(&acl, sizeof acl, ACL_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, &acl, FALSE);
    HKEY key = nullptr;
    // WRITE_DAC is requested before the new list is set; once RegSetKeySecurity succeeds, the key
    // denies any other access.
    ASSERT_EQ(RegOpenKeyExA(HKLM, path, 0, WRITE_DAC, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &sd), ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST_F(Vspsetup, UnreadableDosDeviceListGivesCom5) {
    serialPorts({1, 2, 7});
    // With the list unreadable the installer cannot see COM1, COM2 or COM7; it still succeeds and
    // takes COM5, where the readable list in the test above gave COM8.
    lockKey(kSerialComm);

    const SetupRun install = vspsetup("install");
    ASSERT_EQ(install.code, 0) << install.err;
    EXPECT_EQ(regValue(HKLM, kDriverKey, "Port0"), dwordValue(5));
}

// A port without its device-manager entries could never be removed again: the install fails.
TEST_F(Vspsetup, InstallFailsWhenThePortsEntriesCannotBeMade) {
    // No serial ports are seeded, so the port would be COM3. With the class parent locked, its
    // entries cannot be written, and the run exits 1 and names COM3 along with the error code.
    lockKey(CLASS_PARENT_KEY);
    const SetupRun install = vspsetup("install");
    EXPECT_EQ(install.code, 1);
    EXPECT_NE(install.err.find("Install: Couldn't create the device-manager entries of COM3: 5"),
              std::string::npos)
        << install.err;
}

// Installing again (an upgrade) reconfigures the service and keeps the ports configured since.
TEST_F(Vspsetup, ReinstallKeepsThePorts) {
    serialPorts({1});
    // COM1 taken: the first install gives Port0 = 3. The three values set next stand for a second
    // port added later and a changed start type.
    ASSERT_EQ(vspsetup("install").code, 0);
    regSet(HKLM, kDriverKey, "Port1", dwordValue(9));
    regSet(HKLM, kDriverKey, "NumPorts", dwordValue(2));
    regSet(HKLM, kDriverKey, "Start", dwordValue(3));

    // The second install sets Start back to 1 but keeps NumPorts 2 and Port1 9, and it adds no
    // second instance or class subkey.
    const SetupRun again = vspsetup("install");
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(regValue(HKLM, kDriverKey, "Start"), dwordValue(1)) << "reconfigured";
    EXPECT_EQ(regValue(HKLM, kDriverKey, "NumPorts"), dwordValue(2));
    EXPECT_EQ(regValue(HKLM, kDriverKey, "Port0"), dwordValue(3));
    EXPECT_EQ(regValue(HKLM, kDriverKey, "Port1"), dwordValue(9));
    EXPECT_EQ(regSubkeys(HKLM, INSTANCE_PARENT_KEY).size(), 1u);
    EXPECT_EQ(regSubkeys(HKLM, CLASS_PARENT_KEY).size(), 1u);
}

// The engine runs with an application holding its port: the uninstaller stops it, then removes
// every trace of ours and nothing of other drivers.
TEST_F(Vspsetup, UninstallStopsTheEngineAndLeavesNoTrace) {
    // With COM1 and COM2 taken, the install gives COM3, which the settings below point at the
    // simulated device.
    serialPorts({1, 2});
    ASSERT_EQ(vspsetup("install").code, 0);
    // The simulated remote service listens on 4001, and COM3.Service0 maps the port to it; Silent
    // is set to 1 as well.
    auto& dev = run.startDevsim({"--service", "4001"});
    vsptest::writeSetting("COM3.Service0", "IP:" + dev.ip() + ":4001:");
    vsptest::writeSetting("Silent", DWORD{1});
    {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        // The engine service is registered depending on the driver. The literal's explicit \0 plus
        // its implicit terminator gives the double-NUL end the dependency list needs.
        SC_HANDLE engineService =
            CreateServiceA(manager, "VspSecSvc", "Vuroro Rer Adir Arevurovav", SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                           "/opt/vspsvc.exe", nullptr, nullptr, "hvxredsc\0", nullptr, nullptr);
        ASSERT_NE(engineService, nullptr);
        CloseServiceHandle(engineService);
        CloseServiceHandle(manager);
    }
    // A legacy enum entry for the driver, which the uninstaller must remove along with the rest.
    regSet(HKLM, std::string(ENUM_ROOT_KEY) + "\\LEGACY_HVXREDSC\\0000", "Service",
           textValue("hvxredsc", true));
    // Another driver's port: instance, class key and Ports value stay.
    const std::string otherInstance = std::string(INSTANCE_PARENT_KEY) + "\\0001";
    const std::string otherClass = std::string(CLASS_PARENT_KEY) + "\\0001";
    regSet(HKLM, otherInstance, "HardwareID", textValue("*other", false));
    regSet(HKLM, otherInstance, "FriendlyName", textValue("Other Port (COM4)", false));
    regSet(HKLM, otherClass, "MatchingDeviceId", textValue("*other", false));
    regSet(HKLM, PORTS_LIST_KEY, "COM4:", textValue("9600,n,8,1", false));

    // The engine must be serving COM3 and an application must hold it open, so the uninstaller has
    // a running engine with an open data connection to stop.
    ASSERT_TRUE(run.startEngine()) << run.engine().err();
    ASSERT_TRUE(vsptest::waitUntil([&] { return ::access(linkPath(3).c_str(), F_OK) == 0; }, 10s));
    vsptest::ChildProcess app(vsptest::serialAppArgv({"hold", linkPath(3)}));
    // The wait also ends if the application exits early; the next assertion then tells a startup
    // failure apart from "holding".
    ASSERT_TRUE(vsptest::waitUntil(
        [&] { return app.out().find("holding") != std::string::npos || !app.running(); }, 20s))
        << app.err();
    ASSERT_NE(app.out().find("holding"), std::string::npos) << app.err();

    const SetupRun uninstall = vspsetup("uninstall");
    EXPECT_EQ(uninstall.code, 0);
    // A clean uninstall writes nothing to stderr.
    EXPECT_EQ(uninstall.err, "") << "nothing to report";
    // The engine exits with 0 within 5 seconds, before the keys are removed.
    EXPECT_EQ(run.engine().wait(5s), 0) << "the engine had exited before the keys went";
    // The simulated service sees the data connection close, so the engine shut the port down
    // instead of being cut off.
    EXPECT_TRUE(vsptest::waitForEvent(dev, {{"event", "close"}, {"kind", "data"}}));

    EXPECT_FALSE(serviceExists("VspSecSvc"));
    EXPECT_FALSE(serviceExists("Hvxredsc"));
    EXPECT_FALSE(regKeyExists(HKLM, kDriverKey));
    EXPECT_FALSE(regKeyExists(HKLM, std::string(ENUM_ROOT_KEY) + "\\LEGACY_HVXREDSC"));
    EXPECT_FALSE(regKeyExists(HKLM, std::string(INSTANCE_PARENT_KEY) + "\\0000"));
    EXPECT_FALSE(regKeyExists(HKLM, std::string(CLASS_PARENT_KEY) + "\\0000"));
    EXPECT_FALSE(regValue(HKLM, PORTS_LIST_KEY, "COM3:"));
    // Entries at 0001 with another hardware id, and the COM4: Ports value, belong to the other
    // driver and must survive.
    EXPECT_TRUE(regKeyExists(HKLM, otherInstance));
    EXPECT_TRUE(regKeyExists(HKLM, otherClass));
    EXPECT_TRUE(regValue(HKLM, PORTS_LIST_KEY, "COM4:"));
    // The settings key itself stays, but every value in it, including COM3.Service0 and Silent, is
    // gone.
    EXPECT_TRUE(regKeyExists(HKLM, vsptest::kSettingsKey));
    EXPECT_TRUE(vsptest::regValueNames(HKLM, vsptest::kSettingsKey).empty());
}

// No driver is installed, but a setting and an instance key with our hardware id are left behind.
TEST_F(Vspsetup, UninstallWithNothingInstalledStillCleansTheRest) {
    vsptest::writeSetting("COM5.Service0", "IP:127.0.0.1:4001:");
    regSet(HKLM, std::string(INSTANCE_PARENT_KEY) + "\\0000", "HardwareID",
           textValue(DEVICE_HARDWARE_ID, false));
    // Failing to open the driver is reported but does not fail the run: the exit code stays 0 and
    // the clean-up goes on.
    const SetupRun uninstall = vspsetup("uninstall");
    EXPECT_EQ(uninstall.code, 0);
    EXPECT_NE(uninstall.err.find("Uninstall: UndoitNT: Unable to open driver Hvxredsc - "),
              std::string::npos)
        << uninstall.err;
    // The orphaned instance with our hardware id is removed, and the settings are emptied.
    EXPECT_FALSE(regKeyExists(HKLM, std::string(INSTANCE_PARENT_KEY) + "\\0000"));
    EXPECT_TRUE(vsptest::regValueNames(HKLM, vsptest::kSettingsKey).empty());
}

// Without the take-ownership privilege the protected keys stay; the settings are still emptied.
TEST_F(Vspsetup, UninstallWithoutThePrivilegeSaysSo) {
    ASSERT_EQ(vspsetup("install").code, 0);
    vsptest::writeSetting("COM3.Service0", "IP:127.0.0.1:4001:");
    // An empty VSP_PRIVILEGES is passed to this run only, so the privilege cannot be set and the
    // error is logged.
    const SetupRun uninstall = vspsetup("uninstall", {"VSP_PRIVILEGES="});
    EXPECT_EQ(uninstall.code, 0);
    EXPECT_NE(
        uninstall.err.find(
            "Uninstall: RemoveAllDeviceManagerKeysNT: Error Setting Privileges. error = 1300"),
        std::string::npos)
        << uninstall.err;
    EXPECT_TRUE(vsptest::regValueNames(HKLM, vsptest::kSettingsKey).empty());
    // The protected instance key written by the install is still there.
    EXPECT_TRUE(regKeyExists(HKLM, std::string(INSTANCE_PARENT_KEY) + "\\0000"));
}

// Services that never finish stopping hold the clean-up up only for a bounded time.
TEST_F(Vspsetup, UninstallGivesUpOnServicesThatNeverStop) {
    serialPorts({1});
    ASSERT_EQ(vspsetup("install").code, 0);
    {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE engineService =
            CreateServiceA(manager, "VspSecSvc", "Vuroro Rer Adir Arevurovav", SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                           "/opt/vspsvc.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(engineService, nullptr);
        CloseServiceHandle(engineService);
        CloseServiceHandle(manager);
    }
    // The engine service stops but never finishes; the driver keeps making progress for ever.
    ASSERT_TRUE(PlatformSetServiceRunState("VspSecSvc", "state=running onstop=pending"));
    ASSERT_TRUE(PlatformSetServiceRunState("Hvxredsc",
                                           "state=running onstop=pending advance=1 waithint=500"));
    const auto start = std::chrono::steady_clock::now();
    const SetupRun uninstall = vspsetup("uninstall");
    // Each service is given up on after 5 seconds, as the messages below say; 30 seconds bounds
    // the whole run with slack.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(uninstall.code, 0);
    EXPECT_NE(uninstall.err.find("Uninstall: UndoitNT: VspSecSvc did not stop within 5 seconds"),
              std::string::npos)
        << uninstall.err;
    EXPECT_NE(uninstall.err.find("Uninstall: UndoitNT: Hvxredsc did not stop within 5 seconds"),
              std::string::npos)
        << uninstall.err;
    // After giving up, the uninstaller still removes the device-manager entries.
    EXPECT_FALSE(regKeyExists(HKLM, std::string(INSTANCE_PARENT_KEY) + "\\0000"));
}

// The 95 family: the Ports device of ours appears at COM3, the engine serves it, and the
// uninstaller removes only our device.
TEST_F(Vspsetup, The95FamilyInstallsAndRemovesItsOwnDevice) {
    // Set in the run's environment, so vspsetup and the engine take the 95-family code paths.
    run.env.set("VSP_PLATFORM", "95");
    // Seeds one existing port: a dynamic configuration-manager entry pointing at its hardware key,
    // and the Enum key with port name, manufacturer and driver key Ports\0000.
    const auto seedPort = [](const std::string& id, const std::string& hardware,
                             const std::string& name, const std::string& mfg) {
        regSet(HKEY_DYN_DATA, "Config Manager\\Enum\\" + id, "HardWareKey",
               textValue(hardware, true));
        regSet(HKLM, "Enum\\" + hardware, "PORTNAME", textValue(name, true));
        regSet(HKLM, "Enum\\" + hardware, "Mfg", textValue(mfg, true));
        regSet(HKLM, "Enum\\" + hardware, "Driver", textValue("Ports\\0000", true));
    };
    seedPort("C29A", "BIOS\\*PNP0500\\0D", "COM1", "(Standard port types)");
    seedPort("C29B", "BIOS\\*PNP0500\\0E", "COM2", "(Standard port types)");
    // The shared Ports driver key 0000 used by the seeded ports; it must outlive the uninstall.
    regSet(HKLM, std::string(PORTS_DRIVER_PARENT_KEY) + "\\0000", "PortDriver",
           textValue("serial.vxd", true));
    const SetupRun install = vspsetup("install");
    ASSERT_EQ(install.code, 0) << install.err;
    // COM1 and COM2 are taken, so our device appears as Root\Ports\0001 named COM3.
    EXPECT_EQ(regValue(HKLM, "Enum\\Root\\Ports\\0001", "PORTNAME"), textValue("COM3", true));

    ASSERT_TRUE(run.startEngine()) << run.engine().err();
    EXPECT_TRUE(vsptest::waitUntil([&] { return ::access(linkPath(3).c_str(), F_OK) == 0; }, 10s))
        << run.engine().err();

    // After a restart the configuration manager lists the new device too.
    regSet(HKEY_DYN_DATA, "Config Manager\\Enum\\C29C", "HardWareKey",
           textValue("Root\\Ports\\0001", true));
    const SetupRun uninstall = vspsetup("uninstall");
    EXPECT_EQ(uninstall.code, 0);
    EXPECT_EQ(uninstall.err, "");
    EXPECT_EQ(run.engine().wait(5s), 0);
    // Only our device's Enum key, its driver key 0001 and its dynamic entry go; the seeded COM1
    // entries and driver key 0000 stay.
    EXPECT_FALSE(regKeyExists(HKLM, "Enum\\Root\\Ports\\0001"));
    EXPECT_FALSE(regKeyExists(HKLM, std::string(PORTS_DRIVER_PARENT_KEY) + "\\0001"));
    EXPECT_FALSE(regKeyExists(HKEY_DYN_DATA, "Config Manager\\Enum\\C29C"));
    EXPECT_TRUE(regKeyExists(HKLM, "Enum\\BIOS\\*PNP0500\\0D"));
    EXPECT_TRUE(regKeyExists(HKLM, std::string(PORTS_DRIVER_PARENT_KEY) + "\\0000"));
    EXPECT_TRUE(regKeyExists(HKEY_DYN_DATA, "Config Manager\\Enum\\C29A"));
}

}  // namespace
