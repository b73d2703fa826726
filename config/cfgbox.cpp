/*
 * Formats printf-style text into a buffer sized by the sink and passes it to the configuration
 * sink as an error or an info message, with no owner window.
 */
#include "config/cfgbox.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

std::vector<char> Format(const char* format, va_list args) {
    // Starts zero-filled and sized by the sink, so vsnprintf cuts longer text and the result
    // always stays terminated.
    std::vector<char> text(ConfigSink().TextSize(), '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    return text;
}

}  // namespace

void ConfigError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const auto text = Format(format, args);
    va_end(args);
    ConfigSink().ReportError(nullptr, text.data());
}

void ConfigInfo(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const auto text = Format(format, args);
    va_end(args);
    ConfigSink().ReportInfo(nullptr, text.data());
}

Reporter ConfigReporter() {
    return Reporter{nullptr, ConfigSink()};
}
