// Connection attempts that fail, and how services are read: empty slots, a host that does not
// resolve, an address that is not one, a connect that never completes (CnTmo), the port a service
// text leaves out, and the next service after a failing one.
#include <gtest/gtest.h>

#include "platform/driver.h"
#include "platform/registry.h"
#include "support/engine_process.h"
#include "support/full_server.h"
#include "support/registry_fixture.h"

namespace {

using namespace std::chrono_literals;
using vsptest::LogEvent;

// kFailed is the notice that ends every failed open, whatever the cause; openFails and several
// tests wait for it after the failure sub-function.
constexpr int kPort = 0;
constexpr char kFailed[] = "Failed to connect to any service.";

class EngineAttempts : public ::testing::Test {
  protected:
    vsptest::EngineRun run;

    // Opens the port and waits for the failed attempt's sub-function 5.
    void openFails(std::chrono::milliseconds timeout = 10s) {
        // openFails starts the engine itself, so a test writes its services and options first and
        // calls it only once.
        ASSERT_TRUE(run.startEngine());
        ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_OPEN));
        ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CONNECT_FAILED, timeout))
            << run.engine().err();
        EXPECT_TRUE(run.waitNotice(kFailed, 5s)) << run.engine().err();
        // Neither connected sub-function, transparent or in-band, may reach the driver on a failed
        // attempt; the sum must be exactly zero.
        EXPECT_EQ(run.harness.countSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT) +
                      run.harness.countSubf(kPort, DRV_SUBF_CONNECTED_INBAND),
                  0u);
        // After the failure the port's status text goes back to "Idle", as it does after a normal
        // close.
        EXPECT_EQ(run.portState(kPort), "Idle");
    }
};

TEST_F(EngineAttempts, AllServicesEmptyFailAtOnceWithoutAnAttempt) {
    openFails();
    // No service is written, so any notice containing "Attempt" would mean an empty slot was
    // tried.
    for (const std::string& text : run.notices())
        EXPECT_EQ(text.find("Attempt"), std::string::npos) << text;
}

TEST_F(EngineAttempts, AHostThatDoesNotResolveIsNamed) {
    run.service(kPort, 0, "IP:nohost.invalid:3001:");
    openFails();
    EXPECT_EQ(run.countNotice("Cannot find specified IP host: 'nohost.invalid'"), 1u);
}

// 300 cannot be a byte of a dotted address, yet the text is taken as an address and not looked up:
// no "Cannot find" notice, and exactly one attempt notice.
TEST_F(EngineAttempts, ADottedHostThatIsNoAddressFailsWithoutALookup) {
    run.service(kPort, 0, "IP:300.1.2.3:3001:");
    openFails();
    EXPECT_EQ(run.countNotice("Cannot find specified IP host: '300.1.2.3'"), 0u);
    EXPECT_EQ(run.countNotice("Attempting to connect to service 300.1.2.3:3001"), 1u);
}

TEST_F(EngineAttempts, APortListThatCannotBeReadIsNamedAndTheAttemptGoesOnWithoutServices) {
    auto& dev = run.startDevsim({"--service", "3001"});
    run.service(kPort, 0, "IP:" + dev.ip() + ":3001:");
    ASSERT_TRUE(run.startEngine());
    // The engine keeps its ports; the reload before the attempt finds no port list.
    HKEY key = nullptr;
    // The value is deleted only after startEngine, so the engine starts with one port and meets
    // the missing NumPorts on its reload at the open.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, vsptest::kDriverKey, 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueA(key, "NumPorts"), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_OPEN));
    ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CONNECT_FAILED, 10s)) << run.engine().err();
    EXPECT_TRUE(run.waitNotice("Can't read service names from registry", 5s));
    EXPECT_TRUE(run.waitNotice(kFailed, 5s));
}

TEST_F(EngineAttempts, ARefusedServiceFallsToTheNextSlot) {
    auto& dev = run.startDevsim({"--service", "3001"});
    const std::string refused = dev.ip() + ":3999";  // nobody listens on 14999
    // Slot 0 is left empty and slot 1 is refused, so slot 2 is the first that connects; the status
    // must name slot 2's address, not the refused one.
    run.service(kPort, 1, "IP:" + refused + ":");
    run.service(kPort, 2, "IP:" + dev.ip() + ":3001:");
    ASSERT_TRUE(run.startEngine());
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_OPEN));
    ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT, 30s))
        << run.engine().err();
    // The refused service is tried once, not retried, before the engine moves to the next slot.
    EXPECT_EQ(run.countNotice("Attempting to connect to service " + refused), 1u);
    // The status names the slot in use.
    EXPECT_EQ(run.portState(kPort), "Connected to " + dev.ip() + ":3001 over IP");
}

