/*
 * Runs a hidden message window on a thread of its own and makes it hMainWnd while the object
 * lives. The constructor starts the thread and blocks until run() has tried to create the window,
 * then copies the result into hMainWnd. The destructor posts the private quit message so the
 * window is destroyed on its own thread, then joins the thread and clears hMainWnd.
 */
#include "support/engine_window.h"

#include <chrono>

#include "engine/engine.h"
#include "engine/streams.h"
#include "support/test_env.h"

namespace vsptest {

namespace {

constexpr char kClassName[] = "VspTestEngineWindow";
constexpr UINT kQuitMessage = WM_USER + 1;  // posted by the destructor: destroy and leave

LRESULT CALLBACK testEngineProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case CS_MSG:
            // lParam is narrowed to DWORD and handed over first. The message then still reaches
            // DefWindowProcA.
            CSOnMessage(static_cast<DWORD>(lParam), wParam);
            return DefWindowProcA(window, message, wParam, lParam);
        case kQuitMessage:
            // DestroyWindow must run on the window's own thread, hence the posted message.
            // PostQuitMessage then makes GetMessageA return 0, ending the loop in run().
            DestroyWindow(window);
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcA(window, message, wParam, lParam);
    }
}

bool registerClassOnce() {
    // A function-local static, so the class is registered once per process however many objects
    // are made. A failed registration stays failed.
    static const bool registered = [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = testEngineProc;
        wc.lpszClassName = kClassName;
        return RegisterClassA(&wc) != 0;
    }();
    return registered;
}

}  // namespace

EngineWindowThread::EngineWindowThread() {
    thread_ = std::thread([this] { run(); });
    waitUntil([this] { return started_.load(); }, std::chrono::seconds(10));
    hMainWnd = window_.load();
}

EngineWindowThread::~EngineWindowThread() {
    if (HWND w = window_.load()) PostMessageA(w, kQuitMessage, 0, 0);
    if (thread_.joinable()) thread_.join();
    hMainWnd = nullptr;
}

void EngineWindowThread::run() {
    HWND w = registerClassOnce() ? CreateWindowExA(0, kClassName, nullptr, 0, 0, 0, 0, 0, nullptr,
                                                   nullptr, nullptr, nullptr)
                                 : nullptr;
    // window_ is stored before started_, so once the constructor sees started_ it reads the final
    // window_, which is null on failure.
    window_ = w;
    started_ = true;
    if (!w) return;
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
}

}  // namespace vsptest
