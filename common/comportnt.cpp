/*
 * Registers virtual COM ports in the NT-family layout. AddComPortNT writes the COM number into the
 * lowest free "Port<i>" value of the driver service key, raises NumPorts and then adds the
 * device-manager entries. RemoveComPortNT deletes the first matching "Port<i>" value and lowers
 * NumPorts. It then always goes on to remove the device-manager entries.
 */
#include "common/comportnt.h"

#include <cstdio>
#include <cstring>

#include "common/devicemanager.h"
#include "common/regkey.h"
#include "common/regvalue.h"

namespace {

// Values of the driver key are enumerated with names and data of up to 50 bytes.
constexpr DWORD PORT_VALUE_SIZE = 50;

// The lowest index whose "Port<i>" value does not exist. Ports removed earlier leave gaps, and
// writing at NumPorts would then overwrite a live port.
int FirstFreePortIndex(HKEY key) {
    // With Port0 and Port2 present, this returns 1. Any query result other than "not found" counts
    // the index as taken.
    for (int index = 0;; ++index) {
        char name[16];
        std::snprintf(name, sizeof name, "Port%d", index);
        if (RegQueryValueExA(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_FILE_NOT_FOUND)
            return index;
    }
}

}  // namespace

int ComNumber(LPCSTR comName) {
    int number = 0;
    if (std::strlen(comName) < 3) return 0;
    // "COM12" gives 12, while "COM" and "LPT" give 0. Reading stops once the value reaches 100000,
    // so "COM1234567" gives 123456.
    for (const char* p = comName + 3; *p >= '0' && *p <= '9' && number < 100000; ++p)
        number = number * 10 + (*p - '0');
    return number;
}

int AddComPortNT(const Reporter& report, LPCSTR comName) {
    const int number = ComNumber(comName);
    RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, DRIVER_SERVICE_KEY, KEY_READ | KEY_SET_VALUE) !=
        ERROR_SUCCESS) {
        report.Info("AddComPortNT: Failed to open %s", DRIVER_SERVICE_KEY);
        return -1;
    }
    DWORD numPorts = 0;
    // NumPorts must exist. It is raised by one whatever index was chosen, so it counts ports
    // rather than tracking the highest index.
    if (!QueryDword(key.get(), "NumPorts", &numPorts)) {
        report.Info("AddComPortNT: Failed to get value for NumPorts");
        return -1;
    }
    char valueName[16];
    std::snprintf(valueName, sizeof valueName, "Port%d", FirstFreePortIndex(key.get()));
    if (SetDword(key.get(), valueName, static_cast<DWORD>(number)) != ERROR_SUCCESS) {
        report.Info("AddComPortNT: Failed to set %s", valueName);
        return -1;
    }
    if (SetDword(key.get(), "NumPorts", numPorts + 1) != ERROR_SUCCESS) {
        report.Info("AddComPortNT: Failed to set NumPorts to %d", static_cast<int>(numPorts + 1));
        return -1;
    }
    // Closed before the device-manager step, which opens other keys.
    key.Close();
    if (AddDeviceManagerKeys(Reporter{nullptr, report.sink}, number) != 0) {
        report.Info("AddComPortNT: Failed in AddDeviceManagerKeys");
        return -1;
    }
    return 0;
}

int RemoveComPortNT(const Reporter& report, LPCSTR comName) {
    const int number = ComNumber(comName);
    RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, DRIVER_SERVICE_KEY, KEY_READ | KEY_SET_VALUE) !=
        ERROR_SUCCESS) {
        report.Info("RemoveComPortNT could not open %s for COM port %d", DRIVER_SERVICE_KEY,
                    number);
        return -1;
    }
    LSTATUS deleted = ERROR_SUCCESS;
    DWORD numPorts = 0;
    // Without NumPorts, or with NumPorts at 0, no value is searched, but the device-manager
    // entries are still removed.
    if (QueryDword(key.get(), "NumPorts", &numPorts) && numPorts != 0) {
        for (DWORD index = 0;; ++index) {
            char name[PORT_VALUE_SIZE + 1] = {};
            DWORD nameSize = PORT_VALUE_SIZE;
            BYTE data[PORT_VALUE_SIZE] = {};
            DWORD dataSize = sizeof data;
            DWORD type = REG_NONE;
            const LSTATUS result =
                RegEnumValueA(key.get(), index, name, &nameSize, nullptr, &type, data, &dataSize);
            if (result == ERROR_MORE_DATA) continue;
            if (result != ERROR_SUCCESS) break;
            DWORD value = 0;
            // "NumPorts" does not match the "Port" prefix. Only 4-byte data is compared, and
            // values whose name or data exceed 50 bytes are skipped.
            if (std::strncmp(name, "Port", 4) != 0 || dataSize != sizeof value) continue;
            std::memcpy(&value, data, sizeof value);
            if (value != static_cast<DWORD>(number)) continue;
            deleted = RegDeleteValueA(key.get(), name);
            if (deleted == ERROR_SUCCESS) deleted = SetDword(key.get(), "NumPorts", numPorts - 1);
            // Enumeration stops at the first match, so the deletion never shifts an index still to
            // be read.
            break;
        }
    }
    key.Close();
    const int removed = RemoveDeviceManagerKeys(report, number);
    // A port whose value could not be deleted is still registered: that is a failure too.
    return deleted != ERROR_SUCCESS ? deleted : removed;
}
