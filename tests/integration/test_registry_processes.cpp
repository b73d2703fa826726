// Two processes, each with a writing and a reading thread, hammer the same registry keys for ten
// seconds: no call fails, no value is torn or goes back, and each writer's last values are there.
#include <gtest/gtest.h>

#include <string>

#include "platform/registry.h"
#include "support/test_env.h"

namespace {

DWORD finalCounter(const std::string& out) {
    const auto at = out.find("final ");
    return at == std::string::npos ? 0 : static_cast<DWORD>(std::stoul(out.substr(at + 6)));
}

TEST(RegistryProcesses, TwoProcessesWriteAndReadTheSameKeys) {
    vsptest::TempEnv env;
    vsptest::ChildProcess one({vsptest::testBinPath("reg_churn"), "1", "2", "10"});
    vsptest::ChildProcess two({vsptest::testBinPath("reg_churn"), "2", "1", "10"});
    ASSERT_EQ(one.wait(std::chrono::seconds(90)), 0) << one.err();
    ASSERT_EQ(two.wait(std::chrono::seconds(90)), 0) << two.err();
    const DWORD final1 = finalCounter(one.out());
    const DWORD final2 = finalCounter(two.out());
    EXPECT_GT(final1, 10u) << "the writer made progress";
    EXPECT_GT(final2, 10u);

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Churn", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    for (const auto& [name, expected] : {std::pair{"C1", final1}, std::pair{"C2", final2}}) {
        DWORD value = 0, size = 4;
        ASSERT_EQ(
            RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
        EXPECT_EQ(value, expected) << name << ": no lost write";
    }
    for (const auto& [name, expected] : {std::pair{"P1", final1}, std::pair{"P2", final2}}) {
        DWORD three[3] = {};
        DWORD size = sizeof(three);
        ASSERT_EQ(
            RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(three), &size),
            ERROR_SUCCESS);
        EXPECT_EQ(three[0], expected) << name;
        EXPECT_EQ(three[1], ~expected) << name;
    }
    RegCloseKey(key);
}

}  // namespace
