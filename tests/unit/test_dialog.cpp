// Modeless dialogs: creation from a template, messages to the dialog procedure on the owner
// thread (WM_INITDIALOG, WM_COMMAND from a pressed button, WM_DESTROY), control texts, hiding and
// showing, and what the recording and text presenters see of them.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dialog.h"
#include "platform/kernel.h"
#include "platform/msgbox.h"
#include "support/test_env.h"

namespace {

// Control id of the static text item; the tests read and change its text through the dialog item
// functions by this id.
constexpr int kTextId = 0xFFFF;
// Posted as a thread message with no window, so the loop in DialogThread sees it with a null hwnd
// and leaves before dispatching.
constexpr UINT kStop = WM_USER + 7;  // thread message: leave the loop
// Upper bound for waitUntil while a pressed button's WM_COMMAND crosses over to the owner thread.
constexpr auto kDeadline = std::chrono::seconds(5);

// One static text and two push buttons. The presenter reports them as three controls, and only the
// two buttons can be pressed.
constexpr DialogItem kItems[] = {
    {DialogItemClass::Static, WS_CHILD | WS_VISIBLE | SS_CENTER, 20, 8, 200, 36, kTextId,
     "initial"},
    {DialogItemClass::Button, WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 30, 44, 50, 14, IDOK, "OK"},
    {DialogItemClass::Button, WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 90, 44, 50, 14, IDCANCEL,
     "Cancel"},
};
// WS_VISIBLE makes CreateDialogIndirectParamA show the dialog at once, which is why a record
// counts one show straight after creation. The caption is what the text presenter writes in front
// of each line.
constexpr DialogTemplate kTemplate{WS_POPUP | WS_CAPTION | WS_VISIBLE | DS_MODALFRAME,
                                   WS_EX_DLGMODALFRAME,
                                   10,
                                   20,
                                   233,
                                   67,
                                   "Test Box",
                                   "MS Sans Serif",
                                   8,
                                   kItems};

// One call of recordingProc, with the id of the thread it ran on, so a test can tell the owner
// thread from the test thread.
struct Seen {
    DWORD thread;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
// recordingProc may run on DialogThread's thread while a test reads on its own thread, so every
// access to seen holds this mutex.
std::mutex seenMu;
std::vector<Seen> seen;  // guarded by seenMu

// Returns a copy of the matching entries in arrival order, so the caller can look at them after
// the lock is gone while the procedure keeps appending.
std::vector<Seen> seenMessages(UINT message) {
    std::lock_guard lock(seenMu);
    std::vector<Seen> result;
    for (const Seen& s : seen)
        if (s.message == message) result.push_back(s);
    return result;
}

// Records only the four messages the tests check. It returns nonzero only for WM_COMMAND and 0 for
// every other message.
INT_PTR CALLBACK recordingProc(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG || message == WM_COMMAND || message == WM_DESTROY ||
        message == WM_SHOWWINDOW) {
        std::lock_guard lock(seenMu);
        seen.push_back(Seen{GetCurrentThreadId(), message, wParam, lParam});
    }
    return message == WM_COMMAND ? 1 : 0;
}

// SetUp empties the shared record so each test sees only its own messages. TearDown puts back
// whatever presenter record() replaced.
class DialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::lock_guard lock(seenMu);
        seen.clear();
    }
    void TearDown() override { platform::setPresenter(previous_); }
    // Must run before a dialog is created, or its creation and first show reach the previous
    // presenter instead of recorder_.
    void record() { previous_ = platform::setPresenter(&recorder_); }

    platform::RecordingPresenter recorder_;
    // Stays nullptr when record() is never called, so TearDown then installs the null presenter.
    platform::Presenter* previous_ = nullptr;
};

// A dialog owned by another thread that runs a message loop, as the engine's main thread does.
class DialogThread {
  public:
    // Blocks until the thread has created the dialog, so dialog() and threadId() are usable as
    // soon as the object exists. The lambda touches the promise only up to set_value, and
    // ready.get() waits for that call.
    DialogThread() {
        std::promise<std::pair<HWND, DWORD>> made;
        auto ready = made.get_future();
        thread_ = std::thread([&made] {
            HWND dialog =
                CreateDialogIndirectParamA(nullptr, &kTemplate, nullptr, recordingProc, 0x1234);
            made.set_value({dialog, GetCurrentThreadId()});
            MSG msg;
            // GetMessageA returns 0 for WM_QUIT and -1 on error, and both end the loop just as
            // kStop does.
            while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
                // A thread message has no window to dispatch to, so it is checked here before
                // DispatchMessageA.
                if (!msg.hwnd && msg.message == kStop) break;
                DispatchMessageA(&msg);
            }
        });
        // If creation failed, dialog_ is nullptr and the thread still runs its loop until the
        // destructor stops it.
        std::tie(dialog_, threadId_) = ready.get();
    }
    // Posts kStop and joins the thread. The dialog itself is not destroyed here.
    ~DialogThread() {
        PostThreadMessageA(threadId_, kStop, 0, 0);
        thread_.join();
    }
    HWND dialog() const { return dialog_; }
    DWORD threadId() const { return threadId_; }

  private:
    std::thread thread_;
    HWND dialog_ = nullptr;
    DWORD threadId_ = 0;
};

