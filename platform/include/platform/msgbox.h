// Message boxes, shown through a presenter.
//
// The engine and the libraries have no screen of their own here. MessageBoxA hands the box to
// the process's presenter: the text presenter (the default) writes one line on standard error,
// "<caption>: <text>" with line breaks written as \n, and answers as if the first button was
// pressed; the recording presenter keeps every box and answers from a script, for tests; the
// configuration program installs a Qt presenter that shows real dialogs.
//
// Modeless dialogs (platform/dialog.h) reach the presenter too: it is told when a dialog is
// shown or hidden, when a control's text changes and when the dialog is destroyed. The text
// presenter logs the texts a dialog shows; the recording presenter keeps every dialog and lets
// a test press its buttons.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/wintypes.h"

constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x00000002;
constexpr UINT MB_YESNOCANCEL = 0x00000003;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_RETRYCANCEL = 0x00000005;
constexpr UINT MB_TYPEMASK = 0x0000000F;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr UINT MB_ICONHAND = MB_ICONERROR;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr UINT MB_ICONINFORMATION = 0x00000040;
constexpr UINT MB_TOPMOST = 0x00040000;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// A null caption shows as "Error", as on Windows; a null text as an empty one.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

namespace platform {

// A dialog as its presenter sees it: a snapshot taken when something changed. Positions and
// sizes are the template's dialog units.
struct DialogControlInfo {
    int id;
    bool button;  // a push button; otherwise a static text
    DWORD style;
    std::string text;
    short x, y, cx, cy;
};
struct DialogInfo {
    HWND dialog;
    std::string caption;
    DWORD style;
    DWORD exStyle;  // WS_EX_TOPMOST once the dialog was made topmost
    short x, y, cx, cy;
    bool visible;
    std::vector<DialogControlInfo> controls;

    // The control with that id, or null.
    const DialogControlInfo* control(int id) const;
};

// The dialog hooks run on the thread that made the change (for dialogs, their owner thread),
// never with a lock of the dialog layer held. The default hooks do nothing.
class Presenter {
  public:
    virtual ~Presenter() = default;
    // Shows a message box and returns the button pressed (IDOK, IDCANCEL, ...).
    virtual int messageBox(HWND owner, const std::string& text, const std::string& caption,
                           UINT type) = 0;

    virtual void dialogShown(const DialogInfo& /*dialog*/) {}
    virtual void dialogHidden(const DialogInfo& /*dialog*/) {}
    // A control's text was set (whether or not the text differs from the one it had).
    virtual void dialogTextChanged(const DialogInfo& /*dialog*/, int /*controlId*/) {}
    virtual void dialogDestroyed(HWND /*dialog*/) {}
};

// Installs the process's presenter and returns the previous one. The caller keeps ownership; a
// null presenter restores the text presenter.
Presenter* setPresenter(Presenter* presenter);
Presenter* currentPresenter();

// Writes one line per box on standard error: "<caption>: <text>", line breaks as \n. For a
// dialog it writes a line for each text its static controls are given to show: a text given
// while the dialog is visible at once, one given while it is hidden when it is shown. A text that
// repeats the one written before on its first line and adds to it below (as a box that keeps
// the earlier line does) is written as the addition only; leading line breaks and blank texts
// are not written.
Presenter& textPresenter();
// The line the text presenter writes for a box (without the final newline).
std::string presenterLine(const std::string& caption, const std::string& text);

// Under systemd, standard error goes to the journal, which takes a "<N>" prefix on a line as its
// syslog priority. The text presenter writes that prefix when standard error is the journal
// stream that systemd names in JOURNAL_STREAM ("device:inode"), and never elsewhere, so a
// terminal or a test reading the lines sees them as they were.
constexpr int kPriorityErr = 3;
constexpr int kPriorityWarning = 4;
constexpr int kPriorityNotice = 5;
constexpr int kPriorityInfo = 6;
// A message box by its icon: an error box at err, a warning at warning, an information box at
// info, a question or a box without icon at notice.
int journalPriority(UINT type);
// A text of a dialog: notice when the dialog waits to be acknowledged with OK (the engine's
// reports of a closed connection), info otherwise (progress and success).
int journalPriority(const DialogInfo& dialog);
// Whether JOURNAL_STREAM names what `fd` is open on.
bool isJournalStream(int fd, const char* journalStream);
// The first button of a box type (IDOK for MB_OK and MB_OKCANCEL, IDYES for MB_YESNO, ...).
int firstButton(UINT type);

// For tests: keeps every box and dialog and answers boxes from a script. Safe to use from
// several threads.
class RecordingPresenter : public Presenter {
  public:
    struct Box {
        HWND owner;
        std::string text;
        std::string caption;
        UINT type;
    };
    struct Dialog {
        DialogInfo info;  // the latest snapshot: current texts, visibility, styles
        int timesShown = 0;
        bool destroyed = false;
        // The static texts as they appeared on the screen: each text set while the dialog was
        // visible, and the static texts it had whenever it was shown.
        std::vector<std::string> shownTexts;
    };

    int messageBox(HWND owner, const std::string& text, const std::string& caption,
                   UINT type) override;
    void dialogShown(const DialogInfo& dialog) override;
    void dialogHidden(const DialogInfo& dialog) override;
    void dialogTextChanged(const DialogInfo& dialog, int controlId) override;
    void dialogDestroyed(HWND dialog) override;

    // Queues the answer of a later box; boxes beyond the script are answered IDOK.
    void script(int button);
    std::vector<Box> boxes() const;
    std::size_t count() const;
    // Dialogs in the order they were first seen.
    std::vector<Dialog> dialogs() const;
    std::optional<Dialog> dialog(HWND dialog) const;
    // Presses a push button of a visible dialog as a user would: the dialog procedure gets
    // WM_COMMAND on the dialog's owner thread. False when there is no such dialog or button.
    bool pressButton(HWND dialog, int id);
    void clear();

  private:
    Dialog& recordLocked(const DialogInfo& info);

    mutable std::mutex mu_;
    std::vector<Box> boxes_;          // guarded by mu_
    std::deque<int> answers_;         // guarded by mu_
    std::vector<HWND> dialogOrder_;   // guarded by mu_
    std::map<HWND, Dialog> dialogs_;  // guarded by mu_
};

}  // namespace platform
