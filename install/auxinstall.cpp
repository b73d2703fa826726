/*
 * Entry point that asks GetVersionExA for the platform family and passes a Reporter bound to the
 * owner window to the 95 or NT installer, returning its result.
 */
#include "install/auxinstall.h"

#include "install/install.h"
#include "platform/system.h"

extern "C" int AuxInstall(HWND owner, DWORD /*unused1*/, DWORD /*unused2*/) {
    const Reporter report{owner, InstallSink()};
    OSVERSIONINFOA info{};
    // GetVersionExA fails unless this size is set before the call.
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExA(&info)) {
        report.Error("Could not determine platform");
        return -1;
    }
    switch (info.dwPlatformId) {
        case VER_PLATFORM_WIN32_WINDOWS:
            return Install95(report);
        case VER_PLATFORM_WIN32_NT:
            return InstallNT(report);
        default:
            report.Error("Platform must be Windows 95 or Windows NT.  Aborting.");
            return -1;
    }
}
