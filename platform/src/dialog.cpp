// Modeless dialogs: a dialog is a window of an internal class whose procedure hands every
// message to the dialog procedure, and its controls are child windows that only carry a handle.
// Texts, visibility and styles live in a dialog record that the presenter is shown snapshots of.
//
// Locks: the dialog table's mutex guards every record. It is never held while a dialog
// procedure, a window function or a presenter hook runs.
#include "platform/dialog.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/msgbox.h"

namespace {

// Both class names are registered once, by registerClasses: dialog windows use the first and their
// controls the second.
constexpr char kDialogClass[] = "vsp.Dialog";
constexpr char kControlClass[] = "vsp.DialogControl";

// One control of a dialog, copied from its template item. hwnd stays null until the control's
// child window has been created.
struct Control {
    WORD id;
    DialogItemClass itemClass;
    DWORD style;
    std::string text;
    short x, y, cx, cy;
    HWND hwnd = nullptr;
};

// The record of one dialog, shared between the table and callers through shared_ptr. Its fields
// are read and written under the table mutex. hwnd is filled in at WM_CREATE.
struct Dialog {
    HWND hwnd = nullptr;
    DLGPROC proc = nullptr;
    std::string caption;
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    bool visible = false;
    INT_PTR result = 0;  // EndDialog's
    std::vector<Control> controls;
};

// Maps a dialog window to its record. A record enters at WM_CREATE and leaves in destroyDialog or
// pruneGoneDialogs.
struct DialogTable {
    std::mutex mu;
    std::map<HWND, std::shared_ptr<Dialog>> byWindow;
};

// Never destroyed: windows may go away while the process exits.
DialogTable& table() {
    static auto* t = new DialogTable;
    return *t;
}

// Per thread, so each thread has its own active window. GetActiveWindow clears it lazily once the
// window no longer exists.
thread_local HWND activeWindow = nullptr;

// Returns a copy of the shared_ptr, so the record stays alive after the lock is released even if
// another thread erases it from the table.
std::shared_ptr<Dialog> findDialog(HWND hwnd) {
    std::lock_guard lock(table().mu);
    auto it = table().byWindow.find(hwnd);
    return it == table().byWindow.end() ? nullptr : it->second;
}

// The caller holds the table mutex. A control is reported as a button only when its item class is
// DialogItemClass::Button.
platform::DialogInfo snapshotLocked(const Dialog& d) {
    platform::DialogInfo info{d.hwnd, d.caption, d.style, d.exStyle, d.x,
                              d.y,    d.cx,      d.cy,    d.visible, {}};
    info.controls.reserve(d.controls.size());
    for (const Control& c : d.controls) {
        info.controls.push_back(platform::DialogControlInfo{
            c.id, c.itemClass == DialogItemClass::Button, c.style, c.text, c.x, c.y, c.cx, c.cy});
    }
    return info;
}

platform::DialogInfo snapshot(const Dialog& d) {
    std::lock_guard lock(table().mu);
    return snapshotLocked(d);
}

// Dialogs whose owner thread ended took their windows with them, without WM_DESTROY: their
// records go here, and the presenter learns that they are gone.
void pruneGoneDialogs() {
    // The handles are gathered under the lock, but IsWindow runs outside it, so the window layer
    // is never called with the table mutex held. Erasing takes a second locked pass, and the
    // presenter is told only after the lock is released.
    std::vector<HWND> gone;
    {
        std::lock_guard lock(table().mu);
        for (const auto& [hwnd, dialog] : table().byWindow) gone.push_back(hwnd);
    }
    std::erase_if(gone, [](HWND hwnd) { return IsWindow(hwnd) != FALSE; });
    if (gone.empty()) return;
    {
        std::lock_guard lock(table().mu);
        for (HWND hwnd : gone) table().byWindow.erase(hwnd);
    }
    for (HWND hwnd : gone) platform::currentPresenter()->dialogDestroyed(hwnd);
}

// Controls only carry a handle, so every message they get goes to the default procedure.
LRESULT CALLBACK controlProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

// The child handles are collected and the record is erased in one locked step. The children are
// destroyed after unlocking because DestroyWindow calls back into window procedures. Only the
// calling thread's active window can be cleared here.
void destroyDialog(HWND hwnd, const std::shared_ptr<Dialog>& dialog) {
    std::vector<HWND> children;
    {
        std::lock_guard lock(table().mu);
        for (const Control& c : dialog->controls) children.push_back(c.hwnd);
        table().byWindow.erase(hwnd);
    }
    for (HWND child : children) {
        if (child) DestroyWindow(child);
    }
    if (activeWindow == hwnd) activeWindow = nullptr;
    platform::currentPresenter()->dialogDestroyed(hwnd);
}

// WM_CREATE arrives inside CreateWindowExA. Its lpCreateParams points at the shared_ptr local of
// CreateDialogIndirectParamA, which outlives that call. Registering the record here is what lets
// later messages reach the dialog procedure. Messages for a window without a record go to
// DefWindowProcA.
LRESULT CALLBACK dialogWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        auto* made = static_cast<std::shared_ptr<Dialog>*>(
            reinterpret_cast<LPCREATESTRUCTA>(lParam)->lpCreateParams);
        std::lock_guard lock(table().mu);
        (*made)->hwnd = hwnd;
        table().byWindow[hwnd] = *made;
        return 0;
    }
    auto dialog = findDialog(hwnd);
    if (!dialog) return DefWindowProcA(hwnd, message, wParam, lParam);
    const DLGPROC proc = dialog->proc;  // fixed at creation
    // visible is updated before the dialog procedure runs. The snapshot is taken after it returns,
    // so the presenter sees any texts the procedure changed while handling the message.
    if (message == WM_SHOWWINDOW) {
        const bool shown = wParam != 0;
        {
            std::lock_guard lock(table().mu);
            dialog->visible = shown;
        }
        // Shown with activation, as SW_SHOWNORMAL and SW_SHOW do.
        if (shown)
            activeWindow = hwnd;
        else if (activeWindow == hwnd)
            activeWindow = nullptr;
        const INT_PTR result = proc(hwnd, message, wParam, lParam);
        const platform::DialogInfo info = snapshot(*dialog);
        if (shown)
            platform::currentPresenter()->dialogShown(info);
        else
            platform::currentPresenter()->dialogHidden(info);
        return result;
    }
    const INT_PTR result = proc(hwnd, message, wParam, lParam);
    // The record is removed only after the procedure has handled WM_DESTROY, so the procedure can
    // still reach its controls during that message.
    if (message == WM_DESTROY) destroyDialog(hwnd, dialog);
    return result;
}

