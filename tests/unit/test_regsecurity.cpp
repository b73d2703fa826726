// The registry security helpers shared by the configuration program and the set-up libraries:
// free key numbers, privilege switching that puts the earlier state back, widening a key's access
// list, saving and restoring it, and deleting key trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/regkey.h"
#include "common/regsecurity.h"
#include "support/recording_sink.h"
#include "support/registry_fixture.h"
#include "support/registry_values.h"
#include "support/test_env.h"

namespace {

using vsptest::regKeyExists;
using vsptest::regSet;

// Each test gets a scratch environment and a sink that records reported errors; the process token
// is reset before and after, so a privilege a test enables or a VSP_PRIVILEGES value it changes
// does not reach the next test.
class RegSecurity : public ::testing::Test {
  protected:
    vsptest::TempEnv env;
    vsptest::RecordingSink sink;

    void SetUp() override { PlatformResetProcessToken(); }
    void TearDown() override { PlatformResetProcessToken(); }

    // Opens a key under HKEY_LOCAL_MACHINE. A failed open is a non-fatal expectation that names
    // the path, and the returned key is then left unopened, so later checks fail but the test does
    // not stop here.
    RegKey open(const char* path, REGSAM access) {
        RegKey key;
        EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, path, access), ERROR_SUCCESS) << path;
        return key;
    }

    // The DACL entries of a key as (type, mask, SID length) triples, in order.
    struct Entry {
        BYTE type;
        ACCESS_MASK mask;
        // True when the entry's SID equals the Everyone SID built in entries(); the SID itself is
        // not kept.
        bool world;
        // Compares all three fields, so whole vectors of entries can be checked with EXPECT_EQ.
        bool operator==(const Entry&) const = default;
    };
    std::vector<Entry> entries(const char* path) {
        RegKey key = open(path, READ_CONTROL);
        // Only the DACL is asked for, into a buffer of the shared fixed size; size goes in as the
        // buffer's length and the call updates it.
        std::vector<BYTE> sd(SECURITY_DESCRIPTOR_BUFFER_SIZE);
        DWORD size = static_cast<DWORD>(sd.size());
        EXPECT_EQ(RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, sd.data(), &size),
                  ERROR_SUCCESS);
        BOOL present = FALSE, defaulted = FALSE;
        PACL acl = nullptr;
        EXPECT_TRUE(GetSecurityDescriptorDacl(sd.data(), &present, &acl, &defaulted));
        std::vector<Entry> result;
        // A descriptor with no DACL gives an empty vector, the same as a DACL with no entries.
        if (!present || !acl) return result;
        SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY;
        PSID world = nullptr;
        // The Everyone SID: the world authority with one subauthority, SECURITY_WORLD_RID (0). It
        // is freed after the loop.
        AllocateAndInitializeSid(&worldAuthority, 1, 0, 0, 0, 0, 0, 0, 0, 0, &world);
        for (DWORD i = 0; i < acl->AceCount; ++i) {
            LPVOID ace = nullptr;
            EXPECT_TRUE(GetAce(acl, i, &ace));
            // Every entry is read through the ACCESS_ALLOWED_ACE layout. The type comes from the
            // header, so an entry of another kind still reports its own type.
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            result.push_back(
                {allowed->Header.AceType, allowed->Mask, EqualSid(&allowed->SidStart, world) != 0});
        }
        FreeSid(world);
        return result;
    }

    // Gives a key a DACL with one entry: everyone may read.
    void readOnlyForEveryone(const char* path) {
        EXPECT_EQ(vsptest::makeKeyReadOnlyForEveryone(path), ERROR_SUCCESS) << path;
    }
};

