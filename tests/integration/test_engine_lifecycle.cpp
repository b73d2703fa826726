// The engine process from start to exit: single instance, start-up failures, status queries
// from another process, and the shutdown that the uninstaller asks for.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/engine.h"
#include "platform/driver.h"
#include "platform/windows.h"
#include "support/driver_harness.h"
#include "support/registry_fixture.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using vsptest::ChildProcess;

// Looks the engine's window up by class and title, both kEngineWindowName; nullptr when no engine
// runs, which the tests read as the engine being absent or gone.
HWND findEngine() {
    return FindWindowA(kEngineWindowName, kEngineWindowName);
}

// Each test gets a fresh temporary environment and a driver harness listening on a socket inside
// it.
class EngineLifecycle : public ::testing::Test {
  protected:
    vsptest::TempEnv env;
    vsptest::DriverHarness harness{env.path("driver.sock")};

    // VSP_DRIVER points the engine at the harness, and the port list gives it COM5, COM6 and COM7
    // as indices 0 to 2.
    void SetUp() override {
        env.set("VSP_DRIVER", harness.driverSetting());
        vsptest::writePortList({5, 6, 7});
    }

    // A missing window after 10 s is only recorded as a failure; the process is still returned so
    // the test can read its stderr or wait on it.
    std::unique_ptr<ChildProcess> startEngine() {
        auto engine =
            std::make_unique<ChildProcess>(std::vector<std::string>{vsptest::binPath("vsprelay")});
        EXPECT_TRUE(vsptest::waitUntil([] { return findEngine() != nullptr; }, 10s))
            << engine->err();
        return engine;
    }

    // Returns stdout followed by stderr; exitCode becomes -1 when runProgram yields no exit code.
    std::string vspctl(const std::vector<std::string>& args, int* exitCode = nullptr) {
        std::vector<std::string> argv{vsptest::binPath("vspctl")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out, err;
        auto code = vsptest::runProgram(argv, &out, &err);
        if (exitCode) *exitCode = code.value_or(-1);
        return out + err;
    }
};

TEST_F(EngineLifecycle, SecondCopyExitsAtOnceSilentlyWhileTheFirstRunsOn) {
    auto first = startEngine();
    std::string out, err;
    // The second copy must exit with 0 within 5 s and print nothing, while the first keeps
    // running.
    EXPECT_EQ(vsptest::runProgram({vsptest::binPath("vsprelay")}, &out, &err, 5s), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_TRUE(first->running());
    EXPECT_NE(findEngine(), nullptr);
}

TEST_F(EngineLifecycle, StatusFromAnotherProcessShowsEveryPortIdle) {
    auto engine = startEngine();
    int code = -1;
    EXPECT_EQ(vspctl({"status"}, &code), "0 COM5 Idle\n1 COM6 Idle\n2 COM7 Idle\n");
    EXPECT_EQ(code, 0);
    // An index equal to the number of ports is outside the table.
    EXPECT_EQ(SendMessageA(findEngine(), TM_PORT_STATUS, 3, 0), PS_UNKNOWN);
    // Index 2 is the last port, COM7, which is idle.
    EXPECT_EQ(SendMessageA(findEngine(), TM_PORT_STATUS, 2, 0), PS_IDLE);
}

TEST_F(EngineLifecycle, DisconnectOfAnIdlePortRepliesAndChangesNothing) {
    auto engine = startEngine();
    int code = -1;
    // Port 1 is idle, so the request only gets a reply: the statuses stay the same and the driver
    // hears no close.
    vspctl({"disconnect", "1"}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(vspctl({"status"}), "0 COM5 Idle\n1 COM6 Idle\n2 COM7 Idle\n");
    EXPECT_EQ(harness.countSubf(1, DRV_SUBF_CLOSED), 0u);
}

TEST_F(EngineLifecycle, StopReleasesEveryPortExitsAndCanStartAgainAtOnce) {
    auto engine = startEngine();
    // The stop is sent only once the harness reports the engine connected to it.
    ASSERT_TRUE(harness.waitConnected());
    int code = -1;
    vspctl({"stop"}, &code);
    EXPECT_EQ(code, 0);
    for (int port = 0; port < 3; ++port)
        EXPECT_TRUE(harness.waitSubf(port, DRV_SUBF_ENGINE_EXIT, 3s)) << "port " << port;
    EXPECT_EQ(engine->wait(3s), std::optional<int>(0)) << engine->err();

    // Starting at once after the exit shows that the first instance left nothing behind that makes
    // a new one exit as a second copy.
    auto again = startEngine();
    EXPECT_TRUE(again->running());
    vspctl({"stop"});
    EXPECT_EQ(again->wait(3s), std::optional<int>(0));
}

TEST_F(EngineLifecycle, VspctlWithoutEngineSaysSo) {
    int code = -1;
    // With no engine window, vspctl prints this single line and exits with 1.
    EXPECT_EQ(vspctl({"status"}, &code), "vspctl: engine not running\n");
    EXPECT_EQ(code, 1);
}

TEST(EngineStartup, WithoutTheDriverReportsBothBoxesAndEnds) {
    vsptest::TempEnv env;
    vsptest::writePortList({5});
    // The engine is pointed at a socket nobody listens on, so its open of the driver fails and it
    // prints these two lines in this order.
    env.set("VSP_DRIVER", "socket:" + env.path("nobody-listens.sock"));
    std::string out, err;
    auto code = vsptest::runProgram({vsptest::binPath("vsprelay")}, &out, &err, 5s);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_EQ(err,
              "Vsprelay: Open to \\\\.\\HVXREDSC failed with 2\n"
              "Zid Ivaroruzed: Failed to initialize events\n");
    EXPECT_EQ(findEngine(), nullptr);
}

TEST(EngineStartup, WithoutTheDriversServiceKeyFailsTheSameWay) {
    vsptest::TempEnv env;
    std::string err;
    // Only a bare TempEnv here, with no VSP_DRIVER and no port list; stdout is not captured.
    auto code = vsptest::runProgram({vsptest::binPath("vsprelay")}, nullptr, &err, 5s);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_NE(err.find("Open to \\\\.\\HVXREDSC failed with 2"), std::string::npos) << err;
}

TEST(EngineStartup, ARegistryThatIsNotADatabaseIsNamedAndTheEngineEnds) {
    vsptest::TempEnv env;
    const std::string bogus = env.path("not-a-database.db");
    { std::ofstream(bogus) << "this is not an SQLite database, just text\n"; }
    env.set("VSP_REGISTRY", bogus);
    std::string err;
    auto code = vsptest::runProgram({vsptest::binPath("vsprelay")}, nullptr, &err, 5s);
    // No exit code means the 5 s passed without the engine exiting.
    ASSERT_TRUE(code.has_value()) << "engine hung on a bad registry";
    EXPECT_NE(*code, 0);
    EXPECT_NE(err.find(bogus), std::string::npos) << err;
    EXPECT_EQ(findEngine(), nullptr);
}

}  // namespace