struct PortTextCase {
    const char* name;
    const char* portText;  // what follows the host in the address text
    bool raw;
    const char* devsimFlag;
    const char* devsimPort;
    const char* expectedPort;  // the TCP port the data connection reaches
};

// Worked port texts: an empty text gives the default 2001, whose data connection is 2001 + 11000 =
// 13001; with Raw set the offset is not added, so 2001; ": +3001" skips the blank and sign, giving
// 3001 + 11000 = 14001; ":abc" has no number, so the default 2001 gives 13001.
const PortTextCase kPortTextCases[] = {
    {"NoPortMeans2001Plus11000", "", false, "--service", "2001", "13001"},
    {"NoPortRawMeans2001", "", true, "--raw-port", "2001", "2001"},
    {"LeadingBlanksAndSign", ": +3001", false, "--service", "3001", "14001"},
    {"NoNumberMeans2001", ":abc", false, "--service", "2001", "13001"},
};

class PortText : public ::testing::TestWithParam<PortTextCase> {};

TEST_P(PortText, ReachesTheDataPort) {
    const PortTextCase& c = GetParam();
    vsptest::EngineRun run;
    auto& dev = run.startDevsim({c.devsimFlag, c.devsimPort});
    // The note ends at the last colon, so the address keeps its own colon and port text.
    run.service(kPort, 0, "IP:" + dev.ip() + c.portText + ":");
    if (c.raw) run.option(kPort, "Raw", 1);
    ASSERT_TRUE(run.startEngine());
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_OPEN));
    ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT, 15s))
        << run.engine().err();
    // The control connection is excluded so that local_port is the data connection's port.
    EXPECT_TRUE(dev.waitEvent([&](const LogEvent& e) {
        return e.at("event") == "open" && e.at("kind") != "control" &&
               e.at("local_port") == c.expectedPort;
    }));
}

INSTANTIATE_TEST_SUITE_P(Engine, PortText, ::testing::ValuesIn(kPortTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct TimeoutCase {
    const char* name;
    unsigned cnTmo;
    std::chrono::milliseconds atLeast;
    std::chrono::milliseconds atMost;
};

// CnTmo counts one-second steps: 0 must fail within 900 ms, and 2 must take at least 1800 ms and
// at most 4000 ms, leaving slack for scheduling.
const TimeoutCase kTimeoutCases[] = {
    {"ZeroFailsAtOnce", 0, 0ms, 900ms},
    {"TwoSteps", 2, 1800ms, 4000ms},
};

class ConnectTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ConnectTimeout, GivesUpAfterCnTmoOneSecondSteps) {
    const TimeoutCase& c = GetParam();
    vsptest::EngineRun run;
    // A fresh loopback address and a free port keep this server apart from any other test's
    // listener.
    const std::string ip = vsptest::uniqueLoopbackAddress();
    const unsigned short port = vsptest::freeLoopbackPort();
    vsptest::FullServer server(ip, port);
    ASSERT_TRUE(server.ok());
    run.service(kPort, 0, "IP:" + ip + ":" + std::to_string(port) + ":");
    // Raw keeps the 11000 offset off, so the data connection goes to the server's own port, as the
    // NoPortRawMeans2001 case shows.
    run.option(kPort, "Raw", 1);
    run.option(kPort, "CnTmo", c.cnTmo);
    ASSERT_TRUE(run.startEngine());
    ASSERT_TRUE(run.harness.sendCommand(kPort, DRV_CMD_OPEN));
    // Timing starts once the open is sent, so took covers the connection attempt only and not the
    // engine's start.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.harness.waitSubf(kPort, DRV_SUBF_CONNECT_FAILED, 15s)) << run.engine().err();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    EXPECT_TRUE(run.waitNotice(kFailed, 5s));
}

INSTANTIATE_TEST_SUITE_P(Engine, ConnectTimeout, ::testing::ValuesIn(kTimeoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