TEST_F(RegSecurity, FindFreeKeyNumberTakesTheLowestUnusedNumber) {
    struct Case {
        const char* what;
        std::vector<std::string> subkeys;
        const char* expected;
    };
    std::vector<std::string> first32;
    // Zero-padded to four digits, as the function writes them: 5 gives "0005" and 12 gives "0012".
    for (int i = 0; i < 32; ++i) first32.push_back((i < 10 ? "000" : "00") + std::to_string(i));
    // A subkey's number is read from its leading digits, so "1abc" is 1, "2" is 2 and "Properties"
    // is 0; with 0, 1 and 2 taken the answer is "0003". Numbers from 2048 up block nothing.
    const std::vector<Case> cases = {
        {"no subkeys", {}, "0000"},
        {"0000 to 0031", first32, "0032"},
        {"a gap", {"0000", "0001", "0003"}, "0002"},
        {"a name without digits counts as 0", {"Properties", "0001"}, "0002"},
        {"digits read from the start", {"0000", "1abc", "2"}, "0003"},
        {"9999 blocks nothing", {"9999", "0000"}, "0001"},
        {"numbers of 2048 and more are ignored", {"0000", "2048", "99999999999999"}, "0001"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own parent (Numbers0, Numbers1 and so on), so subkeys from earlier
        // cases do not count.
        const std::string parent = "Software\\Numbers" + std::to_string(n++);
        regSet(HKEY_LOCAL_MACHINE, parent);
        for (const auto& name : c.subkeys) regSet(HKEY_LOCAL_MACHINE, parent + "\\" + name);
        RegKey key = open(parent.c_str(), KEY_READ);
        // Pre-filled with "x" so the check shows the name was written rather than left as it was.
        char name[KEY_NUMBER_NAME_SIZE] = "x";
        EXPECT_EQ(FindFreeKeyNumber(key.get(), name), 0) << c.what;
        EXPECT_STREQ(name, c.expected) << c.what;
    }
}

// All 2048 numbers, 0 to 2047, are taken under unpadded names such as "7", which count by their
// value. The call then fails and empties the name.
TEST_F(RegSecurity, FindFreeKeyNumberFailsWhenAllAreTaken) {
    regSet(HKEY_LOCAL_MACHINE, "Software\\Full");
    {
        RegKey parent = open("Software\\Full", KEY_ALL_ACCESS);
        for (int i = 0; i < 2048; ++i) {
            HKEY sub = nullptr;
            ASSERT_EQ(RegCreateKeyA(parent.get(), std::to_string(i).c_str(), &sub), ERROR_SUCCESS);
            RegCloseKey(sub);
        }
    }
    RegKey key = open("Software\\Full", KEY_READ);
    char name[KEY_NUMBER_NAME_SIZE] = "x";
    EXPECT_NE(FindFreeKeyNumber(key.get(), name), 0);
    EXPECT_STREQ(name, "");
}

// The caller enables, works, and puts back what was there: a privilege that was on stays on.
TEST_F(RegSecurity, SetCurrentPrivilegePutsThePreviousStateBack) {
    const Reporter report = sink.reporter();
    // 7 is neither 0 nor 1, so the checks show the call wrote the earlier state.
    BOOL outer = 7;
    ASSERT_EQ(SetCurrentPrivilege(report, SE_TAKE_OWNERSHIP_NAME, 1, &outer), 0);
    EXPECT_EQ(outer, 0);
    EXPECT_TRUE(PlatformPrivilegeEnabled(SE_TAKE_OWNERSHIP_NAME));

    BOOL inner = 7;
    ASSERT_EQ(SetCurrentPrivilege(report, SE_TAKE_OWNERSHIP_NAME, 1, &inner), 0);
    EXPECT_EQ(inner, 1) << "already enabled";
    // Restoring with inner, which is 1, leaves the privilege on; only the outermost caller's saved
    // 0 turns it off.
    ASSERT_EQ(SetCurrentPrivilege(report, SE_TAKE_OWNERSHIP_NAME, inner, nullptr), 0);
    EXPECT_TRUE(PlatformPrivilegeEnabled(SE_TAKE_OWNERSHIP_NAME)) << "the inner restore keeps it";

    ASSERT_EQ(SetCurrentPrivilege(report, SE_TAKE_OWNERSHIP_NAME, outer, nullptr), 0);
    EXPECT_FALSE(PlatformPrivilegeEnabled(SE_TAKE_OWNERSHIP_NAME));
    EXPECT_TRUE(sink.errors.empty());
}

TEST_F(RegSecurity, SetCurrentPrivilegeFailures) {
    const Reporter report = sink.reporter();
    EXPECT_EQ(SetCurrentPrivilege(report, "SeMadeUpPrivilege", 1, nullptr),
              ERROR_NO_SUCH_PRIVILEGE);
    env.set("VSP_PRIVILEGES", "");
    // The reset makes the emptied VSP_PRIVILEGES take effect, and the token then cannot enable the
    // privilege.
    PlatformResetProcessToken();
    BOOL previous = 7;
    EXPECT_EQ(SetCurrentPrivilege(report, SE_TAKE_OWNERSHIP_NAME, 1, &previous),
              ERROR_NOT_ALL_ASSIGNED);
    EXPECT_FALSE(PlatformPrivilegeEnabled(SE_TAKE_OWNERSHIP_NAME));
    // Both failures come back only as return codes; neither is written to the sink.
    EXPECT_TRUE(sink.errors.empty());
}

// The Everyone entry goes after the entries already there, and a key without a DACL (open to
// all) is widened instead of failing on the missing list.
TEST_F(RegSecurity, AddWorldSecurityAppendsEveryoneWithFullAccess) {
    regSet(HKEY_LOCAL_MACHINE, "Software\\Guarded");
    readOnlyForEveryone("Software\\Guarded");
    {
        RegKey key = open("Software\\Guarded", READ_CONTROL | WRITE_DAC);
        // 1 means the Everyone entry was added.
        EXPECT_EQ(AddWorldSecurity(sink.reporter(), key.get()), 1);
    }
    const std::vector<Entry> expected = {{ACCESS_ALLOWED_ACE_TYPE, KEY_READ, true},
                                         {ACCESS_ALLOWED_ACE_TYPE, WORLD_ACCESS_MASK, true}};
    EXPECT_EQ(entries("Software\\Guarded"), expected);

    regSet(HKEY_LOCAL_MACHINE, "Software\\Bare");
    {
        RegKey key = open("Software\\Bare", READ_CONTROL | WRITE_DAC);
        SECURITY_DESCRIPTOR none;
        // A freshly initialized descriptor has no DACL, so writing it as the DACL leaves the key
        // without one.
        InitializeSecurityDescriptor(&none, SECURITY_DESCRIPTOR_REVISION);
        ASSERT_EQ(RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, &none), ERROR_SUCCESS);
        EXPECT_EQ(AddWorldSecurity(sink.reporter(), key.get()), 1);
    }
    EXPECT_EQ(entries("Software\\Bare"),
              std::vector<Entry>({{ACCESS_ALLOWED_ACE_TYPE, WORLD_ACCESS_MASK, true}}));
    // sink.errors.front() is evaluated only when the check fails, which is when errors is not
    // empty.
    EXPECT_TRUE(sink.errors.empty()) << sink.errors.front();

    // Without READ_CONTROL the descriptor cannot be read: reported, nothing changed.
    RegKey writeOnly = open("Software\\Guarded", WRITE_DAC);
    EXPECT_EQ(AddWorldSecurity(sink.reporter(), writeOnly.get()), 0);
    // Errors are reported as "Error <code>:<call>"; 5 is ERROR_ACCESS_DENIED.
    EXPECT_EQ(sink.errors, std::vector<std::string>({"Error 5:RegGetKeySecurity"}));
}

