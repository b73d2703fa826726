// Program entry of the engine: single-instance check, the hidden main window, start-up and the
// message loop.
#include "engine/engine.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                   int /*showCommand*/) {
    // A second copy finds the name held and leaves without a word.
    HANDLE instanceMutex = CreateMutexA(nullptr, TRUE, "RedirMutex");
    if (GetLastError() == static_cast<DWORD>(ERROR_ALREADY_EXISTS)) {
        if (instanceMutex) CloseHandle(instanceMutex);
        return 0;
    }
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
