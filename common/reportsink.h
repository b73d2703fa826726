// Where the registry set-up code reports its failures. The same code runs in the configuration
// program, the installer library and the uninstaller library, and each shows its messages in its
// own boxes; the caller hands its sink and the owner window of the boxes in one Reporter.
#pragma once

#include <cstddef>

#include "platform/wintypes.h"

class ReportSink {
  public:
    virtual ~ReportSink() = default;
    virtual void ReportError(HWND owner, const char* text) const = 0;
    virtual void ReportInfo(HWND owner, const char* text) const = 0;
    // Characters a message is formatted into (the terminator included); longer texts are cut.
    virtual std::size_t TextSize() const { return 200; }
    // Only the configuration program tells the user that the process token cannot be opened.
    virtual bool ReportsTokenFailure() const { return false; }
};

// A sink that shows message boxes with fixed captions and icons.
class BoxSink : public ReportSink {
  public:
    struct Style {
        const char* errorCaption;
        UINT errorIcon;
        const char* infoCaption;
        UINT infoIcon;
        std::size_t textSize;
        bool usesOwner;  // the configuration program's boxes belong to no particular window
        bool reportsTokenFailure;
    };
    explicit constexpr BoxSink(Style style) : style_(style) {}

    void ReportError(HWND owner, const char* text) const override;
    void ReportInfo(HWND owner, const char* text) const override;
    std::size_t TextSize() const override { return style_.textSize; }
    bool ReportsTokenFailure() const override { return style_.reportsTokenFailure; }

  private:
    Style style_;
};

// The three deliverables' sinks: "Config Error" / "Config Info" (vspcfg), "Install" (vspinst,
// 400 characters, the exclamation icon for both) and "Uninstall" (vspremove).
const ReportSink& ConfigSink();
const ReportSink& InstallSink();
const ReportSink& UninstallSink();

// The owner argument of the set-up operations: the window that owns their boxes and the sink.
struct Reporter {
    HWND owner;
    const ReportSink& sink;

    void Error(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void Info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
};
