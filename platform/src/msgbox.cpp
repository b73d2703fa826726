// MessageBoxA and the presenters that show its boxes.
#include "platform/msgbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fd_io.h"
#include "platform/dialog.h"

namespace platform {

namespace {

// Empty text counts as blank too, since all_of holds on an empty range; blank texts are neither
// written nor recorded.
bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// Decided once: standard error does not change its target while the process runs.
bool stderrIsJournal() {
    // A function-local static, so the JOURNAL_STREAM check against standard error runs once, on
    // the first line written, and is then shared by all threads.
    static const bool journal = isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
    return journal;
}

// Shows each box as one line on standard error and answers at once with the box's first button,
// never waiting. Dialog text changes are kept per dialog window in dialogs_, so texts set while a
// dialog is hidden can be written when it is shown.
class TextPresenter final : public Presenter {
  public:
    // No user is asked: MB_YESNO gives IDYES, MB_OKCANCEL gives IDOK.
    int messageBox(HWND, const std::string& text, const std::string& caption, UINT type) override {
        std::lock_guard lock(mu_);
        writeLineLocked(presenterLine(caption, text), journalPriority(type));
        return firstButton(type);
    }

    // Button captions are not logged. While the dialog is hidden, only the latest text per control
    // is kept, because a later change overwrites the map entry.
    void dialogTextChanged(const DialogInfo& dialog, int controlId) override {
        const DialogControlInfo* control = dialog.control(controlId);
        if (!control || control->button) return;
        std::lock_guard lock(mu_);
        DialogLog& log = dialogs_[dialog.dialog];
        if (dialog.visible)
            writeDialogTextLocked(dialog, log, control->text);
        else
            log.pending[controlId] = control->text;  // written when the dialog is shown
    }

    void dialogShown(const DialogInfo& dialog) override {
        std::lock_guard lock(mu_);
        DialogLog& log = dialogs_[dialog.dialog];
        for (const DialogControlInfo& control : dialog.controls) {
            // Pending controls are written in the order of dialog.controls, not in the order they
            // changed, and with their current text.
            if (!control.button && log.pending.count(control.id))
                writeDialogTextLocked(dialog, log, control.text);
        }
        log.pending.clear();
    }

    void dialogDestroyed(HWND dialog) override {
        std::lock_guard lock(mu_);
        // Dropping the log forgets lastWritten, so a later dialog that reuses this handle starts
        // fresh.
        dialogs_.erase(dialog);
    }

  private:
    struct DialogLog {
        std::string lastWritten;             // the text of the dialog's last line
        std::map<int, std::string> pending;  // texts set while hidden, by control
    };

    // One write per line, and one writer at a time, so lines from threads never mix (mu_ held).
    void writeLineLocked(const std::string& text, int priority) {
        // Under the journal, the "<priority>" prefix sets each line's priority; on a terminal or
        // file the line is written bare.
        const std::string prefix =
            stderrIsJournal() ? "<" + std::to_string(priority) + ">" : std::string();
        platform::writeAll(STDERR_FILENO, prefix + text + "\n");
    }

    // A box that keeps its earlier line shows it again above the new one: only the new text is
    // written, so the log has one line per text the box was asked to show (mu_ held).
    void writeDialogTextLocked(const DialogInfo& dialog, DialogLog& log, std::string text) {
        // Example: lastWritten "Loading", new text "\nLoading\nDone". The leading break is
        // stripped, the text starts with "Loading" followed by '\n', so only "Done" is written and
        // becomes lastWritten.
        text.erase(0, text.find_first_not_of("\r\n"));
        if (text.size() > log.lastWritten.size() && !log.lastWritten.empty() &&
            text.compare(0, log.lastWritten.size(), log.lastWritten) == 0 &&
            text[log.lastWritten.size()] == '\n') {
            text.erase(0, log.lastWritten.size() + 1);
        }
        // Nothing left after the strip, such as a repeat of the last line alone: no line is
        // written and lastWritten stays as it was.
        if (isBlank(text)) return;
        writeLineLocked(presenterLine(dialog.caption, text), journalPriority(dialog));
        log.lastWritten = text;
    }

    std::mutex mu_;
    std::map<HWND, DialogLog> dialogs_;  // guarded by mu_
};

// Null means no presenter is installed, so currentPresenter falls back to the text presenter.
std::atomic<Presenter*> installed{nullptr};

}  // namespace

Presenter& textPresenter() {
    static auto* presenter = new TextPresenter;  // never destroyed: boxes may come at exit
    return *presenter;
}

Presenter* setPresenter(Presenter* presenter) {
    // Returns the previous presenter so the caller can put it back; null restores the text
    // presenter.
    return installed.exchange(presenter);
}

Presenter* currentPresenter() {
    Presenter* presenter = installed.load();
    return presenter ? presenter : &textPresenter();
}

// Example: caption "Setup", text "a\r\nb\rc" gives "Setup: a\nb\nc", with a backslash and an n for
// each break, so a multi-line box stays one log line.
std::string presenterLine(const std::string& caption, const std::string& text) {
    std::string line = caption + ": ";
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            // CR LF, LF and a lone CR each end one line of the box.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            line += "\\n";
        } else {
            line += text[i];
        }
    }
    return line;
}

