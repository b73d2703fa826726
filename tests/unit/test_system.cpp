// GetVersionExA under each VSP_PLATFORM setting, and OutputDebugStringA under VSP_TRACE.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/system.h"
#include "support/test_env.h"

namespace {

// An absent setting means VSP_PLATFORM is not set at all, which is distinct from being set to the
// empty string.
struct VersionCase {
    std::optional<std::string> setting;
    DWORD platformId;
    DWORD major;
    DWORD minor;
};

class Version : public testing::TestWithParam<VersionCase> {};

// Unset, empty, and "nt" in either case all report NT 5.1, while "95" reports the Windows family
// at 4.10; in each case the service-pack text is empty.
TEST_P(Version, ReportsTheChosenFamily) {
    vsptest::TempEnv env;
    env.set("VSP_PLATFORM", GetParam().setting);
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(info.dwPlatformId, GetParam().platformId);
    EXPECT_EQ(info.dwMajorVersion, GetParam().major);
    EXPECT_EQ(info.dwMinorVersion, GetParam().minor);
    EXPECT_EQ(info.szCSDVersion[0], '\0');
}

INSTANTIATE_TEST_SUITE_P(Settings, Version,
                         testing::Values(VersionCase{std::nullopt, VER_PLATFORM_WIN32_NT, 5, 1},
                                         VersionCase{"", VER_PLATFORM_WIN32_NT, 5, 1},
                                         VersionCase{"nt", VER_PLATFORM_WIN32_NT, 5, 1},
                                         VersionCase{"NT", VER_PLATFORM_WIN32_NT, 5, 1},
                                         VersionCase{"95", VER_PLATFORM_WIN32_WINDOWS, 4, 10}));

TEST(VersionErrors, WrongSizeAndUnknownSetting) {
    vsptest::TempEnv env;
    OSVERSIONINFOA info{};
    // The size field must equal sizeof(OSVERSIONINFOA) exactly; zero, one less and one more all
    // fail with ERROR_INSUFFICIENT_BUFFER.
    for (DWORD size : {DWORD{0}, DWORD{sizeof info - 1}, DWORD{sizeof info + 1}}) {
        info.dwOSVersionInfoSize = size;
        SetLastError(0);
        EXPECT_FALSE(GetVersionExA(&info)) << size;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    }
    // A value that is neither family is refused rather than guessed.
    env.set("VSP_PLATFORM", "98");
    info.dwOSVersionInfoSize = sizeof info;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(GetVersionExA(&info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    // The second refused call adds nothing to stderr, so the captured text holds the message just
    // once.
    GetVersionExA(&info);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "VSP_PLATFORM=98: expected nt or 95\n")
        << "reported once";
}

TEST(DebugOutput, OnlyWhileTraceIsSet) {
    vsptest::TempEnv env;
    struct Case {
        std::optional<std::string> trace;
        const char* written;
    } cases[] = {{std::nullopt, ""}, {"", ""}, {"1", "    [12]vsprelay: hello\n"}};
    for (const auto& c : cases) {
        env.set("VSP_TRACE", c.trace);
        testing::internal::CaptureStderr();
        OutputDebugStringA("    [12]vsprelay: hello\n");
        OutputDebugStringA(nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.written);
    }
}

}  // namespace
