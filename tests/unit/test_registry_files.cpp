// The registry's files hold keys that only their access lists hand out: nobody but their owner
// may read them from the file, or lock the file to stall the owner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/registry.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Opens the registry of the current VSP_REGISTRY and writes to it, so that all three files exist.
void touchRegistry() {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\FileModes", &key), ERROR_SUCCESS);
    const DWORD one = 1;
    EXPECT_EQ(RegSetValueExA(key, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(RegistryFiles, MadeForTheOwnerOnlyWhateverTheUmask) {
    vsptest::TempEnv env;
    const std::string db = env.path("state/vsp/registry.db");
    env.set("VSP_REGISTRY", db);
    const mode_t old = ::umask(0);
    touchRegistry();
    ::umask(old);
    EXPECT_EQ(modeOf(env.path("state")), 0700u);
    EXPECT_EQ(modeOf(env.path("state/vsp")), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        ASSERT_TRUE(fs::exists(db + suffix));
        EXPECT_EQ(modeOf(db + suffix), 0600u);
    }
}

TEST(RegistryFiles, LooserModesAreNarrowedOnOpen) {
    vsptest::TempEnv env;
    const std::string db = env.path("registry.db");
    env.set("VSP_REGISTRY", env.path("other.db"));
    touchRegistry();  // the connection moves to `db` below, as a new process would open it
    for (const char* suffix : {"", "-wal", "-shm"}) {
        { std::ofstream(db + suffix); }
        fs::permissions(db + suffix, fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::group_read | fs::perms::others_read |
                                         fs::perms::others_write);
    }
    env.set("VSP_REGISTRY", db);
    touchRegistry();
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        EXPECT_EQ(modeOf(db + suffix), 0600u);
    }
}

}  // namespace