bool registerClasses() {
    // A thread-safe static initialiser runs this once. If registration fails, false is kept and
    // never retried, so every later dialog creation fails.
    static const bool registered = [] {
        WNDCLASSA dialogClass{};
        dialogClass.lpfnWndProc = dialogWndProc;
        dialogClass.lpszClassName = kDialogClass;
        WNDCLASSA controlClass{};
        controlClass.lpfnWndProc = controlProc;
        controlClass.lpszClassName = kControlClass;
        return RegisterClassA(&dialogClass) != 0 && RegisterClassA(&controlClass) != 0;
    }();
    return registered;
}

// Finds a control of a dialog (table mutex held).
Control* controlLocked(Dialog& dialog, int id) {
    // id is compared as a WORD. For example, id 65537 becomes 1 and matches control 1, and -1
    // matches control 0xFFFF.
    auto it = std::find_if(dialog.controls.begin(), dialog.controls.end(),
                           [id](const Control& c) { return c.id == static_cast<WORD>(id); });
    return it == dialog.controls.end() ? nullptr : &*it;
}

// The dialog and control lookups of the Dlg functions, which set the last error when the window
// is no dialog or the dialog has no such control.
std::shared_ptr<Dialog> dialogOrError(HWND hwnd) {
    auto dialog = findDialog(hwnd);
    if (!dialog) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return dialog;
}

