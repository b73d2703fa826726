/*
 * Changes access to registry keys and a privilege of the process token for the set-up code.
 * AddAceToKey is the core: it reads a key's DACL, copies every entry into a new list with room for
 * one more, appends an allow entry and writes the list back. AddWorldSecurity calls it with the
 * Everyone SID, and the subkey walkers call that on each key before opening it for other work.
 * SaveSD and RestoreSD carry a DACL through a caller's buffer, so a key can be widened and later
 * put back. FindFreeKeyNumber picks a new subkey name from the numbers that existing names start
 * with.
 */
#include "common/regsecurity.h"

#include <bitset>
#include <cstdio>
#include <vector>

#include "common/regkey.h"
#include "platform/kernel.h"

namespace {

// Subkey names are enumerated into this many characters: any registry name fits.
constexpr DWORD ANY_KEY_NAME_SIZE = 256;
// Candidate numbers are 0 to 2047, which both four digits and the bitset in FindFreeKeyNumber
// hold; LeadingNumber caps at this value, which also keeps a long run of digits from overflowing.
constexpr int KEY_NUMBERS = 2048;

// The Everyone SID, freed on scope exit.
class WorldSid {
  public:
    WorldSid() {
        SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
        // One sub-authority, the world RID; on failure sid_ is left null, and AddWorldSecurity
        // checks get() before using it.
        if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &sid_))
            sid_ = nullptr;
    }
    ~WorldSid() {
        if (sid_) FreeSid(sid_);
    }
    WorldSid(const WorldSid&) = delete;
    WorldSid& operator=(const WorldSid&) = delete;
    PSID get() const { return sid_; }

  private:
    PSID sid_ = nullptr;
};

// The number a key name starts with, or KEY_NUMBERS when it is that large or larger. A name that
// does not start with a digit reads as 0.
int LeadingNumber(const char* name) {
    int value = 0;
    for (const char* p = name; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Example: "0012ab" reads 0, 0, 1, 12 and returns 12; "2050" reaches 2050 at its fourth
        // digit and returns 2048, which FindFreeKeyNumber then ignores.
        if (value >= KEY_NUMBERS) return KEY_NUMBERS;
    }
    return value;
}

}  // namespace

LONG SetCurrentPrivilege(const Reporter& report, LPCSTR privilege, BOOL enable, BOOL* previous) {
    LUID luid{};
    if (!LookupPrivilegeValueA(nullptr, privilege, &luid)) return ERROR_NO_SUCH_PRIVILEGE;

    HANDLE token = nullptr;
    const BOOL opened =
        OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token);
    if (!opened) {
        const LONG error = static_cast<LONG>(GetLastError());
        // The box appears only for sinks that ask for it; the error code is returned either way.
        if (report.sink.ReportsTokenFailure())
            report.Error("OpenProcessToken Failed in SetCurrentPrivilege: rv %d error %d", opened,
                         error);
        return error;
    }

    TOKEN_PRIVILEGES asked{};
    asked.PrivilegeCount = 1;
    asked.Privileges[0].Luid = luid;
    asked.Privileges[0].Attributes = 0;
    TOKEN_PRIVILEGES before{};
    DWORD beforeSize = sizeof before;
    // This first call disables the privilege (attributes 0) only to learn its prior state in
    // before; the second call below sets the wanted state. The outcome is read from GetLastError
    // because the call can succeed while setting ERROR_NOT_ALL_ASSIGNED when the token lacks the
    // privilege.
    AdjustTokenPrivileges(token, FALSE, &asked, sizeof asked, &before, &beforeSize);
    LONG error = static_cast<LONG>(GetLastError());
    if (error == ERROR_SUCCESS) {
        // The previous state lists only what the call changed: an empty list means the
        // privilege was already disabled, and the list to apply must still name it.
        if (before.PrivilegeCount == 0) {
            before.PrivilegeCount = 1;
            before.Privileges[0].Luid = luid;
            before.Privileges[0].Attributes = 0;
        }
        if (previous) *previous = (before.Privileges[0].Attributes & SE_PRIVILEGE_ENABLED) ? 1 : 0;
        // Example: a privilege that was enabled comes back in before with SE_PRIVILEGE_ENABLED, so
        // *previous is 1; with enable zero the bit is cleared and it stays disabled, with enable
        // non-zero it is switched back on.
        if (enable)
            before.Privileges[0].Attributes |= SE_PRIVILEGE_ENABLED;
        else
            before.Privileges[0].Attributes &= ~SE_PRIVILEGE_ENABLED;
        AdjustTokenPrivileges(token, FALSE, &before, sizeof before, nullptr, nullptr);
        error = static_cast<LONG>(GetLastError());
    }
    CloseHandle(token);
    return error;
}

