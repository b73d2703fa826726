// Key security and the process token: DACLs decide who opens a key with which rights, owners
// may always rewrite the DACL, SeTakeOwnershipPrivilege opens the DACL of any key, and the
// privilege calls report what they changed.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "support/test_env.h"

namespace {

// A SID built with AllocateAndInitializeSid, freed on scope exit.
class Sid {
  public:
    // Takes the authority by value so that the address of its own copy can be passed to
    // AllocateAndInitializeSid's non-const parameter. The count is read before padding `subs` to
    // eight, because the call always takes eight sub-authority arguments and uses only the first
    // `count`; for example, {SECURITY_WORLD_RID} gives count 1 and seven zeros.
    Sid(SID_IDENTIFIER_AUTHORITY authority, std::vector<DWORD> subs) {
        const BYTE count = static_cast<BYTE>(subs.size());
        subs.resize(8, 0);
        EXPECT_TRUE(AllocateAndInitializeSid(&authority, count, subs[0], subs[1], subs[2], subs[3],
                                             subs[4], subs[5], subs[6], subs[7], &sid_));
    }
    ~Sid() { FreeSid(sid_); }
    // Copying is deleted so that each allocated SID has one owner and FreeSid runs on it once.
    Sid(const Sid&) = delete;
    Sid& operator=(const Sid&) = delete;
    PSID get() const { return sid_; }

  private:
    PSID sid_ = nullptr;
};

SID_IDENTIFIER_AUTHORITY const kWorldAuthority = SECURITY_WORLD_SID_AUTHORITY;
SID_IDENTIFIER_AUTHORITY const kNtAuthority = SECURITY_NT_AUTHORITY;

// One entry for makeAcl. Only ACCESS_ALLOWED_ACE_TYPE makes an allow entry; any other `type` value
// becomes a deny entry.
struct Ace {
    BYTE type;
    ACCESS_MASK mask;
    PSID sid;
};

// An ACL in a buffer of its own.
std::vector<BYTE> makeAcl(const std::vector<Ace>& aces) {
    // The buffer has a fixed 1024 bytes, so a list that outgrows it fails the EXPECT on the add.
    // The PACL that callers cast from the returned vector stays valid only while that vector is
    // alive, so callers keep it in a local until the descriptor has been applied.
    std::vector<BYTE> acl(1024);
    auto* p = reinterpret_cast<PACL>(acl.data());
    EXPECT_TRUE(InitializeAcl(p, static_cast<DWORD>(acl.size()), ACL_REVISION));
    for (const auto& a : aces) {
        if (a.type == ACCESS_ALLOWED_ACE_TYPE)
            EXPECT_TRUE(AddAccessAllowedAce(p, ACL_REVISION, a.mask, a.sid));
        else
            EXPECT_TRUE(AddAccessDeniedAce(p, ACL_REVISION, a.mask, a.sid));
    }
    return acl;
}

// Each test gets a fresh TempEnv, and with it an empty registry, plus two SIDs: Everyone, whose
// entries apply to this process, and `users`, whose entries do not.
class KeySecurity : public ::testing::Test {
  protected:
    vsptest::TempEnv env;
    Sid world{kWorldAuthority, {SECURITY_WORLD_RID}};
    // A group the process is not in: owner of keys the process must not control.
    Sid users{kNtAuthority, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}};

    // The token is reset both before and after each test, so a privilege left enabled by one test
    // cannot grant rights in another.
    void SetUp() override { PlatformResetProcessToken(); }
    void TearDown() override { PlatformResetProcessToken(); }