int journalPriority(UINT type) {
    // Only the icon bits are looked at; a question icon or no icon gives notice.
    switch (type & 0xF0) {
        case MB_ICONERROR:
            return kPriorityErr;
        case MB_ICONEXCLAMATION:
            return kPriorityWarning;
        case MB_ICONINFORMATION:
            return kPriorityInfo;
        default:
            return kPriorityNotice;
    }
}

int journalPriority(const DialogInfo& dialog) {
    const DialogControlInfo* ok = dialog.control(IDOK);
    // A dialog with an OK button logs at notice, any other at info.
    return ok && ok->button ? kPriorityNotice : kPriorityInfo;
}

bool isJournalStream(int fd, const char* journalStream) {
    if (!journalStream) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char rest = 0;
    // JOURNAL_STREAM holds "device:inode". The trailing %c catches anything after the inode:
    // "8:1234" scans 2 fields and passes, "8:1234x" scans 3 and fails.
    if (std::sscanf(journalStream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

int firstButton(UINT type) {
    // MB_OK, MB_OKCANCEL and any other type fall to IDOK.
    switch (type & MB_TYPEMASK) {
        case MB_ABORTRETRYIGNORE:
            return IDABORT;
        case MB_YESNOCANCEL:
        case MB_YESNO:
            return IDYES;
        case MB_RETRYCANCEL:
            return IDRETRY;
        default:
            return IDOK;
    }
}

const DialogControlInfo* DialogInfo::control(int id) const {
    for (const DialogControlInfo& c : controls) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

// Every box is recorded. Scripted answers are used first in, first out; once they run out, each
// box answers IDOK.
int RecordingPresenter::messageBox(HWND owner, const std::string& text, const std::string& caption,
                                   UINT type) {
    std::lock_guard lock(mu_);
    boxes_.push_back(Box{owner, text, caption, type});
    if (answers_.empty()) return IDOK;
    const int answer = answers_.front();
    answers_.pop_front();
    return answer;
}

void RecordingPresenter::script(int button) {
    std::lock_guard lock(mu_);
    answers_.push_back(button);
}

std::vector<RecordingPresenter::Box> RecordingPresenter::boxes() const {
    std::lock_guard lock(mu_);
    return boxes_;
}

std::size_t RecordingPresenter::count() const {
    std::lock_guard lock(mu_);
    return boxes_.size();
}

RecordingPresenter::Dialog& RecordingPresenter::recordLocked(const DialogInfo& info) {
    // try_emplace adds a handle to dialogOrder_ only the first time it is seen. Later events
    // replace info but keep timesShown and shownTexts.
    auto [it, added] = dialogs_.try_emplace(info.dialog);
    if (added) dialogOrder_.push_back(info.dialog);
    it->second.info = info;
    return it->second;
}

void RecordingPresenter::dialogShown(const DialogInfo& dialog) {
    std::lock_guard lock(mu_);
    Dialog& record = recordLocked(dialog);
    ++record.timesShown;
    for (const DialogControlInfo& control : dialog.controls) {
        // Each show records every non-blank, non-button text again, so a dialog shown twice lists
        // its texts twice.
        if (!control.button && !isBlank(control.text)) record.shownTexts.push_back(control.text);
    }
}

void RecordingPresenter::dialogHidden(const DialogInfo& dialog) {
    std::lock_guard lock(mu_);
    recordLocked(dialog);
}

void RecordingPresenter::dialogTextChanged(const DialogInfo& dialog, int controlId) {
    std::lock_guard lock(mu_);
    Dialog& record = recordLocked(dialog);
    const DialogControlInfo* control = dialog.control(controlId);
    // A change made while the dialog is hidden is not recorded, and is not added when the dialog
    // is later shown unless it appears in that show's controls.
    if (dialog.visible && control && !control->button) record.shownTexts.push_back(control->text);
}

void RecordingPresenter::dialogDestroyed(HWND dialog) {
    std::lock_guard lock(mu_);
    auto it = dialogs_.find(dialog);
    if (it == dialogs_.end()) return;
    // The record outlives the window, marked destroyed and hidden, until clear().
    it->second.destroyed = true;
    it->second.info.visible = false;
}

std::vector<RecordingPresenter::Dialog> RecordingPresenter::dialogs() const {
    std::lock_guard lock(mu_);
    std::vector<Dialog> result;
    // at() cannot throw: recordLocked adds to dialogOrder_ and dialogs_ together, and clear()
    // empties both.
    for (HWND hwnd : dialogOrder_) result.push_back(dialogs_.at(hwnd));
    return result;
}

std::optional<RecordingPresenter::Dialog> RecordingPresenter::dialog(HWND dialog) const {
    std::lock_guard lock(mu_);
    auto it = dialogs_.find(dialog);
    if (it == dialogs_.end()) return std::nullopt;
    return it->second;
}

bool RecordingPresenter::pressButton(HWND dialog, int id) {
    // Called without mu_ held.
    return pressDialogButton(dialog, id);
}

void RecordingPresenter::clear() {
    std::lock_guard lock(mu_);
    boxes_.clear();
    answers_.clear();
    dialogs_.clear();
    dialogOrder_.clear();
}

}  // namespace platform

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    // A null text shows as empty and a null caption as "Error".
    return platform::currentPresenter()->messageBox(owner, text ? text : "",
                                                    caption ? caption : "Error", type);
}
