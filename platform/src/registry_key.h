// An open registry key with one owner, and the two reads the platform's own code needs of it.
#pragma once

#include <cstring>
#include <string>

#include "platform/registry.h"

namespace platform {

class RegKey {
  public:
    RegKey() = default;
    explicit RegKey(const char* path, REGSAM access = KEY_READ, HKEY root = HKEY_LOCAL_MACHINE) {
        open(root, path, access);
    }
    ~RegKey() { reset(); }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    // Opens `path` below `root`; the result is the registry's.
    LONG open(HKEY root, const char* path, REGSAM access) {
        reset();
        const LONG error = RegOpenKeyExA(root, path, 0, access, &key_);
        if (error != ERROR_SUCCESS) key_ = nullptr;
        return error;
    }
    // Closing keeps the thread's last error: a key closed on the way out of a failing call must
    // not wipe the error that call left.
    void reset() {
        if (key_) {
            const DWORD error = GetLastError();
            RegCloseKey(key_);
            SetLastError(error);
        }
        key_ = nullptr;
    }
    HKEY get() const { return key_; }
    explicit operator bool() const { return key_ != nullptr; }

    bool dword(const char* name, DWORD* value) const {
        DWORD size = sizeof *value;
        return key_ &&
               RegQueryValueExA(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value),
                                &size) == ERROR_SUCCESS &&
               size == sizeof *value;
    }
    // A text value of at most `max` bytes; one stored without its terminator reads the same.
    bool text(const char* name, std::size_t max, std::string* value) const {
        char buffer[512] = {};
        DWORD size = static_cast<DWORD>(max < sizeof buffer ? max : sizeof buffer - 1);
        if (!key_ || RegQueryValueExA(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer),
                                      &size) != ERROR_SUCCESS)
            return false;
        *value = std::string(buffer, strnlen(buffer, size));
        return true;
    }

  private:
    HKEY key_ = nullptr;
};

}  // namespace platform