    // RegCreateKeyA makes every missing level of the path. The tests rely on this when they create
    // "A\\B\\C" in one call.
    void createKey(const char* path) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, path, &key), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Gives a key an owner and a DACL through an absolute descriptor.
    void protect(const char* path, PSID owner, const std::vector<Ace>& aces) {
        auto acl = makeAcl(aces);
        SECURITY_DESCRIPTOR sd;
        ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
        ASSERT_TRUE(
            SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE));
        ASSERT_TRUE(SetSecurityDescriptorOwner(&sd, owner, FALSE));
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, WRITE_DAC | WRITE_OWNER, &key),
                  ERROR_SUCCESS);
        ASSERT_EQ(
            RegSetKeySecurity(key, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &sd),
            ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Only the status matters to callers. Any handle that was opened is closed at once, so
    // repeated probes leave no handles behind.
    static LONG tryOpen(const char* path, REGSAM rights) {
        HKEY key = nullptr;
        const LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, rights, &key);
        if (key) RegCloseKey(key);
        return r;
    }
    // AdjustTokenPrivileges returns TRUE even when the token lacks the privilege. The GetLastError
    // check is what catches ERROR_NOT_ALL_ASSIGNED, as PrivilegeFailures shows.
    static void setPrivilege(const char* name, bool enable) {
        HANDLE token = nullptr;
        ASSERT_TRUE(
            OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
        TOKEN_PRIVILEGES tp{};
        tp.PrivilegeCount = 1;
        ASSERT_TRUE(LookupPrivilegeValueA(nullptr, name, &tp.Privileges[0].Luid));
        tp.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
        ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    }
};

// Which rights a DACL gives, entry order included.
TEST_F(KeySecurity, DaclDecidesTheRightsOfAnOpen) {
    // `asked` is the access requested from RegOpenKeyExA, and `expected` is the status that open
    // must return.
    struct Case {
        const char* what;
        std::vector<Ace> aces;
        REGSAM asked;
        LONG expected;
    };
    const std::vector<Case> cases = {
        {"read granted to everyone",
         {{ACCESS_ALLOWED_ACE_TYPE, KEY_READ, world.get()}},
         KEY_READ,
         ERROR_SUCCESS},
        {"write not granted",
         {{ACCESS_ALLOWED_ACE_TYPE, KEY_READ, world.get()}},
         KEY_WRITE,
         ERROR_ACCESS_DENIED},
        {"generic read maps to key read",
         {{ACCESS_ALLOWED_ACE_TYPE, GENERIC_READ, world.get()}},
         KEY_READ,
         ERROR_SUCCESS},
        {"empty DACL denies all", {}, KEY_QUERY_VALUE, ERROR_ACCESS_DENIED},
        {"deny first wins",
         {{ACCESS_DENIED_ACE_TYPE, KEY_SET_VALUE, world.get()},
          {ACCESS_ALLOWED_ACE_TYPE, KEY_ALL_ACCESS, world.get()}},
         KEY_SET_VALUE,
         ERROR_ACCESS_DENIED},
        {"allow first wins",
         {{ACCESS_ALLOWED_ACE_TYPE, KEY_ALL_ACCESS, world.get()},
          {ACCESS_DENIED_ACE_TYPE, KEY_SET_VALUE, world.get()}},
         KEY_SET_VALUE,
         ERROR_SUCCESS},
        {"entries for other groups do not count",
         {{ACCESS_ALLOWED_ACE_TYPE, KEY_ALL_ACCESS, users.get()}},
         KEY_READ,
         ERROR_ACCESS_DENIED},
        {"the world entry of the device-manager code",
         {{ACCESS_ALLOWED_ACE_TYPE, 0x0F1FFFFF, world.get()}},
         KEY_ALL_ACCESS,
         ERROR_SUCCESS},
        {"DACL not open to a non-owner",
         {{ACCESS_ALLOWED_ACE_TYPE, KEY_READ, world.get()}},
         READ_CONTROL | WRITE_DAC,
         ERROR_ACCESS_DENIED},
    };
    // Each case gets its own key (Guarded0, Guarded1, ...), so one case's DACL never affects the
    // next.
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = "Software\\Guarded" + std::to_string(n++);
        createKey(path.c_str());
        // Every case makes `users` the owner. That is what makes the last case a non-owner asking
        // for READ_CONTROL | WRITE_DAC.
        protect(path.c_str(), users.get(), c.aces);
        EXPECT_EQ(tryOpen(path.c_str(), c.asked), c.expected) << c.what;
    }
}