int AddAceToKey(const Reporter& report, HKEY key, PSID sid, ACCESS_MASK mask) {
    std::vector<BYTE> read(SECURITY_DESCRIPTOR_BUFFER_SIZE);
    DWORD readSize = SECURITY_DESCRIPTOR_BUFFER_SIZE;
    if (RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, read.data(), &readSize) !=
        ERROR_SUCCESS) {
        report.Error("Error %d:RegGetKeySecurity", static_cast<int>(GetLastError()));
        return 0;
    }
    SECURITY_DESCRIPTOR descriptor;
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) {
        report.Error("Error %d:InitializeSecurityDescriptor", static_cast<int>(GetLastError()));
        return 0;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL oldAcl = nullptr;
    if (!GetSecurityDescriptorDacl(read.data(), &present, &oldAcl, &defaulted)) {
        report.Error("Error %d:GetSecurityDescriptorDacl", static_cast<int>(GetLastError()));
        return 0;
    }
    // A key without a DACL grants everyone everything; it is widened like a key with an empty
    // list, which ends up granting the same to Everyone, instead of failing on the missing list.
    ACL_SIZE_INFORMATION oldSize{0, sizeof(ACL), 0};
    if (present && oldAcl &&
        !GetAclInformation(oldAcl, &oldSize, sizeof oldSize, AclSizeInformation)) {
        report.Error("Error %d:GetAclInformation", static_cast<int>(GetLastError()));
        return 0;
    }

    // An allow entry takes 8 bytes (header and mask) plus the SID. Example: an old list using 28
    // bytes and the 12-byte Everyone SID give 48; a key without a DACL starts from the 8-byte
    // empty header, giving 28.
    const DWORD newSize = oldSize.AclBytesInUse + GetLengthSid(sid) + 8;
    std::vector<BYTE> newAclBytes(newSize, 0);
    auto* newAcl = reinterpret_cast<PACL>(newAclBytes.data());
    if (!InitializeAcl(newAcl, newSize, ACL_REVISION)) {
        report.Error("Error %d:InitializeAcl", static_cast<int>(GetLastError()));
        return 0;
    }
    if (present && oldAcl) {
        // Existing entries are copied in their order; MAXDWORD appends each at the end, and the
        // new allow entry goes after all of them.
        for (DWORD i = 0; i < oldSize.AceCount; ++i) {
            LPVOID ace = nullptr;
            if (!GetAce(oldAcl, i, &ace)) {
                report.Error("Error %d:GetAce", static_cast<int>(GetLastError()));
                return 0;
            }
            if (!AddAce(newAcl, ACL_REVISION, MAXDWORD, ace,
                        static_cast<ACE_HEADER*>(ace)->AceSize)) {
                report.Error("Error %d:AddAce", static_cast<int>(GetLastError()));
                return 0;
            }
        }
    }
    if (!AddAccessAllowedAce(newAcl, ACL_REVISION, mask, sid)) {
        report.Error("Error %d:AddAccessAllowedAce", static_cast<int>(GetLastError()));
        return 0;
    }
    // The descriptor points into newAclBytes, so both must stay alive until RegSetKeySecurity
    // below.
    if (!SetSecurityDescriptorDacl(&descriptor, TRUE, newAcl, FALSE)) {
        report.Error("Error %d:SetSecurityDescriptorDacl", static_cast<int>(GetLastError()));
        return 0;
    }
    return RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &descriptor) == ERROR_SUCCESS ? 1 : 0;
}

int AddWorldSecurity(const Reporter& report, HKEY key) {
    WorldSid world;
    if (!world.get()) return 0;
    return AddAceToKey(report, key, world.get(), WORLD_ACCESS_MASK);
}

int SaveSD(const Reporter& report, HKEY key, PSECURITY_DESCRIPTOR buffer, DWORD size) {
    const LSTATUS result = RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, buffer, &size);
    if (result != ERROR_SUCCESS) {
        report.Error("Error %d:SaveSD,RegGetKeySecurity", static_cast<int>(result));
        return 0;
    }
    return 1;
}

