// devsim's machine-readable log: one flat JSON object per line, flushed as it is written, so
// tests can read it while devsim runs. Every line has "ms" (milliseconds since start) and
// "event"; values are numbers, strings or null, never nested.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace devsim {

class EventLog {
  public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Opens FILE for appending; returns false with errno set when it cannot.
    bool open(const std::string& path);
    void write(const std::string& line);

  private:
    std::FILE* file_ = nullptr;
};

// Builds one line: Line(log, "frame").num("conn", 3).str("cmd", "CMD_VER").write().
class Line {
  public:
    Line(EventLog& log, std::string_view event);
    Line& num(std::string_view key, std::int64_t value);
    Line& str(std::string_view key, std::string_view value);
    Line& hex(std::string_view key, std::span<const std::uint8_t> bytes);
    Line& null(std::string_view key);
    void write();

  private:
    void key(std::string_view key);

    EventLog& log_;
    std::string text_;
};

std::string hexString(std::span<const std::uint8_t> bytes);

}  // namespace devsim
