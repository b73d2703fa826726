/*
 * Collects the machine's own COM names from the registry, either from the NT family's serial
 * device map or by walking the 95 family's configuration manager list into the Enum hardware keys.
 * It then sorts them and removes the names the port table already uses. The two readers only
 * append to the caller's vector; ReadExistingComPorts chooses one, sorts its result and filters
 * it.
 */
#include "config/existingports.h"

#include <algorithm>
#include <cstring>

#include "common/regkey.h"
#include "common/regvalue.h"

namespace {

constexpr char SERIALCOMM_KEY[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr char CONFIG_MANAGER_KEY[] = "Config Manager\\Enum";
constexpr DWORD VALUE_NAME_SIZE = 256;
constexpr DWORD COM_NAME_DATA_SIZE = 64;
constexpr DWORD DEVICE_SUBKEY_SIZE = 20;   // names up to 19 characters
constexpr DWORD HARDWARE_KEY_SIZE = 101;   // up to 100 bytes
constexpr DWORD PORT_NAME_DATA_SIZE = 21;  // up to 20 bytes

// Each value's data goes into a zero-filled buffer with one byte held back, so the text stays
// terminated even when the stored string lacks its own terminator. Values that fail, for instance
// by being too long for the buffers, or that are not REG_SZ, are skipped without ending the
// enumeration.
void ReadNT(std::vector<std::string>& names) {
    RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, SERIALCOMM_KEY, KEY_READ) != ERROR_SUCCESS) return;
    for (DWORD index = 0;; ++index) {
        char valueName[VALUE_NAME_SIZE];
        DWORD nameSize = sizeof valueName;
        char data[COM_NAME_DATA_SIZE] = {};
        DWORD dataSize = sizeof data - 1;
        DWORD type = 0;
        const LSTATUS result = RegEnumValueA(key.get(), index, valueName, &nameSize, nullptr, &type,
                                             reinterpret_cast<BYTE*>(data), &dataSize);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result != ERROR_SUCCESS || type != REG_SZ) continue;
        names.emplace_back(data);
    }
}

// Follows three registry levels per device: the enumerated subkey, its HardWareKey text, and
// Enum\<that text> under HKEY_LOCAL_MACHINE, where PORTNAME is tried before VirtualComPortName.
// The prefix test is case-sensitive, so only names starting with upper-case COM are kept.
void Read95(std::vector<std::string>& names) {
    RegKey devices;
    if (devices.Open(HKEY_DYN_DATA, CONFIG_MANAGER_KEY, KEY_READ) != ERROR_SUCCESS) return;
    for (DWORD index = 0;; ++index) {
        char subkey[DEVICE_SUBKEY_SIZE];
        const LSTATUS result = RegEnumKeyA(devices.get(), index, subkey, sizeof subkey);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result != ERROR_SUCCESS) continue;
        RegKey device;
        if (device.Open(devices.get(), subkey, KEY_READ) != ERROR_SUCCESS) continue;
        char hardwareKey[HARDWARE_KEY_SIZE];
        if (!QueryText(device.get(), "HardWareKey", hardwareKey, sizeof hardwareKey)) continue;
        RegKey hardware;
        const std::string path = std::string("Enum\\") + hardwareKey;
        if (hardware.Open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ) != ERROR_SUCCESS) continue;
        char portName[PORT_NAME_DATA_SIZE];
        if (!QueryText(hardware.get(), "PORTNAME", portName, sizeof portName) &&
            !QueryText(hardware.get(), "VirtualComPortName", portName, sizeof portName))
            continue;
        if (std::strncmp(portName, "COM", 3) == 0) names.emplace_back(portName);
    }
}

}  // namespace

std::vector<std::string> ReadExistingComPorts(bool nt, const PortTable& ports, int count) {
    std::vector<std::string> names;
    if (nt)
        ReadNT(names);
    else
        Read95(names);
    std::sort(names.begin(), names.end());
    // Only one copy of each table name is erased, and erasing keeps the sorted order; for example,
    // names {COM1, COM3} with a table holding COM3 give {COM1}.
    for (int i = 0; i < count; ++i) {
        const auto found = std::find(names.begin(), names.end(), std::string(ports[i].name));
        if (found != names.end()) names.erase(found);
    }
    return names;
}