TEST_F(RegSecurity, SaveSDAndRestoreSDPutTheDaclBack) {
    regSet(HKEY_LOCAL_MACHINE, "Software\\Saved");
    readOnlyForEveryone("Software\\Saved");
    const auto before = entries("Software\\Saved");
    // SaveSD copies the key's descriptor into this caller-owned buffer, and RestoreSD later reads
    // it, so the buffer must outlive both calls.
    std::vector<BYTE> saved(SECURITY_DESCRIPTOR_BUFFER_SIZE);
    {
        RegKey key = open("Software\\Saved", READ_CONTROL | WRITE_DAC);
        ASSERT_EQ(SaveSD(sink.reporter(), key.get(), saved.data(), SECURITY_DESCRIPTOR_BUFFER_SIZE),
                  1);
        ASSERT_EQ(AddWorldSecurity(sink.reporter(), key.get()), 1);
    }
    // Confirms that widening changed the DACL, so the restore below has something to undo.
    ASSERT_NE(entries("Software\\Saved"), before);
    {
        RegKey key = open("Software\\Saved", READ_CONTROL | WRITE_DAC);
        EXPECT_EQ(RestoreSD(sink.reporter(), key.get(), saved.data()), 1);
    }
    EXPECT_EQ(entries("Software\\Saved"), before);

    RegKey readOnly = open("Software\\Saved", READ_CONTROL);
    // A handle without WRITE_DAC cannot write the saved descriptor back, and one without
    // READ_CONTROL cannot read it. Each failure returns 0 and is reported with the helper's name
    // before the call that failed, in call order.
    EXPECT_EQ(RestoreSD(sink.reporter(), readOnly.get(), saved.data()), 0);
    RegKey noControl = open("Software\\Saved", KEY_QUERY_VALUE);
    EXPECT_EQ(SaveSD(sink.reporter(), noControl.get(), saved.data(), 100), 0);
    EXPECT_EQ(sink.errors, std::vector<std::string>({"Error 5:RestoreSD,RegSetKeySecurity",
                                                     "Error 5:SaveSD,RegGetKeySecurity"}));
}

