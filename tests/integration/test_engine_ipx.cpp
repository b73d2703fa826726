// The engine end to end on IPX: a port whose service is an IPX service name finds the device
// server (devsim on the emulated IPX network) with a SAP lookup, connects over SPX and speaks the
// in-band protocol on the data connection; a device that moved to another node is found again
// and its new address cached in the registry; and a machine without IPX falls through to the
// port's next service.
#include <gtest/gtest.h>

#include <csignal>

#include "common/sap.h"
#include "common/servicetext.h"
#include "platform/driver.h"
#include "platform/registry.h"
#include "support/engine_process.h"
#include "support/ipxhub_support.h"
#include "support/registry_fixture.h"
#include "support/sap_responder.h"

namespace {

using namespace std::chrono_literals;
using vsptest::LogEvent;

constexpr int kPort = 0;
constexpr char kUnresolved[] = "IPX:00000000:00-00-00-00-00-00:";

// What the application writes on an in-band connection: the driver doubles every 0xFF so that
// no data byte reads as a command. devsim echoes the pairs as they came.
std::string escapeInband(const std::string& data) {
    std::string out;
    out.reserve(data.size() + data.size() / 128);
    for (char c : data) {
        out.push_back(c);
        if (static_cast<unsigned char>(c) == 0xFF) out.push_back(c);
    }
    return out;
}

// A text value of the settings key without its terminating zero; "" when it is missing.
std::string storedText(const std::string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, vsptest::kSettingsKey, 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return "";
    char text[256] = {};
    DWORD size = sizeof text - 1;
    DWORD type = 0;
    const LSTATUS status =
        RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return "";
    std::string value(text, size);
    if (!value.empty() && value.back() == '\0') value.pop_back();
    return value;
}

// A DWORD value of the settings key; nullopt when it is missing.
std::optional<DWORD> storedDword(const std::string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, vsptest::kSettingsKey, 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return std::nullopt;
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    const LSTATUS status =
        RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
    return value;
}

class EngineIpx : public ::testing::Test {
  protected:
    vsptest::EngineRun run;

    // The registry text of one of the port's service slots, without its terminating zero.
    std::string storedService(int slot = 0) const {
        return storedText(run.comName(kPort) + ".Service" + std::to_string(slot));
    }

    // The 27-character address part under which `name` answers SAP right now, looked up from
    // this process (another node on the same hub).
    static std::string advertisedAddressText(const char* name) {
        WSADATA data;
        if (WSAStartup(0x0101, &data) != 0) return "";
        ServiceEntry entry{};
        int found = 0;
        nwFindService(nullptr, nullptr, name, &entry.ipxAddr, &found);
        WSACleanup();
        if (!found) return "";
        char text[IPX_ADDR_TEXT_LEN + 1];
        if (!FormatIpxAddressText(text, sizeof text, entry)) return "";
        return text;
    }

    bool openPort(int subf, std::size_t occurrence = 1) {
        if (!run.harness.sendCommand(kPort, DRV_CMD_OPEN, 9600, DRV_FLOW_RTSCTS, 0x03))
            return false;
        return run.harness.waitSubf(kPort, subf, 30s, occurrence).has_value();
    }

