#include "uninstall/uninstinit.h"

#include "platform/kernel.h"
#include "platform/printing.h"
#include "platform/system.h"
#include "platform/window.h"
#include "uninstall/uninstall.h"

namespace {

// The engine closes its connections and waits up to 2 s for its port threads before its window
// goes; the keys are not deleted under it before then.
constexpr DWORD ENGINE_EXIT_WAIT_MS = 5000;
constexpr DWORD ENGINE_EXIT_POLL_MS = 50;

}  // namespace

void StopEngineAndMonitor(const Reporter& report) {
    if (HWND engine = FindWindowA(ENGINE_WINDOW_NAME, ENGINE_WINDOW_NAME)) {
        PostMessageA(engine, WM_DESTROY, 0, 0);
        const DWORD start = GetTickCount();
        while (FindWindowA(ENGINE_WINDOW_NAME, ENGINE_WINDOW_NAME)) {
            if (GetTickCount() - start >= ENGINE_EXIT_WAIT_MS) {
                report.Info("The redirector %s did not exit within %u seconds", ENGINE_WINDOW_NAME,
                            static_cast<unsigned>(ENGINE_EXIT_WAIT_MS / 1000));
                break;
            }
            Sleep(ENGINE_EXIT_POLL_MS);
        }
    }
    DeleteMonitorA(nullptr, nullptr, PORT_MONITOR_NAME);
}

extern "C" int UninstInitialize(HWND owner, DWORD /*unused1*/, DWORD /*unused2*/) {
    const Reporter report{owner, UninstallSink()};
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExA(&info)) {
        report.Error("Could not determine platform");
        return 0;
    }
    if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        StopEngineAndMonitor(report);
        Undoit95(report);
    } else if (info.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        StopEngineAndMonitor(report);
        UndoitNT(report);
    }
    return 0;
}

extern "C" int UninstUnInitialize(DWORD /*unused1*/, DWORD /*unused2*/, DWORD /*unused3*/) {
    return 0;
}
