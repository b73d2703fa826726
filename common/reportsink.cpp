/*
 * Implements the message-box sink and the three fixed sinks, and formats each Reporter message
 * into a buffer of the sink's TextSize before handing it, with the owner window, to the sink.
 */
#include "common/reportsink.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/msgbox.h"

void BoxSink::ReportError(HWND owner, const char* text) const {
    MessageBoxA(style_.usesOwner ? owner : nullptr, text, style_.errorCaption,
                MB_OK | style_.errorIcon);
}

void BoxSink::ReportInfo(HWND owner, const char* text) const {
    MessageBoxA(style_.usesOwner ? owner : nullptr, text, style_.infoCaption,
                MB_OK | style_.infoIcon);
}

const ReportSink& ConfigSink() {
    static const BoxSink sink(
        {"Config Error", MB_ICONEXCLAMATION, "Config Info", MB_ICONINFORMATION, 200, false, true});
    return sink;
}

const ReportSink& InstallSink() {
    static const BoxSink sink(
        {"Install", MB_ICONEXCLAMATION, "Install", MB_ICONEXCLAMATION, 400, true, false});
    return sink;
}

const ReportSink& UninstallSink() {
    static const BoxSink sink(
        {"Uninstall", MB_ICONEXCLAMATION, "Uninstall", MB_ICONINFORMATION, 200, true, false});
    return sink;
}

namespace {

std::vector<char> Format(std::size_t size, const char* format, va_list args) {
    std::vector<char> text(size, '\0');
    // vsnprintf cuts a longer text to size - 1 characters and still terminates it; the buffer also
    // starts zero-filled.
    std::vsnprintf(text.data(), text.size(), format, args);
    return text;
}

}  // namespace

void Reporter::Error(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    const auto text = Format(sink.TextSize(), format, args);
    va_end(args);
    sink.ReportError(owner, text.data());
}

void Reporter::Info(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    const auto text = Format(sink.TextSize(), format, args);
    va_end(args);
    sink.ReportInfo(owner, text.data());
}