// The process creates the key, so it owns it. It can therefore lock itself out of the values and
// still keep control of the DACL.
TEST_F(KeySecurity, OwnerMayAlwaysRewriteTheDacl) {
    createKey("Software\\Mine");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Mine", 0, WRITE_DAC, &key),
              ERROR_SUCCESS);
    // This is an empty ACL, which grants nothing. It is not a NULL DACL, which
    // RootDefaultsAndInheritance shows as open to everyone.
    auto empty = makeAcl({});
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(empty.data()), FALSE);
    ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &sd), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(tryOpen("Software\\Mine", KEY_QUERY_VALUE), ERROR_ACCESS_DENIED);
    EXPECT_EQ(tryOpen("Software\\Mine", READ_CONTROL | WRITE_DAC), ERROR_SUCCESS)
        << "the creator owns the key";
}

// The device-manager code's way into a protected key: enable the privilege, open the DACL, append
// an Everyone entry, then open for writing. Without the privilege the first open fails.
TEST_F(KeySecurity, TakeOwnershipPrivilegeOpensTheDaclOfAnyKey) {
    // The key ends up owned by `users`, with read-only access for Everyone. Without the privilege,
    // neither a write nor a DACL open can succeed.
    createKey("System\\Enum\\Root\\Ports");
    protect("System\\Enum\\Root\\Ports", users.get(),
            {{ACCESS_ALLOWED_ACE_TYPE, KEY_READ, world.get()}});
    const char* path = "System\\Enum\\Root\\Ports";
    EXPECT_EQ(tryOpen(path, KEY_WRITE), ERROR_ACCESS_DENIED);
    EXPECT_EQ(tryOpen(path, READ_CONTROL | WRITE_DAC), ERROR_ACCESS_DENIED);

    // From here on, only the enabled privilege lets the open below get READ_CONTROL | WRITE_DAC.
    setPrivilege(SE_TAKE_OWNERSHIP_NAME, true);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, READ_CONTROL | WRITE_DAC, &key),
              ERROR_SUCCESS);

    std::vector<BYTE> buffer(65556);
    // An 8-byte buffer is too small on purpose. The call fails and writes the size it needs into
    // `size`, and the full-size call must then report that same figure.
    DWORD size = 8;
    EXPECT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, buffer.data(), &size),
              ERROR_INSUFFICIENT_BUFFER);
    const DWORD needed = size;
    size = static_cast<DWORD>(buffer.size());
    ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, buffer.data(), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, needed);
    ASSERT_TRUE(IsValidSecurityDescriptor(buffer.data()));
    BOOL present = FALSE, defaulted = FALSE;
    PACL old = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(buffer.data(), &present, &old, &defaulted));
    ASSERT_TRUE(present);
    ACL_SIZE_INFORMATION info{};
    ASSERT_TRUE(GetAclInformation(old, &info, sizeof(info), AclSizeInformation));
    // The one entry is Everyone's KEY_READ, set by protect above.
    EXPECT_EQ(info.AceCount, 1u);

    // A new allow entry takes a 4-byte header, a 4-byte mask and the SID. For Everyone's 12-byte
    // SID that is 8 + 12 = 20 bytes, so the buffer holds the old list plus exactly one more entry.
    std::vector<BYTE> fresh(info.AclBytesInUse + GetLengthSid(world.get()) + 8);
    auto* acl = reinterpret_cast<PACL>(fresh.data());
    ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(fresh.size()), ACL_REVISION));
    // Each old entry is copied raw, using the size from its own header. MAXDWORD as the index
    // appends it to the end, so the order is kept.
    for (DWORD i = 0; i < info.AceCount; ++i) {
        LPVOID ace = nullptr;
        ASSERT_TRUE(GetAce(old, i, &ace));
        ASSERT_TRUE(
            AddAce(acl, ACL_REVISION, MAXDWORD, ace, static_cast<ACE_HEADER*>(ace)->AceSize));
    }
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 0x0F1FFFFF, world.get()));
    // The buffer was sized for one new entry, so this second entry must not fit.
    EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, KEY_READ, world.get()))
        << "the ACL is full";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALLOTTED_SPACE_EXCEEDED));
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &sd), ERROR_SUCCESS);
    RegCloseKey(key);
    // The privilege is dropped before the final checks, so what they test is the widened DACL
    // alone.
    setPrivilege(SE_TAKE_OWNERSHIP_NAME, false);

    // Everyone's new entry now grants both the write open and the DACL open, with no privilege
    // held.
    EXPECT_EQ(tryOpen(path, KEY_WRITE | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS), ERROR_SUCCESS);
    EXPECT_EQ(tryOpen(path, READ_CONTROL | WRITE_DAC), ERROR_SUCCESS);
}

