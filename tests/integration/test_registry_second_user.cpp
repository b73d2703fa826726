// Another user on root's registry: the access lists decide, so giving Everyone access to a key
// (what the device-manager code does before it writes) has a real effect, and only on that key.
// The other user is nobody, reached with setpriv; the test needs root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/security.h"
#include "support/test_env.h"

namespace {

// The test skips itself when nothing executable is at this path, so the tool is never looked up on
// PATH.
constexpr char kSetpriv[] = "/usr/bin/setpriv";

// Creates the key under HKLM, or opens it if it exists, and stores `text` as a string whose size
// counts its terminating NUL, so "1" is stored as 2 bytes.
void setValue(const char* path, const char* name, const char* text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, path, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                             static_cast<DWORD>(std::strlen(text) + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Appends an Everyone entry with every right to the key's DACL, as the device-manager code does.
void grantEveryone(const char* path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, READ_CONTROL | WRITE_DAC, &key),
              ERROR_SUCCESS);
    // The descriptor is read into this buffer; `size` goes in as its capacity and comes back as
    // the bytes used.
    std::vector<BYTE> buffer(65556);
    DWORD size = static_cast<DWORD>(buffer.size());
    ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, buffer.data(), &size),
              ERROR_SUCCESS);
    BOOL present = FALSE, defaulted = FALSE;
    PACL old = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(buffer.data(), &present, &old, &defaulted));
    ASSERT_TRUE(present && old) << "keys carry an access list to extend";
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, 0, 0, 0, 0, 0, 0, 0, 0, &everyone));
    // The new list fits the old one plus one allowed entry, which takes 8 bytes of header and mask
    // plus the SID's own length.
    std::vector<BYTE> fresh(old->AclSize + GetLengthSid(everyone) + 8);
    auto* acl = reinterpret_cast<PACL>(fresh.data());
    ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(fresh.size()), ACL_REVISION));
    // The old entries are copied in their order; MAXDWORD as the index places each one after those
    // already added.
    for (DWORD i = 0; i < old->AceCount; ++i) {
        LPVOID ace = nullptr;
        ASSERT_TRUE(GetAce(old, i, &ace));
        ASSERT_TRUE(
            AddAce(acl, ACL_REVISION, MAXDWORD, ace, static_cast<ACE_HEADER*>(ace)->AceSize));
    }
    // The Everyone entry goes last, after every copied entry, so the old entries keep their order
    // ahead of it.
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 0x0F1FFFFF, everyone));
    FreeSid(everyone);
    // The descriptor only points at `acl`, so `fresh` must outlive the RegSetKeySecurity call
    // below, which it does within this scope.
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &sd), ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(RegistrySecondUser, EveryoneEntriesDecideWhatAnotherUserMayDo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run vspreg as nobody";
    if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    vsptest::TempEnv env;
    setValue("Software\\Shared", "v", "1");
    setValue("Software\\Shared\\Sub", "v", "1");
    // Let nobody reach the database itself: the key access lists are what is tested here.
    namespace fs = std::filesystem;
    // The temporary directory is opened to all users, so nobody can reach the database and create
    // its side files there.
    fs::permissions(env.dir(), fs::perms::all);
    // The database and any side files that already exist become readable and writable by all;
    // missing ones are skipped.
    for (const char* suffix : {"", "-wal", "-shm"})
        if (fs::exists(env.registryPath() + suffix))
            fs::permissions(env.registryPath() + suffix,
                            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::group_write | fs::perms::others_read |
                                fs::perms::others_write);

    // Runs vspreg as nobody with no supplementary groups and returns its exit code; standard
    // output is dropped and standard error goes to `err`.
    const auto asNobody = [&](std::vector<std::string> args, std::string* err) {
        std::vector<std::string> argv = {kSetpriv, "--reuid=nobody", "--regid=nogroup",
                                         "--clear-groups", vsptest::binPath("vspreg")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        return vsptest::runProgram(argv, &out, err);
    };
    std::string err;
    EXPECT_EQ(asNobody({"query", "HKLM\\Software\\Shared", "/v", "v"}, &err), 0)
        << "Everyone may read: " << err;
    // An exit code of 1 is what vspreg returns here when nobody is refused the write.
    EXPECT_EQ(asNobody({"add", "HKLM\\Software\\Shared", "/v", "w", "/d", "x", "/f"}, &err), 1)
        << "only root may write before the key is widened";

    grantEveryone("Software\\Shared");
    EXPECT_EQ(asNobody({"add", "HKLM\\Software\\Shared", "/v", "w", "/d", "x", "/f"}, &err), 0)
        << err;
    EXPECT_EQ(asNobody({"add", "HKLM\\Software\\Shared\\Sub", "/v", "w", "/d", "x", "/f"}, &err), 1)
        << "widening a key leaves its subkeys as they were";

    // Reading back as root shows nobody's write really landed; "x" and its NUL fit easily in the
    // 8-byte buffer.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shared", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    char data[8] = {};
    DWORD size = sizeof data;
    EXPECT_EQ(RegQueryValueExA(key, "w", nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(data, "x");
    RegCloseKey(key);
}

}  // namespace
