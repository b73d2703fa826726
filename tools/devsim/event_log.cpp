#include "tools/devsim/event_log.h"

#include <chrono>

namespace devsim {

namespace {
const auto kStart = std::chrono::steady_clock::now();
}

EventLog::~EventLog() {
    if (file_) std::fclose(file_);
}

bool EventLog::open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "a");
    return file_ != nullptr;
}

void EventLog::write(const std::string& line) {
    if (!file_) return;
    std::fputs(line.c_str(), file_);
    std::fputc('\n', file_);
    // Tests read the log while devsim runs: each event must be whole on disk at once.
    std::fflush(file_);
}

Line::Line(EventLog& log, std::string_view event) : log_(log) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - kStart)
                        .count();
    text_ = "{\"ms\":" + std::to_string(ms);
    str("event", event);
}

void Line::key(std::string_view key) {
    text_ += ",\"";
    text_ += key;
    text_ += "\":";
}

Line& Line::num(std::string_view k, std::int64_t value) {
    key(k);
    text_ += std::to_string(value);
    return *this;
}

Line& Line::str(std::string_view k, std::string_view value) {
    key(k);
    text_ += '"';
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            text_ += '\\';
            text_ += c;
        } else if (u < 0x20 || u >= 0x7F) {
            // Everything outside printable ASCII is escaped, so the line stays valid JSON
            // whatever bytes a peer sent (a byte is logged as the code point of its value).
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            text_ += buf;
        } else {
            text_ += c;
        }
    }
    text_ += '"';
    return *this;
}

Line& Line::hex(std::string_view k, std::span<const std::uint8_t> bytes) {
    return str(k, hexString(bytes));
}

Line& Line::null(std::string_view k) {
    key(k);
    text_ += "null";
    return *this;
}

void Line::write() {
    text_ += '}';
    log_.write(text_);
}

std::string hexString(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

}  // namespace devsim
