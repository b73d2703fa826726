// The Advanced dialog's operations without the dialog: the keep-alive time in both families'
// places, the system error text, and creating and removing the engine's service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/engineservice.h"
#include "common/keepalive.h"
#include "common/settings.h"
#include "common/systemerror.h"
#include "platform/msgbox.h"
#include "platform/services.h"
#include "support/registry_values.h"
#include "support/test_env.h"

namespace {

using vsptest::dwordValue;
using vsptest::regSet;
using vsptest::regValue;
using vsptest::RegValue;
using vsptest::textValue;

const HKEY HKLM = HKEY_LOCAL_MACHINE;
constexpr char kNtKey[] = "System\\CurrentControlSet\\Services\\TCPIP\\Parameters";
constexpr char k95Key[] = "System\\CurrentControlSet\\Services\\VxD\\MSTCP";

class KeepAlive : public ::testing::Test {
  protected:
    vsptest::TempEnv env;
    // isNT is global state shared by every test; putting it back to 1 keeps a case that switched
    // to the 95 family from leaking into later tests.
    void TearDown() override { isNT = 1; }
};

TEST_F(KeepAlive, ReadsWhatEachFamilyStores) {
    struct Case {
        const char* what;
        BYTE nt;
        // Each case says which family flag to set, what to store under that family's key, and what
        // ReadKeepAliveTime must hand back.
        std::optional<RegValue> stored;  // nullopt: key without the value
        DWORD expected;
    };
    // A missing value gives 7200000, not an error. On NT a text value is read only when it fits in
    // 4 bytes: "900" reads as 900, "60000" falls back to the default. On 95 the leading number of
    // the text is taken, so "1500 ms" reads as 1500.
    const std::vector<Case> cases = {
        {"NT dword", 1, dwordValue(60000), 60000},
        {"NT missing value", 1, std::nullopt, 7200000},
        {"NT short text", 1, textValue("900", true), 900},
        {"NT text too long for 4 bytes", 1, textValue("60000", true), 7200000},
        {"95 text", 0, textValue("60000", true), 60000},
        {"95 text with trailing words", 0, textValue("1500 ms", true), 1500},
        {"95 dword", 0, dwordValue(42), 42},
        {"95 missing value", 0, std::nullopt, 7200000},
    };
    for (const auto& c : cases) {
        // Each case gets a new TempEnv, so a value stored by one case cannot be read by the next.
        vsptest::TempEnv fresh;
        isNT = c.nt;
        regSet(HKLM, c.nt ? kNtKey : k95Key, "KeepAliveTime", c.stored);
        // Starting from 1 shows that the read really wrote its result, since no case expects 1.
        DWORD read = 1;
        EXPECT_EQ(ReadKeepAliveTime(&read), 0) << c.what;
        EXPECT_EQ(read, c.expected) << c.what;
    }
    // With a fresh environment the key itself is missing. That is the one case that returns -1,
    // and it must leave the output untouched.
    vsptest::TempEnv none;
    DWORD untouched = 1;
    EXPECT_EQ(ReadKeepAliveTime(&untouched), -1) << "no key";
    EXPECT_EQ(untouched, 1u);
}

// Each family stores its own type: NT gets a dword, 95 gets text. Reading back on 95 parses the
// text written just before.
TEST_F(KeepAlive, WritesEachFamilysType) {
    isNT = 1;
    ASSERT_EQ(WriteKeepAliveTime(30000), 0);
    EXPECT_EQ(regValue(HKLM, kNtKey, "KeepAliveTime"), dwordValue(30000));
    isNT = 0;
    ASSERT_EQ(WriteKeepAliveTime(60000), 0);
    EXPECT_EQ(regValue(HKLM, k95Key, "KeepAliveTime"), textValue("60000", true));
    DWORD read = 0;
    ASSERT_EQ(ReadKeepAliveTime(&read), 0);
    EXPECT_EQ(read, 60000u);
}

// ERROR_SERVICE_DOES_NOT_EXIST is 1060, and 1060 is 0x424, so the code shows up in hex after the
// message text. Line breaks from the system message are stripped.
TEST(SystemErrorTextTest, TextWithoutLineBreakAndTheCode) {
    char text[SYSTEM_ERROR_TEXT_SIZE];
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    const std::string shown = SystemErrorText(text);
    EXPECT_NE(shown.find(" (0x424)"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\n'), std::string::npos);
    EXPECT_EQ(shown.find('\r'), std::string::npos);
    // A code with no system message gives an empty string rather than just the bracketed code.
    SetLastError(0x7FFF0001);
    EXPECT_STREQ(SystemErrorText(text), "") << "no text for the code";
}

class EngineService : public ::testing::Test {
  protected:
    vsptest::TempEnv env;
    platform::RecordingPresenter boxes;
    platform::Presenter* previous = nullptr;
    // Swapping in the RecordingPresenter makes message boxes get recorded instead of shown.
    // TearDown puts the earlier presenter back.
    void SetUp() override { previous = platform::setPresenter(&boxes); }
    void TearDown() override { platform::setPresenter(previous); }

    // Joining caption and text lets one vector comparison check both, in the order the boxes
    // appeared.
    std::vector<std::string> texts() {
        std::vector<std::string> result;
        for (const auto& box : boxes.boxes()) result.push_back(box.caption + ": " + box.text);
        return result;
    }
};

TEST_F(EngineService, InstallAndRemove) {
    EXPECT_FALSE(IsEngineServiceInstalled());
    ASSERT_EQ(InstallEngineService(nullptr), 0);
    EXPECT_TRUE(IsEngineServiceInstalled());
    // The service is registered as VspSecSvc, and its ImagePath must end in the engine's
    // executable.
    const auto path = regValue(HKLM, "System\\CurrentControlSet\\Services\\VspSecSvc", "ImagePath");
    ASSERT_TRUE(path);
    EXPECT_NE(path->bytes.find("/vspsvc.exe"), std::string::npos);
    EXPECT_EQ(path->bytes[0], '/') << "resolved against the current directory";

    // A running service is stopped first: at least one second's wait, then the stopped message.
    ASSERT_TRUE(PlatformSetServiceRunState("VspSecSvc", "state=running"));
    ASSERT_EQ(RemoveEngineService(nullptr), 0);
    EXPECT_FALSE(IsEngineServiceInstalled());
    // Install, stop and remove each raise exactly one box, in this order.
    EXPECT_EQ(texts(), std::vector<std::string>(
                           {"Service Installation: Vuroro Rer Adir Arevurovav installed",
                            "Service Removal: Vuroro Rer Adir Arevurovav stopped.",
                            "Service Removal: Vuroro Rer Adir Arevurovav removed."}));

    // Clearing the boxes lets the failed second removal be counted alone.
    boxes.clear();
    // With the service already gone, removal returns -1. It shows one error box whose text starts
    // with the OpenService failure; rfind at position 0 is a prefix check.
    EXPECT_EQ(RemoveEngineService(nullptr), -1);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text.rfind("OpenService failed - ", 0), 0u) << boxes.boxes()[0].text;
    EXPECT_EQ(boxes.boxes()[0].type & MB_ICONERROR, MB_ICONERROR);
}

}  // namespace
