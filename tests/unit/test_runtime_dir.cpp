// Which directories the platform makes its files in: the runtime directory and the ports' link
// directory must be directories of this user that nobody else may write to, made so when missing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/src/paths.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Returns the permission, setuid, setgid and sticky bits as lstat sees them, so a symbolic link
// gives its own mode, not its target's. Returns 0 when the path cannot be stat'ed.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(RuntimeDir, RefusesWhatOthersCouldTakeOver) {
    vsptest::TempEnv env;
    const std::string file = env.path("file");
    { std::ofstream(file) << "x"; }
    const std::string open = env.path("open");
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    const std::string groupWritable = env.path("group");
    fs::create_directory(groupWritable);
    fs::permissions(groupWritable, fs::perms::owner_all | fs::perms::group_all);
    const std::string readable = env.path("readable");
    fs::create_directory(readable);
    fs::permissions(readable,
                    fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const std::string link = env.path("link");
    fs::create_directory_symlink(readable, link);
    // Each case gives either the start of the expected message or nullopt for acceptance. The
    // modes made above are 0777, 0770 and 0705, and link points at the 0705 directory. The last
    // two paths are exactly 64 and 65 characters long: with a 20-character prefix from
    // env.path(""), 44 or 45 'd's are appended.
    struct Case {
        std::string dir;
        bool shared;
        std::optional<std::string> problem;  // its beginning
    } cases[] = {
        {file, false, "not a directory"},
        {env.path("file/below"), false, "its parent directory cannot be made"},
        {open, false, "open to other users (mode 0777"},
        {groupWritable, false, "open to other users (mode 0770"},
        // Shared first: accepted as one's own, the directory gets its missing traverse bits.
        {readable, true, "open to other users (mode 0705, expected 0700)"},
        {readable, false, std::nullopt},
        {link, false, std::nullopt},  // a link the user chose is followed
        {link, true, "a symbolic link, not a directory of our own"},
        {env.path(std::string(64 - env.path("").size(), 'd')), false, std::nullopt},
        {env.path(std::string(65 - env.path("").size(), 'd')), false,
         "too long for the window endpoints' socket names (at most 64 characters)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir + (c.shared ? " (shared)" : ""));
        const auto problem = platform::runtimeDirProblem(c.dir, c.shared);
        if (!c.problem) {
            EXPECT_EQ(problem, std::nullopt);
        } else {
            ASSERT_TRUE(problem.has_value());
            // rfind with position 0 can only match at the start, so this checks that the message
            // begins with the expected text and lets its tail vary.
            EXPECT_EQ(problem->rfind(*c.problem, 0), 0u) << *problem;
        }
    }
}

TEST(RuntimeDir, AnotherUsersDirectoryIsRefused) {
    // Giving a directory to another user needs chown, which only root may do here.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
    vsptest::TempEnv env;
    const std::string theirs = env.path("theirs");
    // create_directory with a second path copies that existing directory's attributes.
    fs::create_directory(theirs, env.dir());
    fs::permissions(theirs, fs::perms::owner_all);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_EQ(
        platform::runtimeDirProblem(theirs, false),
        std::optional<std::string>("owned by user 65534, not by user 0 who runs this program"));
}

TEST(RuntimeDir, MadeClosedWhateverTheUmask) {
    vsptest::TempEnv env;
    // With a umask of 0, new directories would be left open, so the closed modes below must come
    // from the code itself. The old mask is put back before the checks.
    const mode_t old = ::umask(0);
    const std::string shared = env.path("tmp/vsp-x");
    const std::string own = env.path("own");
    const std::string devices = env.path("dev");
    EXPECT_EQ(platform::runtimeDirProblem(shared, true), std::nullopt);
    EXPECT_EQ(platform::runtimeDirProblem(own, false), std::nullopt);
    // ownDirectoryProblem makes the directory with the mode it is given, here 0755.
    EXPECT_EQ(platform::ownDirectoryProblem(devices, 0755, false), std::nullopt);
    ::umask(old);
    EXPECT_EQ(modeOf(shared), 0700u);
    EXPECT_EQ(modeOf(env.path("tmp")), 0700u) << "parents are made closed as well";
    // Root's runtime directory is traversable, so that the ports' links below it can be reached.
    EXPECT_EQ(modeOf(own), geteuid() == 0 ? 0711u : 0700u);
    EXPECT_EQ(modeOf(devices), 0755u);
}

TEST(RuntimeDir, ExistingDirectoryGetsTheTraverseBitsItShouldHave) {
    vsptest::TempEnv env;
    const std::string closed = env.path("closed");
    fs::create_directory(closed);
    fs::permissions(closed, fs::perms::owner_all, fs::perm_options::replace);
    const std::string devices = env.path("dev");
    fs::create_directory(devices);
    fs::permissions(devices, fs::perms::owner_all | fs::perms::group_read,
                    fs::perm_options::replace);
    EXPECT_EQ(platform::runtimeDirProblem(closed, false), std::nullopt);
    EXPECT_EQ(platform::ownDirectoryProblem(devices, 0755, false), std::nullopt);
    // closed was 0700, so only root gets traverse bits added, giving 0711. devices was 0740, and
    // the wanted 0755 adds execute for group and others: 0740 | 0011 = 0751.
    EXPECT_EQ(modeOf(closed), geteuid() == 0 ? 0711u : 0700u);
    EXPECT_EQ(modeOf(devices), 0751u) << "traverse bits added, read bits left as they were";
}

}  // namespace