TEST_F(RegSecurity, AddWorldSecurityAndSubKeysWidensOneLevel) {
    const char* const paths[] = {"Software\\Top\\A\\Deep", "Software\\Top\\B", "Software\\Top",
                                 "Software\\Top\\A"};
    // Deep comes first, so creating it also creates Top and A. All four keys, Deep included, then
    // get the single read entry.
    for (const char* path : paths) regSet(HKEY_LOCAL_MACHINE, path);
    for (const char* path : paths) readOnlyForEveryone(path);
    {
        // Opened with enumeration rights besides READ_CONTROL and WRITE_DAC, because the direct
        // subkeys are widened as well.
        RegKey key = open("Software\\Top", READ_CONTROL | WRITE_DAC | KEY_ENUMERATE_SUB_KEYS);
        EXPECT_EQ(AddWorldSecurityAndSubKeys(sink.reporter(), key.get()), 1);
    }
    // Two entries: the read entry and the added Everyone entry.
    for (const char* path : {"Software\\Top", "Software\\Top\\A", "Software\\Top\\B"})
        EXPECT_EQ(entries(path).size(), 2u) << path;
    EXPECT_EQ(entries("Software\\Top\\A\\Deep").size(), 1u) << "deeper levels are not touched";
}

TEST_F(RegSecurity, DelKeyAndSubKeysDeletesTheWholeTree) {
    // Each leaf holds a value, so the deletion has to remove keys that are not empty; Kept is a
    // sibling that must survive.
    for (const char* path :
         {"Software\\Tree\\Gone\\A\\Deep", "Software\\Tree\\Gone\\B", "Software\\Tree\\Kept"})
        regSet(HKEY_LOCAL_MACHINE, path, "V", vsptest::dwordValue(1));
    // The key and its direct subkeys let everyone only read; they are widened on the way.
    for (const char* path :
         {"Software\\Tree\\Gone", "Software\\Tree\\Gone\\A", "Software\\Tree\\Gone\\B"})
        readOnlyForEveryone(path);
    // As their owner (the creator) this process may always widen them.
    RegKey parent = open("Software\\Tree", KEY_ALL_ACCESS);
    // Returns 1 once Gone and both of its branches are removed.
    EXPECT_EQ(DelKeyAndSubKeys(sink.reporter(), parent.get(), "Gone"), 1);
    EXPECT_FALSE(regKeyExists(HKEY_LOCAL_MACHINE, "Software\\Tree\\Gone"));
    EXPECT_TRUE(regKeyExists(HKEY_LOCAL_MACHINE, "Software\\Tree\\Kept"));

    EXPECT_EQ(DelKeyAndSubKeys(sink.reporter(), parent.get(), "Missing"), 0);
    EXPECT_TRUE(sink.errors.empty()) << "a missing key is not reported";
}

}  // namespace
