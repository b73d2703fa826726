/*
 * Creates keys under HKEY_LOCAL_MACHINE and writes the values the driver and settings code read.
 * Each failed registry call is recorded as a non-fatal gtest failure naming the path or value.
 * Every writer opens or creates its key, writes and closes it, so calls may come in any order or
 * repeat, and a later write of a name replaces the earlier one. makeKeyReadOnlyForEveryone instead
 * needs an existing key and returns its status.
 */
#include "support/registry_fixture.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/registry.h"
#include "platform/security.h"

namespace vsptest {
namespace {

HKEY createKey(const char* path) {
    HKEY key = nullptr;
    // Opens the key if it exists, else creates it. On failure the failure is recorded and nullptr
    // is returned, so createDriverServiceKey skips the close.
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS)
        << path;
    return key;
}

void setDword(HKEY key, const std::string& name, DWORD value) {
    // Writes the four bytes of the DWORD as they lie in memory.
    EXPECT_EQ(RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&value),
                             sizeof value),
              ERROR_SUCCESS)
        << name;
}

}  // namespace

void createDriverServiceKey() {
    if (HKEY key = createKey(kDriverKey)) RegCloseKey(key);
}

void installDriver95() {
    HKEY key = createKey("System\\CurrentControlSet\\Services\\Class\\Ports\\0001");
    static const char kDriver[] = "hvxred.vxd";
    // sizeof kDriver counts the terminating zero, so 11 bytes are stored for the 10 characters.
    EXPECT_EQ(RegSetValueExA(key, "PortDriver", 0, REG_SZ, reinterpret_cast<const BYTE*>(kDriver),
                             sizeof kDriver),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

void writePortList(const std::vector<int>& comNumbers) {
    HKEY key = createKey(kDriverKey);
    setDword(key, "NumPorts", static_cast<DWORD>(comNumbers.size()));
    // E.g. {5, 7} gives NumPorts = 2, Port0 = 5 and Port1 = 7.
    for (size_t i = 0; i < comNumbers.size(); ++i)
        setDword(key, "Port" + std::to_string(i), static_cast<DWORD>(comNumbers[i]));
    RegCloseKey(key);
}

void writeSetting(const std::string& name, const std::string& text) {
    HKEY key = createKey(kSettingsKey);
    EXPECT_EQ(
        RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1)),
        ERROR_SUCCESS);
    RegCloseKey(key);
}

void writeSetting(const std::string& name, DWORD value) {
    HKEY key = createKey(kSettingsKey);
    setDword(key, name, value);
    RegCloseKey(key);
}

LSTATUS makeKeyReadOnlyForEveryone(const char* path) {
    SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY;
    PSID world = nullptr;
    // One subauthority of the world authority, SECURITY_WORLD_RID (0), gives the Everyone SID.
    AllocateAndInitializeSid(&worldAuthority, 1, 0, 0, 0, 0, 0, 0, 0, 0, &world);
    // 256 bytes hold the ACL header plus one allowed ACE carrying that SID.
    std::vector<BYTE> aclBytes(256);
    auto* acl = reinterpret_cast<PACL>(aclBytes.data());
    InitializeAcl(acl, static_cast<DWORD>(aclBytes.size()), ACL_REVISION);
    AddAccessAllowedAce(acl, ACL_REVISION, KEY_READ, world);
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    // The DACL is present with only a read-allowed ACE. Any access no ACE grants is denied, so
    // nobody may write.
    SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
    HKEY key = nullptr;
    // WRITE_DAC is the only right needed to replace the DACL.
    LSTATUS result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, WRITE_DAC, &key);
    if (result == ERROR_SUCCESS) {
        result = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &sd);
        RegCloseKey(key);
    }
    // The SID is freed on both paths, after the security has been set or the open has failed.
    FreeSid(world);
    return result;
}

}  // namespace vsptest
