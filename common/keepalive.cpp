#include "common/keepalive.h"

#include <cstdio>
#include <cstring>

#include "common/regkey.h"
#include "common/settings.h"

namespace {

constexpr char NT_KEY[] = "System\\CurrentControlSet\\Services\\TCPIP\\Parameters";
constexpr char WIN95_KEY[] = "System\\CurrentControlSet\\Services\\VxD\\MSTCP";
constexpr char VALUE_NAME[] = "KeepAliveTime";
// The value is read into 4 bytes on the NT family and 20 on the 95 family.
constexpr DWORD NT_READ_SIZE = 4;
constexpr DWORD WIN95_READ_SIZE = 20;

const char* KeyPath() {
    return isNT ? NT_KEY : WIN95_KEY;
}

DWORD LeadingDecimal(const char* text) {
    DWORD value = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
    return value;
}

}  // namespace

int ReadKeepAliveTime(DWORD* milliseconds) {
    RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, KeyPath(), KEY_READ) != ERROR_SUCCESS) return -1;
    char data[WIN95_READ_SIZE + 1] = {};
    DWORD size = isNT ? NT_READ_SIZE : WIN95_READ_SIZE;
    DWORD type = REG_NONE;
    if (RegQueryValueExA(key.get(), VALUE_NAME, nullptr, &type, reinterpret_cast<BYTE*>(data),
                         &size) != ERROR_SUCCESS) {
        *milliseconds = DEFAULT_KEEP_ALIVE_TIME;
    } else if (type == REG_DWORD && size == sizeof(DWORD)) {
        std::memcpy(milliseconds, data, sizeof(DWORD));
    } else if (type == REG_SZ) {
        // Only the 95 family writes text; a short text found on the NT family reads the same way.
        *milliseconds = LeadingDecimal(data);
    }
    return 0;
}

int WriteKeepAliveTime(DWORD milliseconds) {
    RegKey key;
    // The TCP/IP parameters key always exists on Windows; a fresh registry here gets it.
    if (key.Create(HKEY_LOCAL_MACHINE, KeyPath(), KEY_SET_VALUE) != ERROR_SUCCESS) return -1;
    LSTATUS result;
    if (isNT) {
        result = RegSetValueExA(key.get(), VALUE_NAME, 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&milliseconds), sizeof milliseconds);
    } else {
        char text[16];
        const int length =
            std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(milliseconds));
        result =
            RegSetValueExA(key.get(), VALUE_NAME, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                           static_cast<DWORD>(length + 1));
    }
    return result == ERROR_SUCCESS ? 0 : -1;
}
