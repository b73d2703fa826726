/*
 * Thin wrappers over the ANSI registry value calls, returning whether a read succeeded or the
 * registry result of a write.
 */
#include "common/regvalue.h"

#include <cstring>

bool QueryText(HKEY key, LPCSTR name, char* text, DWORD size) {
    std::memset(text, 0, size);
    // Passing size - 1 keeps the last byte zero; size must be at least 1.
    DWORD got = size - 1;
    return RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &got) ==
           ERROR_SUCCESS;
}

bool QueryDword(HKEY key, LPCSTR name, DWORD* value) {
    DWORD size = sizeof *value;
    // The type is not checked, so any value of at most four bytes is read into *value.
    return RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) ==
           ERROR_SUCCESS;
}

LSTATUS SetDword(HKEY key, LPCSTR name, DWORD value) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
}

LSTATUS SetText(HKEY key, LPCSTR name, const char* text, bool withZero) {
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>(std::strlen(text) + (withZero ? 1 : 0)));
}