    bool closePort(std::size_t occurrence) {
        return run.harness.sendCommand(kPort, DRV_CMD_CLOSE) &&
               run.harness.waitSubf(kPort, DRV_SUBF_CLOSED, 10s, occurrence).has_value();
    }
};

TEST_F(EngineIpx, AServiceNameConnectsOverSpxInBandWithDataBothWaysAndTheSettingsByte) {
    vsptest::IpxHub hub(0x0000ABCD, &run.env);
    ASSERT_TRUE(hub.ready());
    auto& dev = run.startDevsim({"--no-control", "--ipx-service", "SERIAL1:0100"});
    run.service(kPort, 0, std::string(kUnresolved) + "SERIAL1");
    ASSERT_TRUE(run.startEngine()) << run.engine().err();

    ASSERT_TRUE(openPort(DRV_SUBF_CONNECTED_INBAND)) << run.engine().err();
    auto announced = run.harness.waitSubf(kPort, DRV_SUBF_CONNECTED_INBAND);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->argument, 0u) << "an SPX connection has no control channel";
    EXPECT_EQ(run.harness.countSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT), 0u);
    EXPECT_TRUE(run.waitNotice("Attempting to connect to service SERIAL1"));
    EXPECT_TRUE(run.waitNotice("Successfully redirected COM5 to service SERIAL1"));
    EXPECT_TRUE(dev.waitEvent([](const LogEvent& e) {
        return vsptest::matches(e, {{"event", "open"}, {"kind", "spx"}});
    }));

    // 9600 baud with hardware flow control: 0xFF 0x14 in the data stream.
    EXPECT_TRUE(dev.waitEvent([](const LogEvent& e) {
        return vsptest::matches(e, {{"event", "inband"},
                                    {"byte", "14"},
                                    {"kind", "settings"},
                                    {"baud", "9600"},
                                    {"flow", "1"}});
    }));

    // 64 KB holding every byte value, each 0xFF escaped as the driver does, comes back whole.
    const std::string sent = escapeInband(vsptest::patternBytes(64 * 1024));
    for (std::size_t at = 0; at < sent.size(); at += 4096)
        ASSERT_TRUE(run.harness.sendData(kPort, std::string_view(sent).substr(at, 4096)));
    ASSERT_TRUE(run.harness.waitData(kPort, sent.size(), 60s))
        << run.harness.data(kPort).size() << " of " << sent.size() << " bytes back";
    const std::string back = run.harness.data(kPort);
    ASSERT_EQ(back.size(), sent.size());
    EXPECT_TRUE(back == sent) << "first difference at "
                              << std::mismatch(back.begin(), back.end(), sent.begin()).first -
                                     back.begin();
    // Only the settings byte was a command: the escaped data produced none.
    std::size_t commands = 0;
    for (const LogEvent& e : dev.events()) commands += vsptest::matches(e, {{"event", "inband"}});
    EXPECT_EQ(commands, 1u);

    // The lookup found the service and cached its address in the registry.
    const std::string address = advertisedAddressText("SERIAL1");
    ASSERT_EQ(address.size(), IPX_ADDR_TEXT_LEN);
    EXPECT_EQ(storedService(), "IPX:" + address + "SERIAL1");
}

TEST_F(EngineIpx, ADeviceThatMovedToAnotherNodeIsFoundAgainAndItsNewAddressCached) {
    vsptest::IpxHub hub(0x0000ABCD, &run.env);
    ASSERT_TRUE(hub.ready());
    auto* first = &run.startDevsim({"--no-control", "--ipx-service", "MOVER:0100"}, "first");
    run.service(kPort, 0, std::string(kUnresolved) + "MOVER");
    ASSERT_TRUE(run.startEngine()) << run.engine().err();

    ASSERT_TRUE(openPort(DRV_SUBF_CONNECTED_INBAND)) << run.engine().err();
    const std::string firstAddress = advertisedAddressText("MOVER");
    ASSERT_EQ(firstAddress.size(), IPX_ADDR_TEXT_LEN);
    EXPECT_EQ(storedService(), "IPX:" + firstAddress + "MOVER");
    ASSERT_TRUE(closePort(1));

    // The device goes away; the same name comes back from another process, another node.
    first->process().signal(SIGTERM);
    ASSERT_TRUE(first->process().wait(5s));
    auto& second = run.startDevsim({"--no-control", "--ipx-service", "MOVER:0100"}, "second");
    const std::string secondAddress = advertisedAddressText("MOVER");
    ASSERT_EQ(secondAddress.size(), IPX_ADDR_TEXT_LEN);
    ASSERT_NE(secondAddress, firstAddress);

    // The next attempt asks at the cached node, where nobody answers any more: it fails, and
    // the cache forgets that place, so the attempt after it finds the device by broadcast.
    ASSERT_TRUE(openPort(DRV_SUBF_CONNECT_FAILED)) << run.engine().err();
    EXPECT_TRUE(run.waitNotice("Failed to connect to any service."));
    EXPECT_NE(storedService(), "IPX:" + firstAddress + "MOVER");
    for (const LogEvent& e : second.events())
        EXPECT_FALSE(vsptest::matches(e, {{"event", "open"}, {"kind", "spx"}}));

    ASSERT_TRUE(openPort(DRV_SUBF_CONNECTED_INBAND, 2)) << run.engine().err();
    EXPECT_TRUE(run.waitNotice("Successfully redirected COM5 to service MOVER", 10s, 2));
    EXPECT_TRUE(second.waitEvent([](const LogEvent& e) {
        return vsptest::matches(e, {{"event", "open"}, {"kind", "spx"}});
    }));
    EXPECT_EQ(storedService(), "IPX:" + secondAddress + "MOVER");
    ASSERT_TRUE(run.harness.sendData(kPort, "moved"));
    EXPECT_TRUE(run.harness.waitData(kPort, 5));
    EXPECT_EQ(run.harness.data(kPort), "moved");
}