// The test thread presses the button, but the WM_COMMAND must arrive on the owner thread, so the
// check waits for it instead of reading seen at once.
TEST_F(DialogTest, PressedButtonReachesTheProcedureOnTheOwnerThread) {
    record();
    DialogThread owner;
    HWND dialog = owner.dialog();
    ASSERT_NE(dialog, nullptr);

    // WM_INITDIALOG is sent during creation, before set_value, so it is already recorded when the
    // constructor returns.
    const auto init = seenMessages(WM_INITDIALOG);
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].lParam, 0x1234);
    EXPECT_EQ(init[0].thread, owner.threadId());

    auto shown = recorder_.dialog(dialog);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->info.visible);
    EXPECT_EQ(shown->timesShown, 1);
    EXPECT_EQ(shown->info.caption, "Test Box");
    ASSERT_EQ(shown->info.controls.size(), 3u);
    EXPECT_EQ(shown->info.control(kTextId)->text, "initial");
    EXPECT_TRUE(shown->info.control(IDCANCEL)->button);
    // The template text counts as shown once, at the first show.
    EXPECT_EQ(shown->shownTexts, std::vector<std::string>{"initial"});

    EXPECT_FALSE(recorder_.pressButton(dialog, kTextId)) << "a static text is not a button";
    EXPECT_FALSE(recorder_.pressButton(dialog, 77)) << "no such control";
    ASSERT_TRUE(recorder_.pressButton(dialog, IDCANCEL));
    ASSERT_TRUE(vsptest::waitUntil([] { return !seenMessages(WM_COMMAND).empty(); }, kDeadline));
    const Seen command = seenMessages(WM_COMMAND).front();
    EXPECT_EQ(command.thread, owner.threadId());
    // wParam packs the control id in its low word and the notification in its high word: here
    // IDCANCEL and BN_CLICKED. lParam is the button's own window.
    EXPECT_EQ(command.wParam & 0xFFFF, static_cast<WPARAM>(IDCANCEL));
    EXPECT_EQ(command.wParam >> 16, static_cast<WPARAM>(BN_CLICKED));
    EXPECT_EQ(reinterpret_cast<HWND>(command.lParam), GetDlgItem(dialog, IDCANCEL));
    EXPECT_NE(GetDlgItem(dialog, IDCANCEL), nullptr);

    // A hidden dialog cannot be clicked.
    ShowWindow(dialog, SW_HIDE);
    EXPECT_FALSE(IsWindowVisible(dialog));
    // pressButton checks that the dialog is visible, so this fails although the OK control exists.
    EXPECT_FALSE(recorder_.pressButton(dialog, IDOK));
}

