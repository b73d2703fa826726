// QueryDosDeviceA: the machine's COM ports from the serial device map, and fixed other names.
#include <strings.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/fileio.h"
#include "platform/registry.h"
#include "registry_key.h"

namespace {

constexpr char kSerialMap[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// Names every machine has, with the devices they stand for.
constexpr std::pair<const char*, const char*> kFixedNames[] = {
    {"NUL", "\\Device\\Null"},
    {"PRN", "\\DosDevices\\LPT1"},
    {"AUX", "\\DosDevices\\COM1"},
    {"PIPE", "\\Device\\NamedPipe"},
    {"MAILSLOT", "\\Device\\MailSlot"},
    {"C:", "\\Device\\HarddiskVolume1"},
    {"PhysicalDrive0", "\\Device\\Harddisk0\\DR0"},
};

DWORD fail(LONG code) {
    SetLastError(static_cast<DWORD>(code));
    return 0;
}

// (name, target) of every DOS device; the registry's error when the serial map cannot be read.
LONG listDevices(std::vector<std::pair<std::string, std::string>>* out) {
    platform::RegKey map;
    const LONG error = map.open(HKEY_LOCAL_MACHINE, kSerialMap, KEY_QUERY_VALUE);
    if (error == ERROR_SUCCESS) {
        for (DWORD index = 0;; ++index) {
            char device[256];
            DWORD deviceSize = sizeof device;
            char com[64] = {};
            DWORD comSize = sizeof com - 1;
            DWORD type = 0;
            const LONG got = RegEnumValueA(map.get(), index, device, &deviceSize, nullptr, &type,
                                           reinterpret_cast<BYTE*>(com), &comSize);
            if (got == ERROR_NO_MORE_ITEMS) break;
            // A value that is too long or not text names no COM port; the rest of the map still
            // counts.
            if (got != ERROR_SUCCESS || type != REG_SZ) continue;
            const std::string name(com, strnlen(com, comSize));
            if (!name.empty()) out->emplace_back(name, device);
        }
    } else if (error != ERROR_FILE_NOT_FOUND) {
        return error;
    }
    for (const auto& [name, target] : kFixedNames) out->emplace_back(name, target);
    return ERROR_SUCCESS;
}

}  // namespace

DWORD QueryDosDeviceA(LPCSTR deviceName, LPSTR targetPath, DWORD max) {
    if (!targetPath) return fail(ERROR_INVALID_PARAMETER);
    std::vector<std::pair<std::string, std::string>> devices;
    const LONG error = listDevices(&devices);
    if (error != ERROR_SUCCESS) return fail(error);
    std::string out;
    if (deviceName) {
        bool found = false;
        for (const auto& [name, target] : devices)
            if (strcasecmp(name.c_str(), deviceName) == 0) {
                out = target + '\0';
                found = true;
                break;
            }
        if (!found) return fail(ERROR_FILE_NOT_FOUND);
    } else {
        for (const auto& [name, target] : devices) out += name + '\0';
    }
    out += '\0';
    if (out.size() > max) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(targetPath, out.data(), out.size());
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(out.size());
}