// The lock applies to the parent only, after Child already exists. Each checked operation must be
// refused or allowed by the rights on the key it touches.
TEST_F(KeySecurity, EachCallNeedsItsRightOnTheKey) {
    createKey("Software\\Locked\\Child");
    protect("Software\\Locked", users.get(), {{ACCESS_ALLOWED_ACE_TYPE, KEY_READ, world.get()}});
    HKEY out = nullptr;
    // Making a subkey needs create rights on Locked, and Everyone has only read.
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Locked\\New", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &out, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(tryOpen("Software\\Locked\\New", KEY_READ), ERROR_FILE_NOT_FOUND)
        << "nothing was created";
    // Opening an existing key with create rights is an access check too.
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Locked", 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &out, nullptr),
              ERROR_ACCESS_DENIED);
    // A tree with one undeletable key is not deleted at all.
    EXPECT_EQ(SHDeleteKeyA(HKEY_LOCAL_MACHINE, "Software"), ERROR_ACCESS_DENIED);
    // The failed tree delete must have left every key in place, Child included.
    EXPECT_EQ(tryOpen("Software\\Locked\\Child", KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Locked\\Child"), ERROR_SUCCESS)
        << "the child keeps what it inherited when it was made";
}

// The descriptor is given at creation. The creator's handle gets what it asked for, while later
// opens go through the DACL.
TEST_F(KeySecurity, KeysCreatedWithADescriptorCarryIt) {
    auto acl = makeAcl({{ACCESS_ALLOWED_ACE_TYPE, KEY_READ, world.get()}});
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE);
    // The fields are size, descriptor and bInheritHandle. No handle inheritance is requested.
    SECURITY_ATTRIBUTES sa{sizeof(sa), &sd, FALSE};
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Made", 0, nullptr, 0, KEY_ALL_ACCESS,
                              &sa, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD one = 1;
    EXPECT_EQ(RegSetValueExA(key, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_SUCCESS)
        << "the creator's handle has what it asked for";
    RegCloseKey(key);
    // A fresh open is checked against the read-only DACL, so the write right is refused.
    EXPECT_EQ(tryOpen("Software\\Made", KEY_SET_VALUE), ERROR_ACCESS_DENIED);
}

// The entries of a key's DACL, or nullopt when it has none.
struct Entry {
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
    std::string sid;
    // The defaulted equality compares all four fields. Inheritance flags and SID bytes must
    // therefore match, not just the masks.
    bool operator==(const Entry&) const = default;
};
// An empty `path` opens the root key itself. That is how the root defaults are read.
std::optional<std::vector<Entry>> daclOf(HKEY root, const char* path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(root, path, 0, READ_CONTROL, &key), ERROR_SUCCESS) << path;
    // This relies on the fixed buffer holding any DACL used by these tests. The size is not probed
    // first.
    std::vector<BYTE> buffer(65556);
    DWORD size = static_cast<DWORD>(buffer.size());
    EXPECT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, buffer.data(), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    EXPECT_TRUE(GetSecurityDescriptorDacl(buffer.data(), &present, &acl, &defaulted));
    // A missing DACL and a NULL DACL both come back as nullopt, which is how a key open to
    // everyone shows up.
    if (!present || !acl) return std::nullopt;
    std::vector<Entry> entries;
    for (WORD i = 0; i < acl->AceCount; ++i) {
        LPVOID raw = nullptr;
        EXPECT_TRUE(GetAce(acl, i, &raw));
        // Deny entries share the allow layout (header, mask, SID start), so one cast reads both
        // kinds.
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        const auto* sid = reinterpret_cast<const char*>(&ace->SidStart);
        entries.push_back({ace->Header.AceType, ace->Header.AceFlags, ace->Mask,
                           std::string(sid, GetLengthSid(const_cast<char*>(sid)))});
    }
    return entries;
}

