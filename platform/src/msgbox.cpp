// MessageBoxA and the presenters that show its boxes.
#include "platform/msgbox.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {

namespace {

class TextPresenter final : public Presenter {
  public:
    int messageBox(HWND, const std::string& text, const std::string& caption, UINT type) override {
        const std::string line = presenterLine(caption, text) + "\n";
        {
            // One write per line, and one writer at a time, so lines from threads never mix.
            std::lock_guard lock(mu_);
            std::size_t done = 0;
            while (done < line.size()) {
                const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
        }
        return firstButton(type);
    }

  private:
    std::mutex mu_;
};

std::atomic<Presenter*> installed{nullptr};

}  // namespace

Presenter& textPresenter() {
    static auto* presenter = new TextPresenter;  // never destroyed: boxes may come at exit
    return *presenter;
}

Presenter* setPresenter(Presenter* presenter) {
    return installed.exchange(presenter);
}

Presenter* currentPresenter() {
    Presenter* presenter = installed.load();
    return presenter ? presenter : &textPresenter();
}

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

int firstButton(UINT type) {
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

void RecordingPresenter::clear() {
    std::lock_guard lock(mu_);
    boxes_.clear();
    answers_.clear();
}

}  // namespace platform

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    return platform::currentPresenter()->messageBox(owner, text ? text : "",
                                                    caption ? caption : "Error", type);
}
