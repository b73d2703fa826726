// An open registry key that closes itself: every key the system opens has one owner.
#pragma once

#include "platform/registry.h"

class RegKey {
  public:
    RegKey() = default;
    ~RegKey() { Close(); }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    RegKey(RegKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
    RegKey& operator=(RegKey&& other) noexcept {
        if (this != &other) {
            Close();
            key_ = other.key_;
            other.key_ = nullptr;
        }
        return *this;
    }

    // Opens an existing key (never creates one); returns the registry result.
    LSTATUS Open(HKEY root, LPCSTR path, REGSAM access) {
        Close();
        LSTATUS result = RegOpenKeyExA(root, path, 0, access, &key_);
        if (result != ERROR_SUCCESS) key_ = nullptr;
        return result;
    }
    // Opens a key, creating it (and missing keys above it) when it does not exist. *disposition,
    // when given, tells which of the two happened.
    LSTATUS Create(HKEY root, LPCSTR path, REGSAM access, DWORD* disposition = nullptr) {
        Close();
        LSTATUS result = RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                         nullptr, &key_, disposition);
        if (result != ERROR_SUCCESS) key_ = nullptr;
        return result;
    }
    void Close() {
        if (key_) RegCloseKey(key_);
        key_ = nullptr;
    }
    HKEY get() const { return key_; }
    explicit operator bool() const { return key_ != nullptr; }

  private:
    HKEY key_ = nullptr;
};
