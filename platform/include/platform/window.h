// Windows, messages and timers.
//
// What this gives of Windows' behaviour:
// - A window belongs to the thread that created it; its messages are dispatched on that thread by
//   GetMessageA / DispatchMessageA.
// - SendMessageA from the owner thread calls the window procedure directly. From another thread
//   it queues the message and waits until the procedure returns or calls ReplyMessage; while it
//   waits, messages sent to the waiting thread's own windows are still dispatched.
// - PostMessageA queues and returns at once; PostQuitMessage makes GetMessageA return 0.
// - SetTimer delivers WM_TIMER to the window's queue every period until KillTimer.
// - A top-level window with both a class name and a window title is published as an endpoint
//   under VSP_RUNTIME_DIR, so FindWindowA finds it from another process, and SendMessageA and
//   PostMessageA from there arrive in its queue. Only integer parameters cross processes.
//   The endpoint serves peers of the same user or root only, and delivers only the messages
//   the window allowed with ChangeWindowMessageFilterEx; others fail there with
//   ERROR_ACCESS_DENIED. (Windows filters only senders of lower integrity, and lets through
//   messages below WM_USER; here a window takes from other processes nothing it did not allow.)
// - HWND values are never reused: a handle kept after its window is gone fails cleanly (IsWindow
//   is false, sends and posts fail with ERROR_INVALID_WINDOW_HANDLE).
// - A thread's message queue exists from its first message call or window creation; when the
//   thread ends, its windows are gone (without WM_DESTROY) and senders waiting on them get 0.
// Deviations: WM_TIMER is made when the queue has nothing else for the caller, as Windows does,
// and a due timer yields one WM_TIMER however many periods passed. A message sent from another
// process whose target process dies before replying returns 0 with ERROR_INVALID_WINDOW_HANDLE.
// Left out: painting, non-client areas, window sizes and positions (accepted and ignored),
// broadcasts. A child window (one with a parent) is only a handle: it is not published, not
// found by FindWindowA, and not destroyed with its parent.
#pragma once

#include "platform/wintypes.h"

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

// lParam of WM_CREATE.
struct CREATESTRUCTA {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
};
using LPCREATESTRUCTA = CREATESTRUCTA*;

constexpr LONG ERROR_INVALID_THREAD_ID = 1444;
constexpr LONG ERROR_NOT_ENOUGH_QUOTA = 1816;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_SHOWWINDOW = 0x0018;  // wParam TRUE when shown, FALSE when hidden
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_USER = 0x0400;

constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;

constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_THICKFRAME = 0x00040000;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
constexpr DWORD WS_OVERLAPPEDWINDOW =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

// Stock objects and resources: accepted so the registration code reads as written; this layer
// draws nothing, so they are placeholders.
constexpr int WHITE_BRUSH = 0;
inline LPCSTR const IDC_ARROW = reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(32512));
HICON LoadIconA(HINSTANCE instance, LPCSTR name);  // null: no icon resources here
HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR name);
void* GetStockObject(int index);

// Class names are case-insensitive; registering a name twice fails with
// ERROR_CLASS_ALREADY_EXISTS.
ATOM RegisterClassA(const WNDCLASSA* windowClass);
// Calls the procedure with WM_CREATE before returning; a result of -1 fails the creation.
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param);
// Only the owner thread may destroy a window (others get ERROR_ACCESS_DENIED). The procedure
// gets WM_DESTROY; messages still queued for the window are dropped and its senders get 0.
BOOL DestroyWindow(HWND window);
// The messages a window takes from other processes: MSGFLT_ALLOW or MSGFLT_DISALLOW one message,
// or MSGFLT_RESET to none. `changeInfo` must be null (the call's report is left out).
constexpr DWORD MSGFLT_RESET = 0;
constexpr DWORD MSGFLT_ALLOW = 1;
constexpr DWORD MSGFLT_DISALLOW = 2;
BOOL ChangeWindowMessageFilterEx(HWND window, UINT message, DWORD action, void* changeInfo);
BOOL UpdateWindow(HWND window);
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOW = 5;
// Nothing is drawn, but visibility is kept: a window created with WS_VISIBLE starts visible, and
// ShowWindow sends WM_SHOWWINDOW to the procedure when the visibility changes (dialogs tell their
// presenter so). Returns whether the window was visible before; a window of another process
// counts as not visible.
BOOL ShowWindow(HWND window, int showCommand);
BOOL IsWindowVisible(HWND window);
BOOL IsWindow(HWND window);
// Finds a top-level window of this process, or a published one of another process; both names
// compare case-insensitively and a null name matches any.
HWND FindWindowA(LPCSTR className, LPCSTR windowName);
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

BOOL GetMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
BOOL PeekMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageA(const MSG* msg);
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Like SendMessageA, but gives up after the time-out; returns 0 on failure or time-out and the
// procedure's result in *result otherwise.
constexpr UINT SMTO_NORMAL = 0x0000;
constexpr UINT SMTO_ABORTIFHUNG = 0x0002;
LRESULT SendMessageTimeoutA(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                            UINT timeoutMs, DWORD_PTR* result);
// A null window posts to the calling thread. A queue holds at most 10000 posted messages; more
// fail with ERROR_NOT_ENOUGH_QUOTA.
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
BOOL ReplyMessage(LRESULT result);
BOOL InSendMessage();
void PostQuitMessage(int exitCode);

using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);
// Timers deliver WM_TIMER with the timer id as wParam to the queue of the window's owner thread
// (or the calling thread's, for a null window, which gets a fresh id). With a timer procedure,
// lParam carries it and DispatchMessageA calls it instead of the window procedure. Periods below
// 10 ms are raised to 10 ms. Returns the id, or 0 on failure.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, TIMERPROC timerProc);
BOOL KillTimer(HWND window, UINT_PTR id);