int RestoreSD(const Reporter& report, HKEY key, PSECURITY_DESCRIPTOR buffer) {
    const LSTATUS result = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, buffer);
    if (result != ERROR_SUCCESS) {
        report.Error("Error %d:RestoreSD,RegSetKeySecurity", static_cast<int>(result));
        return 0;
    }
    return 1;
}

int AddWorldSecurityAndSubKeys(const Reporter& report, HKEY key) {
    // The key's own result is not checked; only direct subkeys are widened, not their children,
    // and enumeration walks rising indexes because nothing is removed.
    AddWorldSecurity(report, key);
    for (DWORD index = 0;; ++index) {
        char name[ANY_KEY_NAME_SIZE];
        if (RegEnumKeyA(key, index, name, sizeof name) != ERROR_SUCCESS) break;
        RegKey sub;
        // READ_CONTROL and WRITE_DAC are the rights AddAceToKey needs to read and rewrite the
        // list.
        const LSTATUS result = sub.Open(key, name, READ_CONTROL | WRITE_DAC);
        if (result != ERROR_SUCCESS) {
            report.Error("AddWorldSecurityAndSubKeys: Failed to open key %s, Error %d", name,
                         static_cast<int>(result));
            return 0;
        }
        AddWorldSecurity(report, sub.get());
    }
    return 1;
}

int DelKeyAndSubKeys(const Reporter& report, HKEY parent, LPCSTR subKey) {
    RegKey key;
    if (key.Open(parent, subKey, READ_CONTROL | WRITE_DAC) != ERROR_SUCCESS) return 0;
    AddWorldSecurity(report, key.get());
    // Rights are checked when a key is opened, so the key is opened again after its DACL has been
    // widened, to gain the write and enumerate rights the deletion needs; Open closes the first
    // handle.
    LSTATUS result = key.Open(parent, subKey, KEY_WRITE | KEY_ENUMERATE_SUB_KEYS);
    if (result != ERROR_SUCCESS) {
        report.Error("DelKeyAndSubKeys: Failed to reopen key %s, Error %d", subKey,
                     static_cast<int>(result));
        return 0;
    }
    // Each deletion moves the next subkey to index 0.
    for (;;) {
        char name[ANY_KEY_NAME_SIZE];
        if (RegEnumKeyA(key.get(), 0, name, sizeof name) != ERROR_SUCCESS) break;
        RegKey sub;
        result = sub.Open(key.get(), name, READ_CONTROL | WRITE_DAC);
        if (result != ERROR_SUCCESS) {
            report.Error("AddWorldSecurityAndSubKeys: Failed to open key %s, Error %d", name,
                         static_cast<int>(result));
            return 0;
        }
        AddWorldSecurity(report, sub.get());
        // The subkey handle is closed before SHDeleteKeyA removes the subkey with everything below
        // it; the keys below it are not widened here.
        sub.Close();
        result = SHDeleteKeyA(key.get(), name);
        if (result != ERROR_SUCCESS) {
            report.Error("DelKeyAndSubKeys: Failed to delete key %s, Error %d", name,
                         static_cast<int>(result));
            return 0;
        }
    }
    key.Close();
    result = SHDeleteKeyA(parent, subKey);
    if (result != ERROR_SUCCESS) {
        report.Error("L-DelKeyAndSubKeys: Failed to delete key %s, Error %d", subKey,
                     static_cast<int>(result));
        return 0;
    }
    return 1;
}

// Example: subkeys "0000", "0001", "0003" and "abc" mark 0, 1 and 3 (the name without digits marks
// 0), so name becomes "0002".
int FindFreeKeyNumber(HKEY key, char (&name)[KEY_NUMBER_NAME_SIZE]) {
    std::bitset<KEY_NUMBERS> used;
    for (DWORD index = 0;; ++index) {
        char subKey[ANY_KEY_NAME_SIZE];
        if (RegEnumKeyA(key, index, subKey, sizeof subKey) != ERROR_SUCCESS) break;
        const int number = LeadingNumber(subKey);
        if (number < KEY_NUMBERS) used.set(static_cast<std::size_t>(number));
    }
    for (int number = 0; number < KEY_NUMBERS; ++number) {
        if (!used.test(static_cast<std::size_t>(number))) {
            std::snprintf(name, sizeof name, "%04d", number);
            return 0;
        }
    }
    name[0] = '\0';
    return -1;
}
