/*
 * Keeps each service's run state as one line of space-separated key=value fields, in a file named
 * after the folded service name. updateRunState is the single read-modify-write path. It takes an
 * exclusive flock, reads the whole file, parses it with parseRunState (falling back to the
 * caller's initial state), passes the state to the change callback, and writes formatRunState's
 * line back when needed. writeRunState is that path with a callback that replaces the state, and
 * removeRunState deletes the file. Without a usable runtime directory the file calls fail or do
 * nothing.
 */
#include "service_runstate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "fd_io.h"
#include "paths.h"
#include "registry_store.h"
#include "unique_fd.h"

namespace platform::services {
namespace {

struct StateName {
    const char* text;
    DWORD state;
};
// Names for the SERVICE_* state values. parseState also accepts the bare numbers, while
// formatRunState writes the name.
constexpr StateName kStates[] = {
    {"stopped", 1},          {"start-pending", 2}, {"stop-pending", 3}, {"running", 4},
    {"continue-pending", 5}, {"pause-pending", 6}, {"paused", 7},
};

// The whole text must be a decimal number. A sign, trailing text or a value beyond DWORD's range
// fails, so "12x" and "-1" are both refused.
bool parseNumber(std::string_view text, DWORD* out) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return ec == std::errc() && end == text.data() + text.size();
}

bool parseState(std::string_view text, DWORD* out) {
    for (const auto& s : kStates)
        if (text == s.text) {
            *out = s.state;
            return true;
        }
    // A number counts only within the seven listed states, so "8" fails.
    return parseNumber(text, out) && *out >= 1 && *out <= 7;
}

// Empty when the runtime directory is not safely ours: another user who could write there could
// fake a service's state, so then no state is kept and the calls fail.
std::string directory() {
    const auto runtime = runtimeDir();
    return runtime ? *runtime + "/services" : std::string();
}

// Service names are case-insensitive: one file per name whatever case a caller uses. Names that
// could leave the directory never reach here (the manager refuses them).
std::string pathOf(std::string_view service) {
    return directory() + "/" + reg::fold(service) + ".state";
}

}  // namespace

// Fields may come in any order, separated by any run of spaces, tabs or line ends. A missing field
// keeps RunState's default, and a repeated field takes its last value. An empty line gives all
// defaults, while one field without '=' or with an unknown key fails the whole line.
std::optional<RunState> parseRunState(std::string_view line) {
    RunState out;
    while (!line.empty()) {
        const auto start = line.find_first_not_of(" \t\r\n");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const auto end = line.find_first_of(" \t\r\n");
        const std::string_view field = line.substr(0, end);
        line = end == std::string_view::npos ? std::string_view() : line.substr(end);
        const auto eq = field.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = field.substr(0, eq);
        const std::string_view value = field.substr(eq + 1);
        DWORD number = 0;
        bool ok = true;
        if (key == "state") {
            ok = parseState(value, &out.state);
        } else if (key == "checkpoint") {
            ok = parseNumber(value, &out.checkpoint);
        } else if (key == "waithint") {
            ok = parseNumber(value, &out.waitHint);
        } else if (key == "onstop") {
            if (value == "stopped")
                out.onStop = OnStop::Stop;
            else if (value == "pending")
                out.onStop = OnStop::Pending;
            else if (value == "refuse")
                out.onStop = OnStop::Refuse;
            else
                ok = false;
        } else if (key == "advance") {
            // Only 0 or 1 is accepted.
            ok = parseNumber(value, &number) && number <= 1;
            out.advance = number == 1;
        } else if (key == "stopafter") {
            ok = parseNumber(value, &out.stopAfter);
        } else if (key == "queries") {
            ok = parseNumber(value, &out.queries);
        } else {
            ok = false;
        }
        if (!ok) return std::nullopt;
    }
    return out;
}

// A state outside the table is written as a number, which parseState reads back only when it lies
// in 1 to 7. The line always ends in a newline.
std::string formatRunState(const RunState& s) {
    std::string state = std::to_string(s.state);
    for (const auto& n : kStates)
        if (n.state == s.state) state = n.text;
    const char* onStop = s.onStop == OnStop::Pending  ? "pending"
                         : s.onStop == OnStop::Refuse ? "refuse"
                                                      : "stopped";
    return "state=" + state + " checkpoint=" + std::to_string(s.checkpoint) +
           " waithint=" + std::to_string(s.waitHint) + " onstop=" + onStop +
           " advance=" + (s.advance ? "1" : "0") + " stopafter=" + std::to_string(s.stopAfter) +
           " queries=" + std::to_string(s.queries) + "\n";
}

// The flock is held from before the read until `fd` closes on return, so concurrent processes
// apply their changes one at a time.
bool updateRunState(std::string_view service, const RunState& initial,
                    const std::function<void(RunState&)>& change, RunState* result) {
    if (directory().empty() || !makeDirectories(directory())) return false;
    UniqueFd fd(::open(pathOf(service).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return false;
    int rc;
    // Retries when a signal interrupts the wait for the lock.
    do rc = ::flock(fd.get(), LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return false;
    std::string text;
    char buffer[512];
    ssize_t n;
    // pread at the growing offset reads the whole file, whatever its size. A read error ends the
    // loop just as end of file does.
    while ((n = ::pread(fd.get(), buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    // An empty file is one this call just made; a line that does not parse (a hand-written
    // mistake) counts as no state at all rather than stopping the manager.
    RunState state = initial;
    if (!text.empty())
        if (const auto parsed = parseRunState(text)) state = *parsed;
    const RunState before = state;
    if (change) change(state);
    const std::string out = formatRunState(state);
    // Writes when the file is new, when the state changed, or when the stored text differs from
    // the canonical line, which also replaces a line that failed to parse. Otherwise the file is
    // left untouched.
    if (text.empty() || out != formatRunState(before) || text != out) {
        // Truncating before writing stops a shorter line from leaving the tail of the old one
        // behind.
        if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0 ||
            !writeAll(fd.get(), out))
            return false;
    }
    if (result) *result = state;
    return true;
}

// `state` is both the initial value and what the callback assigns, so the file's old contents
// never matter.
bool writeRunState(std::string_view service, const RunState& state) {
    return updateRunState(
        service, state, [&](RunState& s) { s = state; }, nullptr);
}

// An unlink error, such as a file that was never made, is ignored.
void removeRunState(std::string_view service) {
    if (!directory().empty()) ::unlink(pathOf(service).c_str());
}

}  // namespace platform::services
