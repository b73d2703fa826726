// Version information and debugger output.
#include "platform/system.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "fd_io.h"

// VSP_PLATFORM picks the family reported: unset, empty or "nt" gives the NT family (5.1, build
// 2600), "95" the 95 family (4.10, build 2222). Any other value is a mistake in the set-up: the
// call fails with ERROR_NOT_SUPPORTED, so the program shows its own "cannot determine the
// platform" path instead of silently running one family's code, and the reason is written once
// on standard error.
BOOL GetVersionExA(LPOSVERSIONINFOA info) {
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const char* platform = getenv("VSP_PLATFORM");
    const bool nt = !platform || !*platform || strcasecmp(platform, "nt") == 0;
    if (!nt && std::strcmp(platform, "95") != 0) {
        static std::once_flag reported;
        std::call_once(reported, [&] {
            platform::writeAll(STDERR_FILENO,
                               "VSP_PLATFORM=" + std::string(platform) + ": expected nt or 95\n");
        });
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    info->dwMajorVersion = nt ? 5 : 4;
    info->dwMinorVersion = nt ? 1 : 10;
    // The 95 family keeps the version in the high word of the build number.
    info->dwBuildNumber = nt ? 2600 : (0x040A0000u | 2222u);
    info->dwPlatformId = nt ? VER_PLATFORM_WIN32_NT : VER_PLATFORM_WIN32_WINDOWS;
    std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
    return TRUE;
}

// Debugger output is seen only when someone listens: here, when VSP_TRACE is set to a non-empty
// value, it goes to standard error as it is (the caller ends its lines).
void OutputDebugStringA(LPCSTR text) {
    const char* trace = getenv("VSP_TRACE");
    if (!text || !trace || !*trace) return;
    platform::writeAll(STDERR_FILENO, text);
}
