// Shared by the settings tests: a private registry for the test program, helpers that write and
// read raw registry values, and a fixture that starts each test from empty keys.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/settings.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "support/test_env.h"

namespace settingstest {

inline constexpr char kSettingsKey[] = "SOFTWARE\\Halvane\\Zaruvi Dirizodovu\\3.0";
inline constexpr char kDriverKey[] = "System\\CurrentControlSet\\Services\\Hvxredsc";
inline constexpr char kPortsKey[] = "Enum\\Root\\Ports";

struct StoredValue {
    DWORD type;
    std::string bytes;
    bool operator==(const StoredValue&) const = default;
};

inline void SetValue(const std::string& key, const std::string& name, DWORD type,
                     const std::string& bytes) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS)
        << key;
    EXPECT_EQ(RegSetValueExA(k, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS)
        << key << "\\" << name;
    RegCloseKey(k);
}

inline std::string DwordBytes(DWORD value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

inline void SetDword(const std::string& key, const std::string& name, DWORD value) {
    SetValue(key, name, REG_DWORD, DwordBytes(value));
}

// A REG_SZ value, with its terminating NUL unless told otherwise.
inline void SetSz(const std::string& key, const std::string& name, const std::string& text,
                  bool withNul = true) {
    SetValue(key, name, REG_SZ, withNul ? text + std::string(1, '\0') : text);
}

inline void CreateKey(const std::string& key) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

inline bool KeyExists(const std::string& key) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}

inline std::optional<StoredValue> GetValue(const std::string& key, const std::string& name) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return std::nullopt;
    std::optional<StoredValue> result;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExA(k, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        std::string bytes(size, '\0');
        if (RegQueryValueExA(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()),
                             &size) == ERROR_SUCCESS)
            result = StoredValue{type, bytes.substr(0, size)};
    }
    RegCloseKey(k);
    return result;
}

// Every value of a key, by name.
inline std::map<std::string, StoredValue> AllValues(const std::string& key) {
    std::map<std::string, StoredValue> values;
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return values;
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD nameSize = sizeof name;
        BYTE data[1024];
        DWORD dataSize = sizeof data;
        DWORD type = 0;
        if (RegEnumValueA(k, index, name, &nameSize, nullptr, &type, data, &dataSize) !=
            ERROR_SUCCESS)
            break;
        values[std::string(name, nameSize)] =
            StoredValue{type, std::string(reinterpret_cast<const char*>(data), dataSize)};
    }
    RegCloseKey(k);
    return values;
}

// Gives a key a DACL that lets everyone read it and nobody write it, or (readOnly false) takes the
// DACL away again. The creator owns the key and so may always change its DACL.
inline void SetKeyReadOnly(const std::string& key, bool readOnly) {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, WRITE_DAC, &k), ERROR_SUCCESS);
    SECURITY_DESCRIPTOR sd{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    alignas(DWORD) BYTE aclBuffer[256] = {};
    PACL acl = reinterpret_cast<PACL>(aclBuffer);
    PSID world = nullptr;
    if (readOnly) {
        SID_IDENTIFIER_AUTHORITY authority = SECURITY_WORLD_SID_AUTHORITY;
        ASSERT_TRUE(AllocateAndInitializeSid(&authority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                             &world));
        ASSERT_TRUE(InitializeAcl(acl, sizeof aclBuffer, ACL_REVISION));
        ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, KEY_READ, world));
    }
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, readOnly, readOnly ? acl : nullptr, FALSE));
    EXPECT_EQ(RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, &sd), ERROR_SUCCESS);
    if (world) FreeSid(world);
    RegCloseKey(k);
}

// The driver's port list of the NT family: NumPorts and "Port%d" for each given COM number
// (nullopt: the value is left out).
inline void SetNtPorts(DWORD numPorts, const std::vector<std::optional<DWORD>>& comNumbers) {
    SetDword(kDriverKey, "NumPorts", numPorts);
    for (std::size_t i = 0; i < comNumbers.size(); ++i)
        if (comNumbers[i]) SetDword(kDriverKey, "Port" + std::to_string(i), *comNumbers[i]);
}

// One private registry for the whole test program; each test starts from empty keys.
class SettingsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { env_ = new vsptest::TempEnv(); }
    static void TearDownTestSuite() {
        delete env_;
        env_ = nullptr;
    }

    void SetUp() override {
        for (const char* key : {"SOFTWARE\\Halvane", kDriverKey, "Enum"})
            SHDeleteKeyA(HKEY_LOCAL_MACHINE, key);
        isNT = 1;
        table = std::make_unique<PortTable>();
    }
    void TearDown() override { isNT = 0; }

    static vsptest::TempEnv& env() { return *env_; }

    std::unique_ptr<PortTable> table;

  private:
    static inline vsptest::TempEnv* env_ = nullptr;
};

}  // namespace settingstest
