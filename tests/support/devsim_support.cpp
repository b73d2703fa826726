/*
 * Parses devsim's JSON-lines log into flat key/value maps, runs devsim as a child process and
 * reads its ports from its ready line, and gives each test process loopback addresses of its own.
 * parseLogLine walks a line by index and hands quoted strings to readString. readLogEvents rereads
 * the whole log file on every call, so Devsim::waitEvent polls by parsing the file again until its
 * predicate matches. The constructor blocks until a ready line appears or the child exits, and
 * sets ready_ only after that line was read.
 */
#include "support/devsim_support.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace vsptest {

namespace {

// Reads a JSON string starting after its opening quote; returns false on malformed input.
bool readString(const std::string& s, std::size_t& i, std::string* out) {
    out->clear();
    while (i < s.size()) {
        const char c = s[i++];
        if (c == '"') return true;
        if (c != '\\') {
            *out += c;
            continue;
        }
        // A backslash as the last character is malformed.
        if (i >= s.size()) return false;
        const char e = s[i++];
        switch (e) {
            case '"':
            case '\\':
            case '/':
                *out += e;
                break;
            case 'n':
                *out += '\n';
                break;
            case 't':
                *out += '\t';
                break;
            case 'r':
                *out += '\r';
                break;
            case 'u': {
                if (i + 4 > s.size()) return false;
                // devsim escapes single bytes only, so the code point is a byte value.
                *out += static_cast<char>(std::stoi(s.substr(i, 4), nullptr, 16));
                i += 4;
                break;
            }
            default:
                return false;
        }
    }
    // Running out of input before the closing quote means the string was cut off, and the line is
    // rejected.
    return false;
}

// Empty items are skipped, so "1,,2," gives {1, 2}; values above 65535 wrap in the cast.
std::vector<std::uint16_t> portList(const std::string& text) {
    std::vector<std::uint16_t> ports;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) ports.push_back(static_cast<std::uint16_t>(std::stoul(item)));
    return ports;
}

}  // namespace

std::optional<LogEvent> parseLogLine(const std::string& line) {
    LogEvent event;
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < line.size() && line[i] == ' ') ++i;
    };
    skipSpace();
    // After leading spaces the line must open with '{'; an empty line is no event.
    if (i >= line.size() || line[i++] != '{') return std::nullopt;
    for (;;) {
        skipSpace();
        // A '}' here also accepts an empty object and a trailing comma such as {"a":1,}.
        if (i < line.size() && line[i] == '}') return event;
        std::string key, value;
        if (i >= line.size() || line[i++] != '"' || !readString(line, i, &key)) return std::nullopt;
        skipSpace();
        if (i >= line.size() || line[i++] != ':') return std::nullopt;
        skipSpace();
        if (i < line.size() && line[i] == '"') {
            ++i;
            if (!readString(line, i, &value)) return std::nullopt;
        } else {
            while (i < line.size() && line[i] != ',' && line[i] != '}') value += line[i++];
        }
        // A repeated key keeps its last value.
        event[key] = value;
        skipSpace();
        if (i < line.size() && line[i] == ',') {
            ++i;
            continue;
        }
        // Any other character after a value, or the end of the line, makes the line invalid.
        if (i < line.size() && line[i] == '}') return event;
        return std::nullopt;
    }
}

std::vector<LogEvent> readLogEvents(const std::string& path) {
    std::vector<LogEvent> events;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // A line still being written has no newline yet; getline gives it without one only
        // at the end of the file, and it then fails to parse and is left for the next read.
        if (auto event = parseLogLine(line)) events.push_back(std::move(*event));
    }
    return events;
}

std::string uniqueLoopbackAddress() {
    static std::atomic<unsigned> counter{0};
    const unsigned v = (static_cast<unsigned>(getpid()) << 3) + (counter++ & 7);
    return "127." + std::to_string(1 + (v >> 16) % 254) + "." + std::to_string((v >> 8) & 0xFF) +
           "." + std::to_string(1 + (v & 0xFF) % 254);
}

Devsim::Devsim(std::string ip, const std::string& logPath, std::vector<std::string> args)
    : ip_(std::move(ip)), logPath_(logPath) {
    std::vector<std::string> argv = {binPath("devsim"), "--bind", ip_, "--log", logPath_};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<ChildProcess>(argv);
    std::string readyLine;
    // Polls the child's output for a complete "ready " line; if the child exits first, the wait
    // ends with readyLine empty.
    waitUntil(
        [&] {
            const std::string out = process_->out();
            const auto pos = out.find("ready ");
            const auto end = out.find('\n', pos);
            if (pos == std::string::npos || end == std::string::npos) return !process_->running();
            readyLine = out.substr(pos, end - pos);
            return true;
        },
        std::chrono::seconds(10));
    // Without a ready line (timeout or exit), ready_ stays false and no ports are known.
    if (readyLine.empty()) return;
    std::stringstream in(readyLine);
    std::string field;
    // Fields are space-separated key=value pairs; unknown keys are ignored, and control=none
    // leaves controlPort_ unset.
    while (in >> field) {
        const auto eq = field.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
        if (key == "control" && value != "none")
            controlPort_ = static_cast<std::uint16_t>(std::stoul(value));
        if (key == "data") dataPorts_ = portList(value);
        if (key == "raw") rawPorts_ = portList(value);
    }
    ready_ = true;
}

std::optional<LogEvent> Devsim::waitEvent(const std::function<bool(const LogEvent&)>& pred,
                                          std::chrono::milliseconds timeout) {
    std::optional<LogEvent> found;
    waitUntil(
        [&] {
            // The log is reread on every poll, so the first match in file order is returned, even
            // one logged before this call.
            for (auto& e : events()) {
                if (pred(e)) {
                    found = std::move(e);
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

// An empty `fields` matches any event.
bool matches(const LogEvent& event, const LogEvent& fields) {
    for (const auto& [key, value] : fields) {
        const auto it = event.find(key);
        if (it == event.end() || it->second != value) return false;
    }
    return true;
}

}  // namespace vsptest