// Uses the same byte-string form as daclOf, so expected entries can be built from Sid objects.
std::string sidText(PSID sid) {
    return std::string(static_cast<const char*>(sid), GetLengthSid(sid));
}

// Keys get access lists without anyone setting one: the root keys a default, new keys what their
// parent passes on. Without that, the device-manager code's AddAceToKey finds no DACL to extend.
TEST_F(KeySecurity, RootDefaultsAndInheritance) {
    Sid system{kNtAuthority, {SECURITY_LOCAL_SYSTEM_RID}};
    Sid admins{kNtAuthority, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}};
    const std::vector<Entry> rootDefault = {
        {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, sidText(system.get())},
        {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, sidText(admins.get())},
        {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_READ, sidText(world.get())},
    };
    // HKEY_LOCAL_MACHINE and HKEY_DYN_DATA are expected to carry the same default list, with each
    // entry marked container-inherit.
    EXPECT_EQ(daclOf(HKEY_LOCAL_MACHINE, ""), rootDefault);
    EXPECT_EQ(daclOf(HKEY_DYN_DATA, ""), rootDefault);

    createKey("System\\Enum\\Root");
    auto inherited = rootDefault;
    // Passed-on entries are expected to match the parent's apart from an added INHERITED_ACE flag.
    for (auto& e : inherited) e.flags |= INHERITED_ACE;
    EXPECT_EQ(daclOf(HKEY_LOCAL_MACHINE, "System\\Enum\\Root"), inherited)
        << "every level of a new path inherits";

    // An entry added later reaches only its key: subkeys made afterwards do not get it.
    const std::vector<Ace> widened = {{ACCESS_ALLOWED_ACE_TYPE, KEY_READ, world.get()},
                                      {ACCESS_ALLOWED_ACE_TYPE, 0x0F1FFFFF, world.get()}};
    // makeAcl adds entries with no inheritance flags. After this call, Root has nothing to pass
    // on, so Ports gets a list that does not come from Root.
    protect("System\\Enum\\Root", system.get(), widened);
    createKey("System\\Enum\\Root\\Ports");
    const auto ports = daclOf(HKEY_LOCAL_MACHINE, "System\\Enum\\Root\\Ports");
    ASSERT_TRUE(ports.has_value());
    EXPECT_EQ(ports->size(), 3u) << "the parent has nothing to pass on: the default list";
    for (const auto& e : *ports) EXPECT_EQ(e.mask, KEY_ALL_ACCESS);

    // Inherit-only entries pass on without applying here; no-propagate entries stop after one
    // level.
    struct Flagged {
        BYTE flags;
        ACCESS_MASK mask;
    } const parentEntries[] = {
        {CONTAINER_INHERIT_ACE, KEY_CREATE_SUB_KEY | READ_CONTROL},
        {CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE, KEY_QUERY_VALUE},
        {CONTAINER_INHERIT_ACE | NO_PROPAGATE_INHERIT_ACE, KEY_SET_VALUE},
        {0, DELETE},
    };
    // AddAccessAllowedAce has no flags parameter. Each entry is therefore added and then has flags
    // patched into its header, found as the last entry by index AceCount - 1.
    std::vector<BYTE> acl(512);
    auto* p = reinterpret_cast<PACL>(acl.data());
    ASSERT_TRUE(InitializeAcl(p, static_cast<DWORD>(acl.size()), ACL_REVISION));
    for (const auto& e : parentEntries) {
        ASSERT_TRUE(AddAccessAllowedAce(p, ACL_REVISION, e.mask, world.get()));
        LPVOID ace = nullptr;
        ASSERT_TRUE(GetAce(p, p->AceCount - 1u, &ace));
        static_cast<ACE_HEADER*>(ace)->AceFlags = e.flags;
    }
    createKey("Software\\P");
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, p, FALSE));
    HKEY key = nullptr;
    // The process still owns P, having created it, so WRITE_DAC is granted here.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\P", 0, WRITE_DAC, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &sd), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(tryOpen("Software\\P", KEY_QUERY_VALUE), ERROR_ACCESS_DENIED)
        << "an inherit-only entry gives nothing on its own key";

    // Q and R are created in one call, so R inherits from the freshly made Q.
    createKey("Software\\P\\Q\\R");
    const std::string everyone = sidText(world.get());
    // On Q, the inherit-only flag is gone, so KEY_QUERY_VALUE applies there. The no-propagate
    // entry arrives with no inherit flags, so it stops at Q. The DELETE entry had no inherit flags
    // and is not passed on at all.
    const std::vector<Entry> q = {
        {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE | INHERITED_ACE,
         KEY_CREATE_SUB_KEY | READ_CONTROL, everyone},
        {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE | INHERITED_ACE, KEY_QUERY_VALUE, everyone},
        {ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE, KEY_SET_VALUE, everyone},
    };
    EXPECT_EQ(daclOf(HKEY_LOCAL_MACHINE, "Software\\P\\Q"), q);
    // R gets only the two entries that still carry CONTAINER_INHERIT_ACE on Q.
    EXPECT_EQ(daclOf(HKEY_LOCAL_MACHINE, "Software\\P\\Q\\R"), (std::vector<Entry>{q[0], q[1]}));
    // Opening Q for a query succeeds. This shows that the formerly inherit-only entry now grants
    // access on the child.
    EXPECT_EQ(tryOpen("Software\\P\\Q", KEY_QUERY_VALUE), ERROR_SUCCESS);

    // A key open to everyone (a NULL DACL) passes that on.
    SECURITY_DESCRIPTOR open;
    ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
    // A present DACL given as nullptr is a NULL DACL. That is different from the empty ACL used
    // earlier.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\P", 0, WRITE_DAC, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &open), ERROR_SUCCESS);
    RegCloseKey(key);
    createKey("Software\\P\\Open");
    EXPECT_EQ(daclOf(HKEY_LOCAL_MACHINE, "Software\\P\\Open"), std::nullopt);
}

