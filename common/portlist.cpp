#include "common/portlist.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/regkey.h"
#include "platform/system.h"

namespace {

constexpr char DRIVER_KEY[] = "System\\CurrentControlSet\\Services\\Hvxredsc";
constexpr char PORTS_KEY[] = "Enum\\Root\\Ports";
constexpr char MANUFACTURER[] = "Halvane";

// The subkey name is read into 8 characters, the Mfg text into 16 and PORTNAME into 8 (with
// their terminators): longer values fail to read, which the rules above rely on.
constexpr DWORD SUBKEY_NAME_SIZE = 8;
constexpr DWORD MFG_SIZE = 16;
constexpr DWORD PORTNAME_SIZE = PORT_NAME_SIZE;

// A number only when stored as one: the driver reads the same values the same way, so that both
// see the same ports. A value of another type is ignored, and the trace says so.
bool QueryDword(HKEY key, LPCSTR name, DWORD* value) {
    DWORD data = 0;
    DWORD size = sizeof data;
    const LSTATUS status =
        RegGetValueA(key, nullptr, name, RRF_RT_REG_DWORD, nullptr, &data, &size);
    if (status == ERROR_UNSUPPORTED_TYPE || status == ERROR_DATATYPE_MISMATCH) {
        char text[96];
        std::snprintf(text, sizeof text, "Port list: %s is not a REG_DWORD; ignored\n", name);
        OutputDebugStringA(text);
    }
    if (status != ERROR_SUCCESS) return false;
    *value = data;
    return true;
}

// Reads a text value of at most `size` bytes into buf (size + 1 bytes, zero-filled first), so
// that a value stored without its terminator still ends in one.
bool QueryText(HKEY key, LPCSTR name, char* buf, DWORD size) {
    std::memset(buf, 0, size + 1);
    DWORD got = size;
    return RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &got) ==
           ERROR_SUCCESS;
}

void ClearNames(PortSettings* recs) {
    for (int i = 0; i < MAX_PORTS; ++i) {
        std::memset(recs[i].name, 0, sizeof recs[i].name);
        recs[i].present = 0;
    }
}

}  // namespace

int BuildPortListNT(PortSettings* recs) {
    ClearNames(recs);
    RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, DRIVER_KEY, KEY_READ) != ERROR_SUCCESS) return 0;
    DWORD numPorts = 0;
    if (!QueryDword(key.get(), "NumPorts", &numPorts)) return 0;
    const int count = numPorts > MAX_PORTS ? MAX_PORTS : static_cast<int>(numPorts);
    for (int i = 0; i < count; ++i) {
        char valueName[16];
        std::snprintf(valueName, sizeof valueName, "Port%d", i);
        DWORD number = 0;
        if (!QueryDword(key.get(), valueName, &number)) continue;
        // "COM" and at most four digits fit the 7 characters; a larger number would have to be
        // cut into the name of another port, so it is left out like a missing value.
        char name[32];
        const int n =
            std::snprintf(name, sizeof name, "COM%lu", static_cast<unsigned long>(number));
        if (n < 0 || n >= PORT_NAME_SIZE) continue;
        std::memcpy(recs[i].name, name, static_cast<std::size_t>(n) + 1);
        recs[i].present = 1;
    }
    return count;
}

int BuildPortList95(PortSettings* recs) {
    ClearNames(recs);
    RegKey ports;
    if (ports.Open(HKEY_LOCAL_MACHINE, PORTS_KEY, KEY_READ) != ERROR_SUCCESS) return 0;
    int count = 0;
    for (DWORD index = 0; count < MAX_PORTS; ++index) {
        char subkey[SUBKEY_NAME_SIZE + 1] = {};
        if (RegEnumKeyA(ports.get(), index, subkey, SUBKEY_NAME_SIZE) != ERROR_SUCCESS) break;
        const std::string path = std::string(PORTS_KEY) + "\\" + subkey;
        RegKey device;
        if (device.Open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ) != ERROR_SUCCESS) continue;
        char mfg[MFG_SIZE + 1];
        if (!QueryText(device.get(), "Mfg", mfg, MFG_SIZE) || std::strcmp(mfg, MANUFACTURER) != 0)
            continue;
        // A PORTNAME that cannot be read still counts, with an empty name. So does one of 8
        // characters stored without its terminator: it fits the read but not the field, and a
        // cut name would be another port's.
        char portName[PORTNAME_SIZE + 1];
        if (QueryText(device.get(), "PORTNAME", portName, PORTNAME_SIZE) &&
            std::strlen(portName) < sizeof recs[count].name)
            std::memcpy(recs[count].name, portName, std::strlen(portName) + 1);
        recs[count].present = 1;
        ++count;
    }
    return count;
}