TEST_F(EngineIpx, WithoutAnIpxNetworkTheNextServiceOfThePortIsTried) {
    run.env.set("VSP_IPX_HUB", std::nullopt);
    auto& dev = run.startDevsim({"--service", "3001"});
    const std::string ipAddr = dev.ip() + ":3001";
    run.service(kPort, 0, std::string(kUnresolved) + "NOWHERE");
    run.service(kPort, 1, "IP:" + ipAddr + ":");
    ASSERT_TRUE(run.startEngine()) << run.engine().err();

    ASSERT_TRUE(openPort(DRV_SUBF_CONNECTED_TRANSPARENT)) << run.engine().err();
    EXPECT_TRUE(run.waitNotice("Successfully redirected COM5 to service " + ipAddr));
    const std::vector<std::string> shown = run.notices();
    const auto ipx =
        std::find(shown.begin(), shown.end(), "Attempting to connect to service NOWHERE");
    const auto ip =
        std::find(shown.begin(), shown.end(), "Attempting to connect to service " + ipAddr);
    ASSERT_NE(ipx, shown.end());
    ASSERT_NE(ip, shown.end());
    EXPECT_LT(ipx, ip) << "the IPX service is tried first";
    EXPECT_EQ(run.countNotice("Failed to connect to any service."), 0u);
    EXPECT_EQ(run.portState(kPort), "Connected to " + ipAddr + " over IP");
    // The failed lookup left the IPX slot as it was.
    EXPECT_EQ(storedService(0), std::string(kUnresolved) + "NOWHERE");
    ASSERT_TRUE(run.harness.sendData(kPort, "via ip"));
    EXPECT_TRUE(run.harness.waitData(kPort, 6));
    EXPECT_EQ(run.harness.data(kPort), "via ip");
}

TEST(EngineIpxFailedLookup, ForgetsTheCachedNetworkOfThatSlotAloneAndKeepsWhatTheUserSaved) {
    // Two ports whose services answer nowhere any more; while their lookups run (three directed
    // queries of 3 s), the user saves other settings and a new cache for one of the two slots.
    vsptest::EngineRun run({5, 6, 7});
    vsptest::IpxHub hub(0x0000ABCD, &run.env);
    ASSERT_TRUE(hub.ready());
    const std::string gone5 = "IPX:0000ABCD:02-00-00-00-FF-FE:GONE5";
    run.service(0, 0, gone5);
    run.service(1, 0, "IPX:0000ABCD:02-00-00-00-FF-FD:GONE6");
    ASSERT_TRUE(run.startEngine()) << run.engine().err();
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0101, &data), 0);
    vsptest::SapResponder bystander({});  // hears broadcasts only
    ASSERT_TRUE(bystander.ready());

    for (int port : {0, 1}) ASSERT_TRUE(run.harness.sendCommand(port, DRV_CMD_OPEN));
    ASSERT_TRUE(run.waitNotice("Attempting to connect to service GONE5"));
    ASSERT_TRUE(run.waitNotice("Attempting to connect to service GONE6"));
    const std::string saved6 = "IPX:0000ABCD:02-00-00-00-FF-FC:GONE6";
    run.service(1, 0, saved6);
    run.service(0, 1, "IP:127.0.0.1:4001:spare");
    run.option(2, "CnTmo", 33);
    for (int port : {0, 1})
        ASSERT_TRUE(run.harness.waitSubf(port, DRV_SUBF_CONNECT_FAILED, 60s)) << run.engine().err();

    EXPECT_EQ(storedText("COM5.Service0"), "IPX:00000000:02-00-00-00-FF-FE:GONE5")
        << "the next lookup broadcasts; the rest of the text stays";
    EXPECT_EQ(storedText("COM6.Service0"), saved6) << "the user's new cache is kept";
    EXPECT_EQ(storedText("COM5.Service1"), "IP:127.0.0.1:4001:spare");
    EXPECT_EQ(storedDword("COM7.CnTmo"), std::optional<DWORD>(33));
    EXPECT_EQ(bystander.queries(), 0) << "no lookup besides the directed ones that failed";
    WSACleanup();
}

}  // namespace