Control* dialogItemLocked(Dialog& dialog, int id) {
    Control* c = controlLocked(dialog, id);
    if (!c) SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return c;
}

}  // namespace

// The owner window argument is unused. A null caption or item text becomes an empty string.
HWND CreateDialogIndirectParamA(HINSTANCE instance, LPCDLGTEMPLATEA dialogTemplate, HWND,
                                DLGPROC dialogProc, LPARAM initParam) {
    if (!dialogTemplate || !dialogProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!registerClasses()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return nullptr;
    }
    // Records left behind by threads that ended are dropped each time a dialog is created.
    pruneGoneDialogs();
    auto dialog = std::make_shared<Dialog>();
    dialog->proc = dialogProc;
    dialog->caption = dialogTemplate->caption ? dialogTemplate->caption : "";
    dialog->style = dialogTemplate->style;
    dialog->exStyle = dialogTemplate->exStyle;
    dialog->x = dialogTemplate->x;
    dialog->y = dialogTemplate->y;
    dialog->cx = dialogTemplate->cx;
    dialog->cy = dialogTemplate->cy;
    for (const DialogItem& item : dialogTemplate->items) {
        dialog->controls.push_back(Control{item.id, item.itemClass, item.style,
                                           item.text ? item.text : "", item.x, item.y, item.cx,
                                           item.cy});
    }
    // No window title: a dialog is not published for other processes to find. It is made
    // hidden and shown only after WM_INITDIALOG, as a dialog is.
    HWND hwnd = CreateWindowExA(dialogTemplate->exStyle, kDialogClass, "",
                                dialogTemplate->style & ~WS_VISIBLE, dialogTemplate->x,
                                dialogTemplate->y, dialogTemplate->cx, dialogTemplate->cy, nullptr,
                                nullptr, instance, &dialog);
    if (!hwnd) return nullptr;
    // The dialog is already in the table and other threads may reach its record. Each control is
    // therefore copied under the lock, and its window is created without the lock. The control id
    // travels in the HMENU argument.
    for (std::size_t i = 0; i < dialog->controls.size(); ++i) {
        Control copy;
        {
            std::lock_guard lock(table().mu);
            copy = dialog->controls[i];
        }
        HWND child = CreateWindowExA(0, kControlClass, copy.text.c_str(), WS_CHILD | copy.style,
                                     copy.x, copy.y, copy.cx, copy.cy, hwnd,
                                     reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(copy.id)),
                                     instance, nullptr);
        // The error is saved because DestroyWindow may change it. DestroyWindow brings WM_DESTROY,
        // and destroyDialog then erases the record and destroys the children created so far.
        if (!child) {
            const DWORD error = GetLastError();
            DestroyWindow(hwnd);
            SetLastError(error);
            return nullptr;
        }
        std::lock_guard lock(table().mu);
        dialog->controls[i].hwnd = child;
    }
    // initParam reaches the procedure as lParam. The procedure may destroy the window while
    // handling it, which the following check detects.
    SendMessageA(hwnd, WM_INITDIALOG, 0, initParam);
    if (!IsWindow(hwnd)) {  // the procedure destroyed it
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // ShowWindow delivers WM_SHOWWINDOW, and that handler marks the dialog visible, makes it
    // active and tells the presenter.
    if (dialogTemplate->style & WS_VISIBLE) ShowWindow(hwnd, SW_SHOWNORMAL);
    return hwnd;
}

// EndDialog stores the result and hides the dialog, but the window stays until DestroyWindow.
BOOL EndDialog(HWND hwnd, INT_PTR result) {
    auto dialog = dialogOrError(hwnd);
    if (!dialog) return FALSE;
    {
        std::lock_guard lock(table().mu);
        dialog->result = result;
    }
    ShowWindow(hwnd, SW_HIDE);
    return TRUE;
}