// AdjustTokenPrivileges reports the previous state of what it changed, as the privilege switching
// code relies on.
TEST_F(KeySecurity, PrivilegeSwitchingReportsThePreviousState) {
    HANDLE token = nullptr;
    ASSERT_TRUE(
        OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    LUID luid{};
    ASSERT_TRUE(LookupPrivilegeValueA(nullptr, "SeTakeOwnershipPrivilege", &luid));

    struct Step {
        DWORD attributes;
        DWORD previousCount;
        DWORD previousAttributes;
        bool enabledAfter;
    };
    // The steps run in order on one token, and each depends on the state the previous one left:
    // enable, enable again, then disable.
    const Step steps[] = {
        {SE_PRIVILEGE_ENABLED, 1, 0, true},   // was disabled
        {SE_PRIVILEGE_ENABLED, 0, 0, true},   // already on: nothing changed, nothing listed
        {0, 1, SE_PRIVILEGE_ENABLED, false},  // was enabled
    };
    for (const auto& s : steps) {
        // The privilege count is 1, with one LUID and attributes pair.
        TOKEN_PRIVILEGES tp{1, {{luid, s.attributes}}};
        TOKEN_PRIVILEGES previous{};
        DWORD length = 0;
        ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, sizeof(previous), &previous, &length));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        // The second step changes nothing, so the previous-state list must be empty, with a count
        // of 0.
        EXPECT_EQ(previous.PrivilegeCount, s.previousCount);
        if (s.previousCount) {
            // Only LowPart of the LUID is compared.
            EXPECT_EQ(previous.Privileges[0].Luid.LowPart, luid.LowPart);
            EXPECT_EQ(previous.Privileges[0].Attributes, s.previousAttributes);
        }
        EXPECT_EQ(PlatformPrivilegeEnabled(SE_TAKE_OWNERSHIP_NAME), s.enabledAfter ? TRUE : FALSE);
    }

    // The steps ended with the privilege disabled. A 4-byte buffer cannot hold the previous state,
    // so this enable must fail as a whole.
    TOKEN_PRIVILEGES tp{1, {{luid, SE_PRIVILEGE_ENABLED}}};
    TOKEN_PRIVILEGES previous{};
    DWORD length = 0;
    EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &tp, 4, &previous, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The required length reported is one whole TOKEN_PRIVILEGES, the size needed for this one
    // privilege.
    EXPECT_EQ(length, sizeof(TOKEN_PRIVILEGES));
    EXPECT_FALSE(PlatformPrivilegeEnabled(SE_TAKE_OWNERSHIP_NAME))
        << "a failed call changes nothing";
}

