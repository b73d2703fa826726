// Message boxes, shown through a presenter.
//
// The engine and the libraries have no screen of their own here. MessageBoxA hands the box to
// the process's presenter: the text presenter (the default) writes one line on standard error,
// "<caption>: <text>" with line breaks written as \n, and answers as if the first button was
// pressed; the recording presenter keeps every box and answers from a script, for tests; the
// configuration program installs a Qt presenter that shows real dialogs.
#pragma once

#include <deque>
#include <mutex>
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

class Presenter {
  public:
    virtual ~Presenter() = default;
    // Shows a message box and returns the button pressed (IDOK, IDCANCEL, ...).
    virtual int messageBox(HWND owner, const std::string& text, const std::string& caption,
                           UINT type) = 0;
};

// Installs the process's presenter and returns the previous one. The caller keeps ownership; a
// null presenter restores the text presenter.
Presenter* setPresenter(Presenter* presenter);
Presenter* currentPresenter();

// Writes one line per box on standard error: "<caption>: <text>", line breaks as \n.
Presenter& textPresenter();
// The line the text presenter writes for a box (without the final newline).
std::string presenterLine(const std::string& caption, const std::string& text);
// The first button of a box type (IDOK for MB_OK and MB_OKCANCEL, IDYES for MB_YESNO, ...).
int firstButton(UINT type);

// For tests: keeps every box and answers from a script. Safe to use from several threads.
class RecordingPresenter : public Presenter {
  public:
    struct Box {
        HWND owner;
        std::string text;
        std::string caption;
        UINT type;
    };

    int messageBox(HWND owner, const std::string& text, const std::string& caption,
                   UINT type) override;

    // Queues the answer of a later box; boxes beyond the script are answered IDOK.
    void script(int button);
    std::vector<Box> boxes() const;
    std::size_t count() const;
    void clear();

  private:
    mutable std::mutex mu_;
    std::vector<Box> boxes_;   // guarded by mu_
    std::deque<int> answers_;  // guarded by mu_
};

}  // namespace platform