HWND GetDlgItem(HWND hwnd, int id) {
    auto dialog = dialogOrError(hwnd);
    if (!dialog) return nullptr;
    std::lock_guard lock(table().mu);
    Control* c = dialogItemLocked(*dialog, id);
    return c ? c->hwnd : nullptr;
}

BOOL SetDlgItemTextA(HWND hwnd, int id, LPCSTR text) {
    auto dialog = dialogOrError(hwnd);
    if (!dialog) return FALSE;
    platform::DialogInfo info;
    {
        std::lock_guard lock(table().mu);
        Control* c = dialogItemLocked(*dialog, id);
        if (!c) return FALSE;
        c->text = text ? text : "";
        info = snapshotLocked(*dialog);
    }
    platform::currentPresenter()->dialogTextChanged(info, id);
    return TRUE;
}

UINT GetDlgItemTextA(HWND hwnd, int id, LPSTR text, int maxCount) {
    // Emptied first, so every failure path leaves an empty string whenever the buffer has room.
    if (text && maxCount > 0) text[0] = '\0';
    auto dialog = dialogOrError(hwnd);
    if (!dialog) return 0;
    std::lock_guard lock(table().mu);
    Control* c = dialogItemLocked(*dialog, id);
    if (!c) return 0;
    if (!text || maxCount <= 0) return 0;
    // The copy is truncated to leave room for the terminator. For "Hello" with maxCount 4, n =
    // min(5, 3) = 3, which yields "Hel" and returns 3.
    const std::size_t n = std::min(c->text.size(), static_cast<std::size_t>(maxCount - 1));
    std::memcpy(text, c->text.data(), n);
    text[n] = '\0';
    return static_cast<UINT>(n);
}

HWND GetActiveWindow() {
    if (activeWindow && !IsWindow(activeWindow)) activeWindow = nullptr;
    return activeWindow;
}

// A null window is accepted and clears the active window. The previous value comes from
// GetActiveWindow, so a window that no longer exists is returned as null.
HWND SetActiveWindow(HWND window) {
    if (window && !IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    HWND previous = GetActiveWindow();
    activeWindow = window;
    return previous;
}

// Position, size and flags are ignored. For dialogs only the topmost state is recorded; any other
// window is just checked for existence.
BOOL SetWindowPos(HWND window, HWND insertAfter, int, int, int, int, UINT) {
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (auto dialog = findDialog(window)) {
        std::lock_guard lock(table().mu);
        if (insertAfter == HWND_TOPMOST) dialog->exStyle |= WS_EX_TOPMOST;
        if (insertAfter == HWND_NOTOPMOST) dialog->exStyle &= ~WS_EX_TOPMOST;
    }
    return TRUE;
}

namespace platform {

// This works only for a visible dialog and a control of the Button class. The WM_COMMAND it posts
// carries the id in the low word, BN_CLICKED in the high word and the button's handle in lParam.
// Being posted rather than sent, it runs when the message is retrieved. The result is whether
// posting succeeded.
bool pressDialogButton(HWND hwnd, int id) {
    auto dialog = findDialog(hwnd);
    if (!dialog) return false;
    HWND button = nullptr;
    {
        std::lock_guard lock(table().mu);
        Control* c = controlLocked(*dialog, id);
        if (!dialog->visible || !c || c->itemClass != DialogItemClass::Button) return false;
        button = c->hwnd;
    }
    const WPARAM command =
        static_cast<WPARAM>(static_cast<WORD>(id)) | (static_cast<WPARAM>(BN_CLICKED) << 16);
    return PostMessageA(hwnd, WM_COMMAND, command, reinterpret_cast<LPARAM>(button)) != FALSE;
}

}  // namespace platform