TEST_F(DialogTest, TextsVisibilityAndDestruction) {
    record();
    HWND dialog = CreateDialogIndirectParamA(nullptr, &kTemplate, nullptr, recordingProc, 0);
    ASSERT_NE(dialog, nullptr);
    HWND text = GetDlgItem(dialog, kTextId);
    ASSERT_TRUE(IsWindow(text));
    // The template's WS_VISIBLE shows the dialog with activation at creation.
    EXPECT_EQ(GetActiveWindow(), dialog) << "shown with activation";

    // Eight bytes hold seven characters and the terminator, exactly what "initial" needs.
    char buffer[8];
    EXPECT_EQ(GetDlgItemTextA(dialog, kTextId, buffer, sizeof buffer), 7u);
    EXPECT_STREQ(buffer, "initial");
    ASSERT_TRUE(SetDlgItemTextA(dialog, kTextId, "a longer text"));
    // At most size - 1 characters are copied: 8 - 1 = 7 turns "a longer text" into "a longe",
    // while the control keeps the whole text.
    EXPECT_EQ(GetDlgItemTextA(dialog, kTextId, buffer, sizeof buffer), 7u) << "cut to fit";
    EXPECT_STREQ(buffer, "a longe");
    // A size of 1 leaves room only for the terminator: nothing is copied and 0 is returned, yet
    // the buffer is still terminated.
    EXPECT_EQ(GetDlgItemTextA(dialog, kTextId, buffer, 1), 0u);
    EXPECT_STREQ(buffer, "");

    // Each item function fails with the error of what is missing: the dialog, then the control.
    HWND notDialog = reinterpret_cast<HWND>(0x77770);
    // Each row is checked with all three item functions, which must agree on the error.
    const struct {
        HWND window;
        int id;
        DWORD error;
    } failures[] = {
        {notDialog, kTextId, ERROR_INVALID_WINDOW_HANDLE},
        {dialog, 55, ERROR_CONTROL_ID_NOT_FOUND},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.error);
        // Cleared before each call, so a matching error can only come from that call.
        SetLastError(0);
        EXPECT_FALSE(SetDlgItemTextA(f.window, f.id, "x"));
        EXPECT_EQ(GetLastError(), f.error);
        SetLastError(0);
        EXPECT_EQ(GetDlgItem(f.window, f.id), nullptr);
        EXPECT_EQ(GetLastError(), f.error);
        SetLastError(0);
        EXPECT_EQ(GetDlgItemTextA(f.window, f.id, buffer, sizeof buffer), 0u);
        EXPECT_EQ(GetLastError(), f.error);
    }
    SetLastError(0);
    EXPECT_FALSE(EndDialog(notDialog, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));

    // The flag is checked later in the record's exStyle, after the dialog has been hidden and
    // shown again.
    EXPECT_TRUE(SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));

    // EndDialog hides and keeps; a text set meanwhile appears when it is shown again.
    ASSERT_TRUE(EndDialog(dialog, IDOK));
    // EndDialog on this modeless dialog only hides it: the handle stays valid and activation is
    // dropped.
    EXPECT_TRUE(IsWindow(dialog));
    EXPECT_FALSE(IsWindowVisible(dialog));
    EXPECT_EQ(GetActiveWindow(), nullptr);
    SetDlgItemTextA(dialog, kTextId, "while hidden");
    // ShowWindow returns the previous visibility: false here because EndDialog hid the dialog,
    // then true on the repeated call.
    EXPECT_FALSE(ShowWindow(dialog, SW_SHOWNORMAL));
    EXPECT_TRUE(ShowWindow(dialog, SW_SHOWNORMAL)) << "already visible: no second show";
    auto record = recorder_.dialog(dialog);
    ASSERT_TRUE(record);
    // Two shows: the one at creation and the first ShowWindow after EndDialog. The repeated call
    // adds none.
    EXPECT_EQ(record->timesShown, 2);
    EXPECT_TRUE(record->info.exStyle & WS_EX_TOPMOST);
    // "a longer text" was recorded at once because the dialog was visible. "while hidden" was
    // recorded only once the dialog was shown again.
    EXPECT_EQ(record->shownTexts,
              (std::vector<std::string>{"initial", "a longer text", "while hidden"}));

    ASSERT_TRUE(DestroyWindow(dialog));
    EXPECT_EQ(seenMessages(WM_DESTROY).size(), 1u);
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_FALSE(IsWindow(text)) << "controls go with their dialog";
    // The record outlives the window, so the stale handle still finds it, marked destroyed and not
    // visible.
    record = recorder_.dialog(dialog);
    EXPECT_TRUE(record->destroyed);
    EXPECT_FALSE(record->info.visible);
    EXPECT_FALSE(SetDlgItemTextA(dialog, kTextId, "gone"));
}

TEST_F(DialogTest, TextPresenterWritesEachNewTextOnce) {
    // With no presenter set, the text presenter writes to stderr, which each step captures on its
    // own.
    platform::setPresenter(nullptr);  // the text presenter
    HWND dialog = CreateDialogIndirectParamA(nullptr, &kTemplate, nullptr, recordingProc, 0);
    ASSERT_NE(dialog, nullptr);  // its template text came before it was shown: not written

    // Each step sets the static text, or, when text is null, hides or shows the dialog. The line
    // is the exact stderr output expected from that one step. By the table, only the last line
    // after a bare LF is written, with the caption in front. A blank text, or any text set while
    // hidden, writes nothing until the next show. A CR LF pair stays inside the line as a
    // backslash and n.
    struct Step {
        const char* text;  // null: hide (true) or show (false) instead
        bool hide;
        const char* line;  // what is written, or "" for nothing
    } steps[] = {
        {"\nFirst", false, "Test Box: First\n"},
        {"\nFirst\nSecond", false, "Test Box: Second\n"},  // kept line above the new one
        {"Second\nThird", false, "Test Box: Third\n"},
        {"\nThird", false, "Test Box: Third\n"},  // asked again: written again
        {" ", false, ""},
        {nullptr, true, ""},
        {"\nThird\nFourth", false, ""},  // hidden: waits for the show
        {nullptr, false, "Test Box: Fourth\n"},
        {nullptr, true, ""},
        {nullptr, false, ""},  // shown again with nothing new
        {"one\r\ntwo", false, "Test Box: one\\ntwo\n"},
    };
    for (const Step& step : steps) {
        testing::internal::CaptureStderr();
        if (step.text)
            SetDlgItemTextA(dialog, kTextId, step.text);
        else
            ShowWindow(dialog, step.hide ? SW_HIDE : SW_SHOWNORMAL);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), step.line) << (step.text   ? step.text
                                                                         : step.hide ? "hide"
                                                                                     : "show");
    }
    // Neither a button's text nor the destruction writes anything.
    testing::internal::CaptureStderr();
    SetDlgItemTextA(dialog, IDOK, "button texts are not written");
    DestroyWindow(dialog);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
