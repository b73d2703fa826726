// Program entry of the engine: single-instance check, the hidden main window, start-up and the
// message loop.
#include <atomic>

#include "engine/engine.h"

namespace {

// The window a stop request goes to; null until it exists.
std::atomic<HWND> stopTarget{nullptr};
std::atomic<bool> stopAsked{false};

// Ctrl+C, a closed terminal or a service manager's stop end the engine as `vspctl stop` does:
// WM_DESTROY closes every connection and the driver removes the ports' links, which would
// otherwise be left pointing at terminals that a later process may get. A second request while
// that runs ends the process at once, for a teardown that hangs.
BOOL StopOnControlEvent(DWORD /*event*/) {
    const HWND window = stopTarget.load();
    if (!window || stopAsked.exchange(true)) return FALSE;
    return PostMessageA(window, WM_DESTROY, 0, 0);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                   int /*showCommand*/) {
    // A second copy finds the name held and leaves without a word.
    HANDLE instanceMutex = CreateMutexA(nullptr, TRUE, "RedirMutex");
    if (GetLastError() == static_cast<DWORD>(ERROR_ALREADY_EXISTS)) {
        if (instanceMutex) CloseHandle(instanceMutex);
        return 0;
    }
    // Without the name nothing keeps a second engine off the same ports and settings: refuse to
    // start (the platform has said why, naming its directory).
    if (!instanceMutex) return 1;
    hInstance = instance;

    WNDCLASSA windowClass{};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = EngineWndProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconA(instance, kEngineWindowName);
    windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    windowClass.lpszClassName = kEngineWindowName;
    if (!RegisterClassA(&windowClass)) {
        if (instanceMutex) CloseHandle(instanceMutex);
        return 0;
    }

    HWND window = CreateWindowExA(0, kEngineWindowName, kEngineWindowName, WS_OVERLAPPEDWINDOW,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                  nullptr, nullptr, instance, nullptr);
    UpdateWindow(window);
    // From other programs the engine takes only what the configuration program, vspctl and the
    // uninstaller send: the status and byte-count queries, the disconnect request and WM_DESTROY.
    // The rest carry pointers and port indexes that only the engine's own threads may give.
    for (UINT message : {TM_PORT_STATUS, TM_PORT_BYTES, TM_FORCE_DISC, UINT{WM_DESTROY}})
        ChangeWindowMessageFilterEx(window, message, MSGFLT_ALLOW, nullptr);
    stopTarget = window;
    SetConsoleCtrlHandler(StopOnControlEvent, TRUE);

    int exitCode = 0;
    if (InitEngine(window) != 0) {
        MessageBoxA(window, "Failed to initialize events", "Zid Ivaroruzed", MB_ICONERROR);
        // Start-up failed: a non-zero exit tells a service manager or script that the engine
        // is not running.
        exitCode = 1;
    } else {
        MSG msg;
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        exitCode = static_cast<int>(msg.wParam);
    }
    // The window stays until the process ends: WM_DESTROY already ran the teardown.
    if (instanceMutex) CloseHandle(instanceMutex);
    return exitCode;
}
