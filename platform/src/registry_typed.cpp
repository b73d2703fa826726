// RegGetValueA: a value read only as the type its reader expects.
#include "platform/registry.h"

LSTATUS RegGetValueA(HKEY key, LPCSTR subKey, LPCSTR valueName, DWORD flags, LPDWORD type,
                     void* data, LPDWORD dataSize) {
    if (subKey && *subKey) return ERROR_INVALID_PARAMETER;
    DWORD found = REG_NONE;
    DWORD size = 0;
    LSTATUS status = RegQueryValueExA(key, valueName, nullptr, &found, nullptr, &size);
    if (status != ERROR_SUCCESS) return status;
    // Type n is allowed by bit n of the flags (REG_NONE 1, REG_SZ 2, REG_BINARY 8, ...).
    if (found > 15 || !(flags & (DWORD{1} << found))) return ERROR_UNSUPPORTED_TYPE;
    if (found == REG_DWORD && size != sizeof(DWORD)) return ERROR_DATATYPE_MISMATCH;
    // Read again for the data: a writer in between may have changed the type as well.
    DWORD now = REG_NONE;
    status = RegQueryValueExA(key, valueName, nullptr, &now, static_cast<BYTE*>(data), dataSize);
    if (status == ERROR_SUCCESS && now != found) return ERROR_UNSUPPORTED_TYPE;
    if (type) *type = now;
    return status;
}
