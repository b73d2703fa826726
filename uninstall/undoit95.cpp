#include <cstring>
#include <string>
#include <vector>

#include "common/comport95.h"
#include "common/regkey.h"
#include "common/regvalue.h"
#include "uninstall/uninstall.h"

namespace {

constexpr char CONFIG_MANAGER_ENUM[] = "Config Manager\\Enum";
// Read sizes: subkey names 20, HardWareKey 80, PORTNAME 20, Mfg 80, Driver 30 bytes.
constexpr DWORD CM_NAME_SIZE = 21;
constexpr DWORD HARDWARE_KEY_SIZE = 80;
constexpr DWORD PORTNAME_SIZE = 20;
constexpr DWORD MFG_SIZE = 80;
constexpr DWORD DRIVER_SIZE = 30;
// Configuration-manager keys collected during the scan and deleted after it (deleting them
// during the scan would move the enumeration). Further matches still lose their device and
// driver keys; their configuration-manager entries are the system's own run-time data, which
// it builds anew at every start.
constexpr std::size_t REMOVAL_LIST_SIZE = 100;

enum class Scan { Next, Stop };

// One configuration-manager entry: when it is a port of ours, deletes its device and driver
// keys and adds the entry to the removal list.
Scan RemoveIfOurs(const Reporter& report, const char* cmName, std::vector<std::string>* removals) {
    const std::string cmPath = std::string(CONFIG_MANAGER_ENUM) + "\\" + cmName;
    RegKey cm;
    if (cm.Open(HKEY_DYN_DATA, cmPath.c_str(), KEY_ALL_ACCESS) != ERROR_SUCCESS) return Scan::Next;
    char hardwareKey[HARDWARE_KEY_SIZE + 1];
    if (!QueryText(cm.get(), "HardWareKey", hardwareKey, sizeof hardwareKey)) return Scan::Next;
    const std::string devicePath = std::string("Enum\\") + hardwareKey;
    RegKey device;
    if (device.Open(HKEY_LOCAL_MACHINE, devicePath.c_str(), KEY_ALL_ACCESS) != ERROR_SUCCESS)
        return Scan::Next;
    char portName[PORTNAME_SIZE + 1];
    char mfg[MFG_SIZE + 1];
    if (!QueryText(device.get(), "PORTNAME", portName, sizeof portName) ||
        std::strncmp(portName, "COM", 3) != 0 || !QueryText(device.get(), "Mfg", mfg, sizeof mfg) ||
        std::strcmp(mfg, PORT_MANUFACTURER) != 0)
        return Scan::Next;
    char driver[DRIVER_SIZE + 1];
    std::memset(driver, 0, sizeof driver);
    DWORD got = DRIVER_SIZE;
    const LSTATUS read = RegQueryValueExA(device.get(), "Driver", nullptr, nullptr,
                                          reinterpret_cast<BYTE*>(driver), &got);
    if (read != ERROR_SUCCESS) {
        report.Error("Couldn't read Driver for %s: %d", devicePath.c_str(), static_cast<int>(read));
        return Scan::Stop;
    }
    device.Close();
    cm.Close();
    if (removals->size() < REMOVAL_LIST_SIZE) removals->push_back(cmPath);

    LSTATUS deleted = RegDeleteKeyA(HKEY_LOCAL_MACHINE, devicePath.c_str());
    if (deleted != ERROR_SUCCESS)
        report.Error("(1)Couldn't delete %s: %d", devicePath.c_str(), static_cast<int>(deleted));
    // Only a driver key of the shape the set-up writes is ours; any other text could name the
    // whole Ports class.
    if (IsOwnPortsDriver(driver)) {
        const std::string driverPath = std::string(CLASS_KEYS_PREFIX) + driver;
        deleted = RegDeleteKeyA(HKEY_LOCAL_MACHINE, driverPath.c_str());
        if (deleted != ERROR_SUCCESS)
            report.Error("(2)Couldn't delete %s: %d", driverPath.c_str(),
                         static_cast<int>(deleted));
    }
    return Scan::Next;
}

}  // namespace

void Undoit95(const Reporter& report) {
    RegKey enumKey;
    const LSTATUS opened = enumKey.Open(HKEY_DYN_DATA, CONFIG_MANAGER_ENUM, KEY_READ);
    if (opened != ERROR_SUCCESS) {
        report.Error("Couldn't open %s: %d", CONFIG_MANAGER_ENUM, static_cast<int>(opened));
        return;
    }
    std::vector<std::string> removals;
    for (DWORD index = 0;; ++index) {
        char name[CM_NAME_SIZE];
        const LSTATUS result = RegEnumKeyA(enumKey.get(), index, name, sizeof name);
        if (result == ERROR_MORE_DATA) continue;
        if (result != ERROR_SUCCESS) break;
        if (RemoveIfOurs(report, name, &removals) == Scan::Stop) return;
    }
    for (std::size_t i = 0; i < removals.size(); ++i) {
        const LSTATUS deleted = RegDeleteKeyA(HKEY_DYN_DATA, removals[i].c_str());
        if (deleted != ERROR_SUCCESS)
            report.Error("(3)Couldn't delete %s: [%d] %d", removals[i].c_str(), static_cast<int>(i),
                         static_cast<int>(deleted));
    }
}
