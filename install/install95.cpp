/*
 * Installs a virtual COM port on the 95 family by first listing the COM ports the system already
 * knows and then registering one more. Install95 walks the configuration-manager entries under
 * HKEY_DYN_DATA, and ReadExistingPort follows each entry's HardWareKey to its Enum key, keeping
 * COM-named devices with their Driver and their I/O range, which FirstIoRange parses from the
 * entry's Allocation value. ChooseInstallPort then takes the install-table entry after the highest
 * one already taken. SetupDriverSection fills a driver name that SetupPortSection then uses, so
 * the two must run in that order.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "common/regkey.h"
#include "common/regvalue.h"
#include "install/install.h"

namespace {

constexpr char CONFIG_MANAGER_ENUM[] = "Config Manager\\Enum";
// First DWORD of an Allocation value; FirstIoRange parses records only for this version.
constexpr DWORD CM_VERSION = 0x400;
// Record type of an I/O range, whose base is at record offset 12 and end at 14.
constexpr DWORD IO_RESOURCE = 2;
// Read sizes: configuration-manager subkey names 20, HardWareKey 200, PORTNAME 20, Driver 30,
// Allocation 1000 bytes.
constexpr DWORD CM_NAME_SIZE = 21;
constexpr DWORD HARDWARE_KEY_SIZE = 200;
constexpr DWORD PORTNAME_SIZE = 20;
constexpr DWORD DRIVER_SIZE = 30;
constexpr DWORD ALLOCATION_SIZE = 1000;

struct InstallEntry {
    const char* name;
    WORD base;
};
// Order matters: ChooseInstallPort takes the entry after the highest one taken, and each range
// runs from base to base + 7, e.g. COM3 gives 0x3E8 to 0x3EF.
constexpr InstallEntry INSTALL_PORTS[] = {
    {"COM3", 0x3E8}, {"COM4", 0x2E8}, {"COM5", 0x108}, {"COM6", 0x110},
    {"COM7", 0x118}, {"COM8", 0x120}, {"COM9", 0x128},
};
constexpr int INSTALL_PORT_COUNT = sizeof INSTALL_PORTS / sizeof INSTALL_PORTS[0];

// Little-endian, whatever the host order; the caller must have 4 readable bytes at p.
DWORD ReadU32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 |
           static_cast<DWORD>(p[2]) << 16 | static_cast<DWORD>(p[3]) << 24;
}
WORD ReadU16(const BYTE* p) {
    return static_cast<WORD>(p[0] | p[1] << 8);
}

// Reads a text value of at most size - 1 bytes, always ending in a terminator.
// Reads one configuration-manager entry; appends it to the list when it is a COM port. Returns
// false after reporting a device key whose Driver cannot be read.
bool ReadExistingPort(const Reporter& report, const char* cmName, ExistingPort* ports, int* count) {
    const std::string cmPath = std::string(CONFIG_MANAGER_ENUM) + "\\" + cmName;
    RegKey cm;
    // An entry that cannot be followed is skipped with true, so enumeration goes on; only an
    // unreadable Driver stops the install.
    if (cm.Open(HKEY_DYN_DATA, cmPath.c_str(), KEY_READ) != ERROR_SUCCESS) return true;
    char hardwareKey[HARDWARE_KEY_SIZE + 1];
    if (!QueryText(cm.get(), "HardWareKey", hardwareKey, sizeof hardwareKey)) return true;
    const std::string devicePath = std::string("Enum\\") + hardwareKey;
    RegKey device;
    if (device.Open(HKEY_LOCAL_MACHINE, devicePath.c_str(), KEY_READ) != ERROR_SUCCESS) return true;
    char portName[PORTNAME_SIZE + 1];
    if (!QueryText(device.get(), "PORTNAME", portName, sizeof portName) &&
        !QueryText(device.get(), "VirtualComPortName", portName, sizeof portName))
        return true;
    // Non-COM devices such as LPT1 are not listed.
    if (std::strncmp(portName, "COM", 3) != 0) return true;
    char driver[DRIVER_SIZE + 1];
    std::memset(driver, 0, sizeof driver);
    // Reading at most 30 bytes into the zeroed 31-byte buffer leaves its last byte as the
    // terminator.
    DWORD got = DRIVER_SIZE;
    const LSTATUS read = RegQueryValueExA(device.get(), "Driver", nullptr, nullptr,
                                          reinterpret_cast<BYTE*>(driver), &got);
    if (read != ERROR_SUCCESS) {
        report.Error("Couldn't read Driver for %s: %d", devicePath.c_str(), static_cast<int>(read));
        return false;
    }

    // Needs *count below MAX_EXISTING_PORTS, which Install95 ensures by stopping at that limit.
    ExistingPort& port = ports[*count];
    port = ExistingPort{};
    std::snprintf(port.name, sizeof port.name, "%s", portName);
    std::snprintf(port.driver, sizeof port.driver, "%s", driver);
    BYTE allocation[ALLOCATION_SIZE];
    DWORD size = sizeof allocation;
    // Without a readable Allocation, base and end stay 0, which matches no install-table base, so
    // only the name counts.
    if (RegQueryValueExA(cm.get(), "Allocation", nullptr, nullptr, allocation, &size) ==
        ERROR_SUCCESS) {
        DWORD version = 0;
        if (FirstIoRange(allocation, size, &version, &port.base, &port.end) ==
            AllocationRead::UnknownVersion)
            report.Info("Don't recognize CM version 0x%x for %s", static_cast<unsigned>(version),
                        port.name);
    }
    ++*count;
    return true;
}

}  // namespace

AllocationRead FirstIoRange(const BYTE* data, std::size_t size, DWORD* version, WORD* base,
                            WORD* end) {
    *version = size >= 4 ? ReadU32(data) : 0;
    *base = *end = 0;
    // base and end are zeroed first, so every result but Found leaves them 0.
    if (*version != CM_VERSION) return AllocationRead::UnknownVersion;
    // Version and priority, then records of a 32-bit total length and a 32-bit type. A record
    // of length 0 would never end the walk, and one that runs past the data has no range.
    std::size_t offset = 8;
    // offset + 8 <= size also keeps size - offset below from underflowing.
    while (offset + 8 <= size) {
        const DWORD length = ReadU32(data + offset);
        const DWORD type = ReadU32(data + offset + 4);
        if (length == 0 || length > size - offset) break;
        // A length of at least 16 keeps bytes 12 to 15 inside the record; e.g. version 0x400, then
        // a 16-byte type-2 record at offset 8 with bytes E8 03 at offset 20 gives base 0x3E8.
        if (type == IO_RESOURCE && length >= 16) {
            *base = ReadU16(data + offset + 12);
            *end = ReadU16(data + offset + 14);
            return AllocationRead::Found;
        }
        offset += length;
    }
    return AllocationRead::NoIoRange;
}

bool ChooseInstallPort(const ExistingPort* ports, int count, PortResource* chosen) {
    // -1 stands for nothing taken, so entry 0 (COM3) is chosen.
    int highest = -1;
    for (int p = 0; p < count; ++p) {
        for (int i = 0; i < INSTALL_PORT_COUNT; ++i) {
            // E.g. COM1 at 0x3F8 matches nothing, while a port at 0x2E8 named anything takes COM4,
            // so COM5 at 0x108 is chosen.
            if (std::strcmp(ports[p].name, INSTALL_PORTS[i].name) == 0 ||
                ports[p].base == INSTALL_PORTS[i].base) {
                if (i > highest) highest = i;
                // A port counts once, at its first matching entry.
                break;
            }
        }
    }
    // COM9 taken means no room even when lower entries are free.
    if (highest == INSTALL_PORT_COUNT - 1) return false;
    const InstallEntry& entry = INSTALL_PORTS[highest + 1];
    *chosen = PortResource{};
    std::snprintf(chosen->name, sizeof chosen->name, "%s", entry.name);
    chosen->base = entry.base;
    chosen->end = static_cast<WORD>(entry.base + 7);
    return true;
}

int Install95(const Reporter& report) {
    RegKey enumKey;
    const LSTATUS opened = enumKey.Open(HKEY_DYN_DATA, CONFIG_MANAGER_ENUM, KEY_READ);
    if (opened != ERROR_SUCCESS) {
        report.Error("Couldn't open %s: %d", CONFIG_MANAGER_ENUM, static_cast<int>(opened));
        return -1;
    }
    ExistingPort ports[MAX_EXISTING_PORTS];
    int count = 0;
    for (DWORD index = 0;; ++index) {
        char name[CM_NAME_SIZE];
        const LSTATUS result = RegEnumKeyA(enumKey.get(), index, name, sizeof name);
        // A name longer than 20 characters is skipped and the index still advances.
        if (result == ERROR_MORE_DATA) continue;
        // ERROR_NO_MORE_ITEMS, or any other failure, ends the walk with what was read so far.
        if (result != ERROR_SUCCESS) break;
        if (!ReadExistingPort(report, name, ports, &count)) return -1;
        // Stops before the array overflows; later ports play no part in the choice.
        if (count == MAX_EXISTING_PORTS) {
            report.Info("Too many ports! (%d)", MAX_EXISTING_PORTS);
            break;
        }
    }
    PortResource chosen;
    if (!ChooseInstallPort(ports, count, &chosen)) {
        report.Error("Can't find a free resource");
        return -1;
    }
    char driverName[SECTION_NAME_SIZE];
    if (SetupDriverSection(report, driverName, false) != ERROR_SUCCESS) {
        report.Error("Error setting up driver section in Registry");
        return -1;
    }
    if (SetupPortSection(report, driverName, chosen, PortSectionStyle::Installer) !=
        ERROR_SUCCESS) {
        report.Error("Error setting up port section in Registry");
        return -1;
    }
    return 0;
}
