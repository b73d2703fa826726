// A peer process for the window tests.
//   window_peer serve CLASS TITLE   publishes a window, prints "ready", runs its message loop;
//                                   exits with the WM_QUIT code (7 after WM_CLOSE)
//   window_peer send CLASS TITLE MESSAGE WPARAM LPARAM
//                                   finds the window, sends, prints "result R error E"
//                                   (exit 2 when no window is found)
// With WINDOW_PEER_UID set (and run as root), the peer first becomes that user.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/windows.h"

namespace {

constexpr UINT kAdd = WM_USER + 1;            // answers wParam + lParam
constexpr UINT kReplyThenHold = WM_USER + 2;  // ReplyMessage(wParam * 2), then holds 60 s
constexpr UINT kDie = WM_USER + 3;            // the process dies inside the procedure
constexpr UINT kRecord = WM_USER + 4;         // prints "post W L"
constexpr UINT kExit = WM_USER + 5;           // exit(0) without destroying the window
constexpr UINT kDenied = WM_USER + 6;         // prints "denied ran": not allowed from outside

LRESULT CALLBACK peerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case kAdd:
            return static_cast<LRESULT>(wParam) + lParam;
        case kReplyThenHold:
            ReplyMessage(static_cast<LRESULT>(wParam * 2));
            Sleep(60000);
            return 0;
        case kDie:
            _exit(3);
        case kRecord:
            std::printf("post %lu %ld\n", static_cast<unsigned long>(wParam),
                        static_cast<long>(lParam));
            std::fflush(stdout);
            return 0;
        case kExit:
            std::exit(0);
        case kDenied:
            std::printf("denied ran\n");
            std::fflush(stdout);
            return 1;
        case WM_DESTROY:
            PostQuitMessage(7);
            return 0;
        default:
            return DefWindowProcA(hwnd, message, wParam, lParam);
    }
}

int serve(const char* className, const char* title) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = peerProc;
    wc.lpszClassName = className;
    if (!RegisterClassA(&wc)) return 1;
    HWND hwnd = CreateWindowExA(0, className, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
    if (!hwnd) return 1;
    // kDenied stays out: other processes' requests for it must be refused.
    for (UINT message : {kAdd, kReplyThenHold, kDie, kRecord, kExit, UINT{WM_CLOSE}})
        ChangeWindowMessageFilterEx(hwnd, message, MSGFLT_ALLOW, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    return static_cast<int>(msg.wParam);
}

int send(const char* className, const char* title, UINT message, WPARAM wParam, LPARAM lParam) {
    HWND hwnd = FindWindowA(className, title);
    if (!hwnd) {
        std::printf("not found\n");
        return 2;
    }
    SetLastError(0);
    const LRESULT result = SendMessageA(hwnd, message, wParam, lParam);
    std::printf("result %ld error %lu\n", static_cast<long>(result),
                static_cast<unsigned long>(GetLastError()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* uid = std::getenv("WINDOW_PEER_UID")) {
        const auto id = static_cast<uid_t>(std::strtoul(uid, nullptr, 10));
        if (setgid(id) != 0 || setuid(id) != 0) return 65;
    }
    if (argc == 4 && std::strcmp(argv[1], "serve") == 0) return serve(argv[2], argv[3]);
    if (argc == 7 && std::strcmp(argv[1], "send") == 0)
        return send(argv[2], argv[3], static_cast<UINT>(std::strtoul(argv[4], nullptr, 0)),
                    std::strtoul(argv[5], nullptr, 0), std::strtol(argv[6], nullptr, 0));
    std::fprintf(stderr, "usage: window_peer serve CLASS TITLE | send CLASS TITLE MSG W L\n");
    return 64;
}