TEST_F(KeySecurity, PrivilegeFailures) {
    LUID luid{};
    EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeMadeUpPrivilege", &luid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));
    HANDLE token = nullptr;
    // An arbitrary handle value is refused with ERROR_INVALID_HANDLE rather than treated as the
    // current process.
    EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(0x1234), TOKEN_QUERY, &token));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // A token that does not hold the privilege: the call succeeds but says not all were assigned,
    // and the privilege gives nothing.
    env.set("VSP_PRIVILEGES", "");
    // The reset comes after VSP_PRIVILEGES is emptied. From here on, the test expects a token that
    // cannot enable SeTakeOwnershipPrivilege.
    PlatformResetProcessToken();
    createKey("Software\\Other");
    // The empty DACL and the foreign owner leave the privilege as the only possible way into the
    // DACL.
    protect("Software\\Other", users.get(), {});
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
    ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_TAKE_OWNERSHIP_NAME, &luid));
    TOKEN_PRIVILEGES tp{1, {{luid, SE_PRIVILEGE_ENABLED}}};
    // The call itself reports success. Only the last error shows that nothing was enabled.
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
    EXPECT_EQ(tryOpen("Software\\Other", READ_CONTROL | WRITE_DAC), ERROR_ACCESS_DENIED);
}

TEST(SecurityStructures, SidsAndAcls) {
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID sid = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, 0, 0, 0, 0, 0, 0, 0, 0, &sid));
    // A SID has 8 header bytes plus 4 per sub-authority. With one sub-authority that gives 12.
    EXPECT_EQ(GetLengthSid(sid), 12u);
    const BYTE expected[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(sid, expected, 12), 0) << "S-1-1-0 in Windows' layout";

    // AddAce inserts at a position; GetAce finds entries by index.
    BYTE buffer[256];
    auto* acl = reinterpret_cast<PACL>(buffer);
    ASSERT_TRUE(InitializeAcl(acl, sizeof(buffer), ACL_REVISION));
    // Two entries with masks 1 and 3 leave index 1 free for an inserted entry with mask 2.
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 1, sid));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 3, sid));
    LPVOID ace = nullptr;
    ASSERT_TRUE(GetAce(acl, 1, &ace));
    // 20 bytes is one whole entry: a 4-byte header, a 4-byte mask and the 12-byte SID.
    std::vector<BYTE> copy(static_cast<BYTE*>(ace), static_cast<BYTE*>(ace) + 20);
    reinterpret_cast<ACCESS_ALLOWED_ACE*>(copy.data())->Mask = 2;
    // Inserting at index 1 shifts the mask-3 entry to index 2, which gives the order 1, 2, 3.
    ASSERT_TRUE(AddAce(acl, ACL_REVISION, 1, copy.data(), static_cast<DWORD>(copy.size())));
    std::vector<ACCESS_MASK> masks;
    // The loop ends when GetAce fails past the last entry, so it counts entries without reading
    // AceCount.
    for (DWORD i = 0; GetAce(acl, i, &ace); ++i)
        masks.push_back(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask);
    EXPECT_EQ(masks, (std::vector<ACCESS_MASK>{1, 2, 3}));
    ACL_SIZE_INFORMATION info{};
    ASSERT_TRUE(GetAclInformation(acl, &info, sizeof(info), AclSizeInformation));
    // The total is an 8-byte ACL header plus three 20-byte entries, so 68 bytes in use and 188 of
    // the 256 free.
    EXPECT_EQ(info.AclBytesInUse, 8u + 3 * 20u);
    EXPECT_EQ(info.AclBytesFree, sizeof(buffer) - info.AclBytesInUse);
    // Seven bytes cannot hold even one whole entry, so the insert is refused.
    EXPECT_FALSE(AddAce(acl, ACL_REVISION, 0, copy.data(), 7))
        << "a list that is not whole entries";
    FreeSid(sid);
}

}  // namespace
