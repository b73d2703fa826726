// Modeless dialogs built from templates kept as data, shown through the presenter.
//
// What this gives of Windows' behaviour:
// - CreateDialogIndirectParamA makes a top-level window owned by the calling thread, with one
//   child window per control; the dialog procedure gets WM_INITDIALOG (lParam = the creation
//   parameter), and the dialog is shown afterwards when its template has WS_VISIBLE.
// - Messages reach the dialog procedure through the ordinary window machinery: sends, posts,
//   WM_TIMER from SetTimer, WM_COMMAND when a push button is pressed (wParam = the button's id,
//   lParam = its window), WM_SHOWWINDOW, and WM_DESTROY from DestroyWindow. The procedure's
//   result is the message's result.
// - EndDialog hides the dialog and keeps it; DestroyWindow ends it for good.
// - SetDlgItemTextA / GetDlgItemTextA / GetDlgItem address the controls by id.
// Deviations: nothing is drawn; the presenter (platform/msgbox.h) shows dialogs instead. There
// is no keyboard navigation (so no IsDialogMessageA) and no default processing of messages the
// procedure leaves alone; DWLP_MSGRESULT does not exist. Only static texts and push buttons.
// The active window is kept per thread: showing a dialog makes it the thread's active window.
#pragma once

#include <cstdint>
#include <span>

#include "platform/window.h"

using INT_PTR = std::intptr_t;
using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

// Dialog and control styles.
constexpr DWORD DS_MODALFRAME = 0x00000080;
constexpr DWORD DS_SETFONT = 0x00000040;
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD WS_EX_DLGMODALFRAME = 0x00000001;
constexpr DWORD WS_EX_TOPMOST = 0x00000008;
constexpr DWORD SS_LEFT = 0x00000000;
constexpr DWORD SS_CENTER = 0x00000001;
constexpr DWORD BS_PUSHBUTTON = 0x00000000;
constexpr DWORD BS_DEFPUSHBUTTON = 0x00000001;

constexpr WORD BN_CLICKED = 0;  // notification code of WM_COMMAND from a pressed button
constexpr LONG ERROR_CONTROL_ID_NOT_FOUND = 1421;

// One control of a dialog template; positions and sizes in dialog units.
enum class DialogItemClass : WORD { Button = 0x0080, Static = 0x0082 };
struct DialogItem {
    DialogItemClass itemClass;
    DWORD style;  // WS_CHILD | WS_VISIBLE | SS_* or BS_* ...
    short x, y, cx, cy;
    WORD id;
    LPCSTR text;
};

// A dialog template kept as data (our own form, not the packed resource format).
struct DialogTemplate {
    DWORD style;  // WS_POPUP | WS_CAPTION | WS_VISIBLE | DS_* ...
    DWORD exStyle;
    short x, y, cx, cy;
    LPCSTR caption;
    LPCSTR fontName;  // with DS_SETFONT; kept for the presenter
    WORD pointSize;
    std::span<const DialogItem> items;
};
using LPCDLGTEMPLATEA = const DialogTemplate*;

// Returns the dialog, or null (with the last error set) when the template is missing or the
// window cannot be made. The owner is accepted and ignored.
HWND CreateDialogIndirectParamA(HINSTANCE instance, LPCDLGTEMPLATEA dialogTemplate, HWND owner,
                                DLGPROC dialogProc, LPARAM initParam);
// Hides the dialog and records the result; FALSE for a window that is not a dialog.
BOOL EndDialog(HWND dialog, INT_PTR result);
HWND GetDlgItem(HWND dialog, int id);
BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text);
// Copies at most maxCount - 1 characters and a terminating zero; returns the characters copied.
UINT GetDlgItemTextA(HWND dialog, int id, LPSTR text, int maxCount);

// Activation and z-order stand-ins: nothing is on a screen, so these keep the calling thread's
// active window and a dialog's topmost flag, which the presenter sees.
HWND GetActiveWindow();
// Returns the previous active window; null (and nothing changes) for a window that is gone.
HWND SetActiveWindow(HWND window);
inline HWND const HWND_TOPMOST = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));
inline HWND const HWND_NOTOPMOST = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-2));
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
// Only HWND_TOPMOST / HWND_NOTOPMOST have an effect (on dialogs); positions are ignored.
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);

namespace platform {

// Presses a push button of a visible dialog, as a click would: WM_COMMAND is posted to the dialog
// and reaches its procedure on the owner thread. False when the dialog is gone or hidden, or has
// no such button.
bool pressDialogButton(HWND dialog, int id);

}  // namespace platform
