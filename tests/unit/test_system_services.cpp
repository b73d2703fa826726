// The smaller system services the setup libraries call: the DOS device list, full path names,
// system message texts and print monitors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fileio.h"
#include "platform/printing.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/system.h"
#include "support/test_env.h"

namespace {

// Registry path under HKEY_LOCAL_MACHINE whose values map device names to COM names.
constexpr char kSerialMap[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// Writes the bytes of data exactly and adds no terminating zero, so callers append '\0' when the
// stored text should have one; the key is created if it is missing. The ASSERTs return only from
// this helper.
void setText(const char* path, const char* name, const std::string& data, DWORD type = REG_SZ) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, path, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Reads a zero-separated list: each name runs up to its zero, and the walk stops at an empty name
// or at length, whichever comes first.
std::vector<std::string> splitList(const char* list, DWORD length) {
    std::vector<std::string> names;
    for (DWORD at = 0; at < length && list[at];) {
        names.emplace_back(list + at);
        at += static_cast<DWORD>(names.back().size()) + 1;
    }
    return names;
}

TEST(DosDevices, ListsTheSerialMapAndTheFixedNames) {
    vsptest::TempEnv env;
    std::vector<char> buffer(50000);
    // A machine without a serial map still has its other names.
    DWORD length = QueryDosDeviceA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    ASSERT_GT(length, 0u);
    auto names = splitList(buffer.data(), length);
    EXPECT_EQ(std::count(names.begin(), names.end(), "NUL"), 1);
    for (const auto& n : names) EXPECT_NE(n.rfind("COM", 0), 0u) << n;

    setText(kSerialMap, "\\Device\\Serial0", std::string("COM1") + '\0');
    // A text value without its zero still names COM2, while the REG_BINARY value names no port.
    setText(kSerialMap, "\\Device\\Serial1", "COM2");  // stored without its zero
    setText(kSerialMap, "\\Device\\Odd", "COM9", REG_BINARY);
    setText(kSerialMap, "\\Device\\Vsp7", std::string("COM7") + '\0');
    length = QueryDosDeviceA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    ASSERT_GT(length, 0u);
    // The returned length counts the last name's zero and also the empty name's zero after it.
    EXPECT_EQ(buffer[length - 1], '\0');
    EXPECT_EQ(buffer[length - 2], '\0') << "the list ends with an empty name";
    names = splitList(buffer.data(), length);
    std::vector<std::string> coms;
    for (const auto& n : names)
        if (n.rfind("COM", 0) == 0) coms.push_back(n);
    EXPECT_EQ(coms, (std::vector<std::string>{"COM1", "COM2", "COM7"}))
        << "a value that is not text names no port";

    char target[64];
    // The lookup ignores case; the 17 is the 15 characters of "\Device\Serial1" plus its own zero
    // and the list's closing zero.
    ASSERT_EQ(QueryDosDeviceA("com2", target, sizeof target), 17u);
    EXPECT_STREQ(target, "\\Device\\Serial1");
    EXPECT_EQ(QueryDosDeviceA("COM3", target, sizeof target), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // 16 bytes cannot hold the full list, so the call returns nothing.
    EXPECT_EQ(QueryDosDeviceA(nullptr, target, 16), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

// A serial map nobody may read makes the whole list unreadable, as the installer must handle.
TEST(DosDevices, AnUnreadableSerialMapFailsTheList) {
    vsptest::TempEnv env;
    setText(kSerialMap, "\\Device\\Serial0", "COM1");
    // An ACL initialised with no entries becomes an empty DACL, which grants access to nobody.
    std::vector<BYTE> acl(64);
    ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(acl.data()), 64, ACL_REVISION));
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE));
    HKEY key = nullptr;
    // Only WRITE_DAC is requested, which is the access needed to replace the key's DACL.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialMap, 0, WRITE_DAC, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &sd), ERROR_SUCCESS);
    RegCloseKey(key);

    std::vector<char> buffer(50000);
    // The list fails as a whole with ERROR_ACCESS_DENIED rather than leaving the serial names out.
    EXPECT_EQ(QueryDosDeviceA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Resolution works on the text alone: "." and doubled slashes drop out, ".." removes the part
// before it and stops at the root, and a trailing slash leaves no file part. On success the return
// is the length without the zero.
TEST(FullPathName, ResolvesAgainstTheCurrentDirectoryByText) {
    vsptest::TempEnv env;
    const std::string cwd = std::filesystem::current_path().string();
    struct Case {
        const char* name;
        std::string full;
        const char* filePart;  // null: none
    } const cases[] = {
        {"vspsvc.exe", cwd + "/vspsvc.exe", "vspsvc.exe"},
        {"./a/../b//c.exe", cwd + "/b/c.exe", "c.exe"},
        {"/opt//vsp/./x/../vspsvc.exe", "/opt/vsp/vspsvc.exe", "vspsvc.exe"},
        {"/../..", "/", nullptr},
        {"dir/", cwd + "/dir/", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[512];
        // Starts as a non-null junk value, so a null result proves that the call set it.
        LPSTR part = reinterpret_cast<LPSTR>(1);
        ASSERT_EQ(GetFullPathNameA(c.name, sizeof buffer, buffer, &part), c.full.size());
        EXPECT_EQ(std::string(buffer), c.full);
        if (c.filePart)
            EXPECT_STREQ(part, c.filePart);
        else
            EXPECT_EQ(part, nullptr);
        // A buffer one short gets nothing but the size it needs.
        std::vector<char> small(c.full.size(), 'x');
        EXPECT_EQ(GetFullPathNameA(c.name, static_cast<DWORD>(small.size()), small.data(), nullptr),
                  c.full.size() + 1);
        // When the buffer is too small, the return is the needed size including the zero, and the
        // buffer is left untouched.
        EXPECT_EQ(small[0], 'x');
    }
    char buffer[16];
    EXPECT_EQ(GetFullPathNameA("", sizeof buffer, buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));

    // The current directory removed under the program: the installer's "Unable to install" path.
    const std::string gone = env.path("gone");
    std::filesystem::create_directory(gone);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    // Removing the directory after changing into it leaves no valid current directory, so a
    // relative name cannot be resolved.
    std::filesystem::remove(gone);
    EXPECT_EQ(GetFullPathNameA("vspsvc.exe", sizeof buffer, buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // Restores the original directory so that later cases resolve against it again.
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST(SystemMessages, TextsOfTheErrorsTheSetupShows) {
    char buffer[256];
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    struct Case {
        DWORD code;
        const char* text;
    } const cases[] = {
        {1060, "The specified service does not exist as an installed service.\r\n"},
        {1072, "The specified service has been marked for deletion.\r\n"},
        {5, "Access is denied.\r\n"},
        {3, "The system cannot find the path specified.\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const DWORD n = FormatMessageA(flags, nullptr, c.code, 0, buffer, sizeof buffer, nullptr);
        // The count excludes the terminating zero, and each text ends in "\r\n".
        EXPECT_EQ(n, std::strlen(c.text));
        EXPECT_STREQ(buffer, c.text);
    }
    // 20 bytes are too few for the 1060 text, so the call fails rather than cutting the text
    // short.
    EXPECT_EQ(FormatMessageA(flags, nullptr, 1060, 0, buffer, 20, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // A code with no system text fails with ERROR_MR_MID_NOT_FOUND.
    EXPECT_EQ(FormatMessageA(flags, nullptr, 0x12345, 0, buffer, sizeof buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
    // Neutral with the default sub-language, as callers usually ask, and US English find the
    // text; German does not.
    EXPECT_GT(FormatMessageA(flags, nullptr, 5, 0x0400, buffer, sizeof buffer, nullptr), 0u);
    EXPECT_GT(FormatMessageA(flags, nullptr, 5, 0x0409, buffer, sizeof buffer, nullptr), 0u);
    EXPECT_EQ(FormatMessageA(flags, nullptr, 5, 0x0407, buffer, sizeof buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_LANG_NOT_FOUND));

    char* allocated = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER, the buffer argument receives a pointer to a buffer that
    // the call allocates; it is released with LocalFree, which returns null on success.
    const DWORD n = FormatMessageA(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 1073, 0,
                                   reinterpret_cast<LPSTR>(&allocated), 0, nullptr);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(std::string(allocated, n), "The specified service already exists.\r\n");
    EXPECT_EQ(LocalFree(allocated), nullptr);
}

TEST(PrintMonitors, DeleteRemovesTheMonitorsKeyTree) {
    vsptest::TempEnv env;
    const char* monitors = "System\\CurrentControlSet\\Control\\Print\\Monitors";
    const std::string ours = std::string(monitors) + "\\Zaruvi Dirizodovu";
    setText((ours + "\\Ports").c_str(), "p", "x");
    setText((std::string(monitors) + "\\Local Port").c_str(), "Driver", "localspl.dll");

    // Only the local machine and the default environment are accepted: "Windows 3.1" fails with
    // ERROR_INVALID_ENVIRONMENT, a named server fails, and a name that reaches outside the
    // Monitors key through ".." is refused.
    EXPECT_FALSE(DeleteMonitorA(nullptr, "Windows 3.1", "Zaruvi Dirizodovu"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ENVIRONMENT));
    EXPECT_FALSE(DeleteMonitorA("\\\\server", nullptr, "Zaruvi Dirizodovu"));
    EXPECT_FALSE(DeleteMonitorA(nullptr, nullptr, "..\\Monitors"));

    // The monitor name matches regardless of case, and its whole subtree is removed, the Ports
    // subkey included, while the sibling Local Port key stays.
    ASSERT_TRUE(DeleteMonitorA(nullptr, nullptr, "zaruvi dirizodovu"));
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ours.c_str(), 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(monitors) + "\\Local Port").c_str(), 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // A second delete finds no monitor and fails with ERROR_UNKNOWN_PRINT_MONITOR.
    EXPECT_FALSE(DeleteMonitorA(nullptr, nullptr, "Zaruvi Dirizodovu"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNKNOWN_PRINT_MONITOR));
}

}  // namespace
