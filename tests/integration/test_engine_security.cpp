// The engine against a hostile local user and against its own configuration mistakes: runtime
// and port directories it cannot trust or use, messages from other processes that only the
// engine itself may send, and stop signals that must clean up as `vspctl stop` does.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/engine.h"
#include "engine/notice.h"
#include "platform/windows.h"
#include "support/engine_process.h"
#include "support/registry_fixture.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

HWND findEngine() {
    return FindWindowA(kEngineWindowName, kEngineWindowName);
}

// Runs the engine to its end with extra environment entries; its standard error in *err.
std::optional<int> runEngine(std::vector<std::string> env, std::string* err) {
    return vsptest::runProgram({vsptest::binPath("vsprelay")}, nullptr, err, 10s, std::move(env));
}

// What the engine must refuse to start with, and what it must say: the path and the reason.
TEST(EngineRefuses, DirectoriesAndDriversItCannotUse) {
    vsptest::TempEnv env;
    vsptest::writePortList({5});
    const std::string file = env.path("a-file");
    { std::ofstream(file) << "x"; }
    const std::string open = env.path("open");
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    const std::string tooLong = env.path(std::string(100, 'r'));
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::vector<std::string> said;  // each must appear on standard error
    } cases[] = {
        {"runtime directory is a file",
         {"VSP_RUNTIME_DIR=" + file},
         {"runtime directory " + file + ": not a directory"}},
        {"runtime directory others may write to",
         {"VSP_RUNTIME_DIR=" + open},
         {"runtime directory " + open + ": open to other users (mode 0777"}},
        {"runtime directory too long for a socket name",
         {"VSP_RUNTIME_DIR=" + tooLong},
         {"runtime directory " + tooLong + ": too long for the window endpoints' socket names"}},
        {"port directory is a file",
         {"VSP_DEVDIR=" + file, "VSP_DRIVER=pty"},
         {"port directory " + file + ": not a directory", "Open to \\\\.\\HVXREDSC failed with 3",
          "Failed to initialize events"}},
        {"unknown driver",
         {"VSP_DRIVER=bogus"},
         {"VSP_DRIVER=\"bogus\" names no driver", "Open to \\\\.\\HVXREDSC failed with 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        const auto code = runEngine(c.env, &err);
        ASSERT_TRUE(code.has_value()) << "the engine did not end";
        EXPECT_EQ(*code, 1);
        for (const auto& text : c.said) EXPECT_NE(err.find(text), std::string::npos) << err;
    }
    EXPECT_FALSE(fs::exists(tooLong)) << "nothing is made where it could not be used";
    EXPECT_EQ(findEngine(), nullptr);
}

// A non-root user without XDG_RUNTIME_DIR falls back to /tmp/vsp-<uid>, where any user may have
// made that name first: the engine uses it only when it is its own directory, closed to others.
TEST(EngineRefuses, ATmpRuntimeDirectoryThatIsNotItsOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the engine as nobody";
    const std::string fallback = "/tmp/vsp-65534";
    if (fs::exists(fs::symlink_status(fallback)))
        GTEST_SKIP() << fallback << " exists already; this test needs to make it itself";
    vsptest::TempEnv env;
    // nobody's own registry, in a directory nobody may write to.
    const std::string home = env.path("home");
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    fs::permissions(env.dir(), fs::perms::owner_all | fs::perms::others_exec);
    const std::vector<std::string> asNobody{
        "/usr/bin/setpriv", "--reuid=nobody",
        "--regid=nogroup",  "--clear-groups",
        "/usr/bin/env",     "-u",
        "VSP_RUNTIME_DIR",  "-u",
        "XDG_RUNTIME_DIR",  "VSP_REGISTRY=" + home + "/registry.db"};
    auto run = [&](const std::string& program, std::string* out, std::string* err) {
        std::vector<std::string> argv = asNobody;
        argv.push_back(program);
        if (program.find("named_mutex_probe") != std::string::npos) argv.push_back("Probe");
        return vsptest::runProgram(argv, out, err, 10s);
    };

    struct Case {
        const char* what;
        std::function<void()> make;  // how the name was taken first
        std::string said;
    } cases[] = {
        {"another user's directory open to all",
         [&] {
             fs::create_directory(fallback);
             fs::permissions(fallback, fs::perms::all);
         },
         "owned by user 0, not by user 65534"},
        {"another user's link to a directory of theirs",
         [&] { fs::create_directory_symlink(home, fallback); },
         "a symbolic link, not a directory of our own"},
        {"nobody's own directory, but open to all",
         [&] {
             fs::create_directory(fallback);
             ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
             fs::permissions(fallback, fs::perms::all);
         },
         "open to other users (mode 0777, expected 0700)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        std::string err;
        EXPECT_EQ(run(vsptest::binPath("vsprelay"), nullptr, &err), std::optional<int>(1));
        EXPECT_NE(err.find("runtime directory " + fallback + ": " + c.said), std::string::npos)
            << err;
        fs::remove(fallback);
    }

    // Where the name is free, the directory is made as nobody's own, closed to others.
    std::string out, err;
    EXPECT_EQ(run(vsptest::testBinPath("named_mutex_probe"), &out, &err), std::optional<int>(0))
        << err;
    EXPECT_EQ(out, "new\n");
    struct stat st {};
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    fs::remove_all(fallback);
}

// Messages that carry text pointers, port indexes of the engine's own threads or socket events
// are refused from another process; the engine goes on serving the ones meant for other programs.
TEST(EngineMessages, OnlyStatusBytesDisconnectAndStopComeFromOutside) {
    vsptest::EngineRun run({5, 6});
    ASSERT_TRUE(run.startEngine());
    HWND engine = findEngine();
    ASSERT_NE(engine, nullptr);
    const UINT refused[] = {TM_NOTICE,  TM_NOTICE_ERR, TM_NOTICE_CONN, TM_KILL_NOTICE, TM_PREP_DISC,
                            TM_NETSHUT, CS_MSG,        NM_SHOW,        WM_TIMER,       WM_CREATE};
    for (UINT message : refused) {
        SCOPED_TRACE(message);
        SetLastError(0);
        EXPECT_FALSE(PostMessageA(engine, message, 1, 200));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        SetLastError(0);
        EXPECT_EQ(SendMessageA(engine, message, 1, 0x1000), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    EXPECT_TRUE(run.engine().running());
    EXPECT_EQ(run.notices(), std::vector<std::string>{});
    EXPECT_EQ(run.vspctl({"status"}), "0 COM5 Idle\n1 COM6 Idle\n");
    EXPECT_EQ(SendMessageA(engine, TM_PORT_STATUS, 200, 0), PS_UNKNOWN);
    EXPECT_EQ(SendMessageA(engine, TM_PORT_BYTES, 1, PB_FROM_SERVER), 0);
    EXPECT_EQ(SendMessageA(engine, TM_PORT_BYTES, 200, PB_TO_SERVER), -1);
    int code = -1;
    run.vspctl({"disconnect", "1"}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(run.stopEngine(), std::optional<int>(0));
}

// SIGTERM, SIGINT and SIGHUP stop the engine as `vspctl stop` does: the ports' links and the
// window endpoint are gone, and no link is left to point at a terminal another process gets later.
TEST(EngineSignals, StopLikeVspctlStop) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        vsptest::EngineRun run({5, 6}, vsptest::EngineRun::Backend::Pty);
        ASSERT_TRUE(run.startEngine()) << run.engine().err();
        run.engine().signal(signal);
        EXPECT_EQ(run.engine().wait(10s), std::optional<int>(0)) << run.engine().err();
        for (int port : {0, 1})
            EXPECT_FALSE(fs::exists(fs::symlink_status(run.portPath(port)))) << run.portPath(port);
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(run.env.runtimeDir() + "/windows", ec)) << "endpoint left";
        EXPECT_EQ(findEngine(), nullptr);
    }
}

// The virtual ports are serial devices: members of dialout open them through a link directory
// they may traverse, other users may not, whoever runs the engine.
TEST(EnginePorts, OpenToTheSerialGroupOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to open the port as another user";
    const group* dialout = getgrnam("dialout");
    if (!dialout) GTEST_SKIP() << "no dialout group on this machine";
    vsptest::EngineRun run({5}, vsptest::EngineRun::Backend::Pty);
    ASSERT_TRUE(run.startEngine()) << run.engine().err();
    struct stat st {};
    ASSERT_EQ(::stat(run.portPath(0).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, dialout->gr_gid);
    ASSERT_EQ(::stat(run.env.path("dev").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_gid, dialout->gr_gid);
    fs::permissions(run.env.dir(), fs::perms::owner_all | fs::perms::others_exec);
    auto openAsNobody = [&](const std::string& groups) {
        return vsptest::runProgram({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", groups,
                                    "/bin/sh", "-c", "exec 3<>\"$0\"", run.portPath(0)},
                                   nullptr, nullptr, 10s);
    };
    EXPECT_EQ(openAsNobody("--groups=dialout"), std::optional<int>(0));
    EXPECT_NE(openAsNobody("--clear-groups"), std::optional<int>(0));
}

}  // namespace
