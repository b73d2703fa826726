// The port list as the engine's loader and as the driver read it: the same values give the same
// ports, a value of the wrong type is ignored by both (and said so), and of two ports with one
// COM name only the first gets the name's link.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/portlist.h"
#include "platform/registry.h"
#include "platform/src/driver_pty_links.h"
#include "support/registry_fixture.h"
#include "support/test_env.h"

namespace {

// One registry value as it will be written: its name, its declared type and its raw bytes. The
// data need not match the type.
struct Stored {
    const char* name;
    DWORD type;
    std::string data;
};

// Returns the four bytes of n in memory order, which is the byte layout a REG_DWORD holds on a
// little-endian machine.
std::string dword(DWORD n) {
    return std::string(reinterpret_cast<const char*>(&n), 4);
}

// Creates the driver's service key and writes each value with its declared type and its exact byte
// count. This is how a two-byte REG_DWORD or a one-byte binary value can be stored.
void store(const std::vector<Stored>& values) {
    vsptest::createDriverServiceKey();
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, vsptest::kDriverKey, 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    for (const auto& v : values)
        ASSERT_EQ(
            RegSetValueExA(key, v.name, 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()),
                           static_cast<DWORD>(v.data.size())),
            ERROR_SUCCESS);
    RegCloseKey(key);
}

// For each case, the engine's loader and the driver's reader run on the same stored values and
// must give the same names. A NumPorts that is not a DWORD gives no ports at all. A Port value of
// any other type, or of any other length, leaves that port unnamed while later ports keep their
// names.
TEST(PortListTypes, EngineAndDriverSeeTheSamePorts) {
    struct Case {
        const char* what;
        std::vector<Stored> values;
        std::vector<std::string> names;  // by index, "" for a port without a name
        const char* driverSays;          // on standard error, "" for nothing
    } cases[] = {
        {"numbers",
         {{"NumPorts", REG_DWORD, dword(2)},
          {"Port0", REG_DWORD, dword(5)},
          {"Port1", REG_DWORD, dword(12)}},
         {"COM5", "COM12"},
         ""},
        {"NumPorts as text",
         {{"NumPorts", REG_SZ, std::string("1\0", 2)}, {"Port0", REG_DWORD, dword(5)}},
         {},
         "driver: NumPorts is not a REG_DWORD; ignored\n"},
        {"Port0 as one byte of binary",
         {{"NumPorts", REG_DWORD, dword(2)},
          {"Port0", REG_BINARY, "\x05"},
          {"Port1", REG_DWORD, dword(6)}},
         {"", "COM6"},
         "driver: Port0 is not a REG_DWORD; ignored\n"},
        {"Port0 as four bytes of binary",
         {{"NumPorts", REG_DWORD, dword(1)}, {"Port0", REG_BINARY, dword(5)}},
         {""},
         "driver: Port0 is not a REG_DWORD; ignored\n"},
        {"a REG_DWORD of two bytes",
         {{"NumPorts", REG_DWORD, dword(1)}, {"Port0", REG_DWORD, std::string("\x05\x00", 2)}},
         {""},
         "driver: Port0 is not a REG_DWORD; ignored\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vsptest::TempEnv env;
        store(c.values);
        PortSettings recs[MAX_PORTS];
        // The count includes a port whose value was ignored. The engine lists such a port with an
        // empty name and present set to 0.
        const int count = BuildPortListNT(recs);
        testing::internal::CaptureStderr();
        const auto driver = platform::readPortNames();
        // Only the driver's reader is captured, and each ignored value must produce exactly the
        // message given in the case.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.driverSays);
        ASSERT_EQ(count, static_cast<int>(c.names.size()));
        // The driver's list may be longer than the expected names. Any entry past them must be
        // empty.
        for (std::size_t i = 0; i < driver.size(); ++i) {
            const std::string expected = i < c.names.size() ? c.names[i] : "";
            EXPECT_EQ(driver[i], expected) << "driver, port " << i;
            if (i < c.names.size()) {
                EXPECT_EQ(std::string(recs[i].name), expected) << "engine, port " << i;
                EXPECT_EQ(recs[i].present, expected.empty() ? 0u : 1u) << "engine, port " << i;
            }
        }
    }
}

// Ports 0 and 1 are both COM5. The driver keeps the name only for port 0, reports the clash once,
// and leaves port 1 empty, while port 2 keeps COM6.
TEST(PortListTypes, ASecondPortOfTheSameNameGetsNoLinkAndIsNamed) {
    vsptest::TempEnv env;
    vsptest::writePortList({5, 5, 6});
    testing::internal::CaptureStderr();
    const auto driver = platform::readPortNames();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "driver: port 1 is COM5 as port 0 is; port 1 has no link\n");
    EXPECT_EQ(driver[0], "COM5");
    EXPECT_EQ(driver[1], "");
    EXPECT_EQ(driver[2], "COM6");
}

}  // namespace
