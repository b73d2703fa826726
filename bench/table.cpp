/*
 * Builds the benchmark report as Markdown: a table of engine against socat figures, then notes
 * that describe how each figure was measured. rows lists every figure in report order, each with
 * its key in Figures, a label that embeds this run's facts, and a goal. renderTable looks up each
 * key on both sides and falls back to an unfinished partial figure. It then adds a ratio and the
 * goal verdict, and skips rows that neither side measured unless every figure was asked for.
 * number formats each numeric cell, so the table and the notes print values the same way.
 */
#include "bench/table.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "bench/goals.h"

namespace bench {
namespace {

// The sending figures before the receiving direction was reworked (2026-12-12, this machine):
// that work must not make sending worse.
constexpr double kSendingReference = 80.8;       // MB/s
// Both references feed the fixed goals of the send and cpu.send rows and are printed again in the
// notes, so changing one changes both places.
constexpr double kSendingCpuReference = 0.0059;  // s/MB

// One table line: key finds the figure in Figures (key plus ".partial" finds its unfinished form),
// label is the first column, and goal decides the last.
struct Row {
    std::string key;
    std::string label;
    Goal goal;
};

// Picks decimals by magnitude so that every cell shows a few significant digits: 123.4 gives
// "123", 12.34 gives "12.3", 0.5 gives "0.50" and 0.0059 gives "0.0059"; nullopt gives "n/a" and
// an exact zero gives "0".
std::string number(std::optional<double> v) {
    if (!v) return "n/a";
    if (*v == 0) return "0";
    char text[32];
    // The absolute value picks the format, so -12.34 prints as "-12.3" just as 12.34 prints
    // "12.3".
    const double a = std::fabs(*v);
    std::snprintf(text, sizeof text,
                  a >= 100   ? "%.0f"
                  : a >= 10  ? "%.1f"
                  : a >= 0.1 ? "%.2f"
                             : "%.4f",
                  *v);
    return text;
}

// A duration as given on the command line: 20, 2.5.
std::string seconds(double s) {
    // %g drops trailing zeros, so 20.0 prints "20" and 2.5 prints "2.5", as the value was typed.
    char text[32];
    std::snprintf(text, sizeof text, "%g", s);
    return text;
}

// The order of this list is the order of the table; labels carry the run's sizes, so the same key
// reads differently from run to run.
std::vector<Row> rows(const RunFacts& facts) {
    using T = Goal::Test;
    const std::string size = number(facts.mb) + " MB";
    const std::string count = std::to_string(facts.ports);
    // Shared prefix of every load row, e.g. 64 ports at 115200 baud for 20 s gives "load, 64 ports
    // at 115200 baud both ways, 20 s: ".
    const std::string load = "load, " + std::to_string(facts.loadPorts) + " ports at " +
                             std::to_string(facts.loadBaud) + " baud both ways, " +
                             seconds(facts.loadSeconds) + " s: ";
    // Goals come in four kinds: relative to socat's figure by a factor, a fixed bound with its own
    // text, relative to another engine row named by key (cpu.send.aes against cpu.send.aes.clear),
    // or none.
    return {
        {"rtt1.median", "round trip, 1 byte, median (us)", atMostSocat(0.9)},
        {"rtt1.p99", "round trip, 1 byte, p99 (us)", noGoal()},
        {"rtt64.median", "round trip, 64 bytes, median (us)", atMostSocat(1)},
        {"rtt64.p99", "round trip, 64 bytes, p99 (us)", atMostSocat(1)},
        {"send", "sending, unpaced, " + size + " (MB/s)",
         fixedGoal(T::AtLeast, kSendingReference,
                   ">= " + number(kSendingReference) + ", reference")},
        {"echo", "receiving, echo loop, " + size + " (MB/s)", atLeastSocat(0.5)},
        {"paced115200", "sending at 115200 baud (x line rate)", noGoal()},
        {"paced921600", "sending at 921600 baud (x line rate)", noGoal()},
        {"cpu.send", "CPU per MB, sending (s/MB)",
         fixedGoal(T::AtMost, kSendingCpuReference,
                   "<= " + number(kSendingCpuReference) + ", reference")},
        {"cpu.echo", "CPU per MB, echo loop (s/MB)", atMostSocat(2)},
        {"cpu.send.stat", "CPU per MB, sending, from utime+stime (s/MB)", noGoal()},
        {"cpu.echo.stat", "CPU per MB, echo loop, from utime+stime (s/MB)", noGoal()},
        {"cpu.echo.kworkers", "CPU per MB, echo loop, kernel workers meanwhile (s/MB)", noGoal()},
        {"send.aes", "sending, unpaced, encrypted, " + size + " (MB/s)", noGoal()},
        {"echo.aes", "receiving, echo loop, encrypted, " + size + " (MB/s)", noGoal()},
        {"send.aes.clear", "sending, unpaced, in clear beside encrypted, " + size + " (MB/s)",
         noGoal()},
        {"cpu.send.aes", "CPU per MB, sending, encrypted (s/MB)",
         engineGoal(T::Below, "cpu.send.aes.clear", 1.5, "< 1.5x clear beside it")},
        {"cpu.send.aes.clear", "CPU per MB, sending, in clear beside encrypted (s/MB)", noGoal()},
        {"cpu.echo.aes", "CPU per MB, echo loop, encrypted (s/MB)", noGoal()},
        {"rss.idle", "resident, " + count + " ports idle (MB)", noGoal()},
        {"rss.connected", "resident, " + count + " ports connected (MB)", noGoal()},
        {"rss.perport", "resident per connected port (MB)", fixedGoal(T::Below, 0.2, "< 0.2 MB")},
        {"load.cpu", load + "CPU (% of one core)", atMostSocat(2)},
        {"load.intact", load + "echoed back intact (MB)",
         engineGoal(T::AtLeast, "load.offered", 1, "all offered")},
        {"load.faults", load + "bytes lost or corrupted", fixedGoal(T::AtMost, 0, "0")},
        {"load.lag", load + "longest wait for an echo (ms)", noGoal()},
        {"load.kworkers", load + "kernel workers' CPU meanwhile (% of one core)", noGoal()},
    };
}

}  // namespace

// Returns the whole report as one string; Figures of either side may lack any key, and each gap
// shows as "n/a".
std::string renderTable(const Figures& engine, const Figures& socat, const RunFacts& facts) {
    const std::string count = std::to_string(facts.ports);
    std::string out;
    out += "# Engine against socat\n\n";
    out += "Measured " + facts.machine + ".\n\n";
    out += "| figure | engine | socat | engine/socat | goal |\n";
    out += "|---|---:|---:|---:|---|\n";
    for (const Row& row : rows(facts)) {
        // Final figures only; a missing key here means the side did not measure it or did not
        // finish.
        std::optional<double> e = figure(engine, row.key);
        std::optional<double> s = figure(socat, row.key);
        std::string engineText = number(e), socatText = number(s);
        // A loop that ran out of time still says how fast it went while it ran.
        const auto ePartial = figure(engine, row.key + ".partial");
        const auto sPartial = figure(socat, row.key + ".partial");
        // A partial value replaces only the text of the cell; e and s stay empty, so an unfinished
        // figure gets neither a ratio nor a verdict of its own.
        if (!e && ePartial) engineText = number(ePartial) + " (unfinished)";
        if (!s && sPartial) socatText = number(sPartial) + " (unfinished)";
        // A row is dropped only when neither side has a final or partial figure, and everyFigure
        // keeps even those rows.
        if (!facts.everyFigure && !e && !s && !ePartial && !sPartial) continue;
        // A ratio needs both figures and a nonzero socat figure, which avoids dividing by zero:
        // engine 40 against socat 80 gives "0.50".
        const std::string ratio = e && s && *s != 0 ? number(*e / *s) : "n/a";
        out += "| " + row.label + " | " + engineText + " | " + socatText + " | " + ratio + " | " +
               verdict(row.goal, e, s, engine) + " |\n";
    }
    // Notes follow the table; the counts in them come from facts, so they match the run that
    // produced the figures.
    out += "\n";
    out +=
        "- MB is 10^6 bytes; us is microseconds. The two sides take turns, the one that goes "
        "first alternating, as other work on the machine comes and goes.\n";
    out +=
        "- Goals: against socat's figure in the same run, except sending, held to its figures "
        "before the receiving direction was reworked (" +
        number(kSendingReference) + " MB/s, " + number(kSendingCpuReference) +
        " s/MB, measured 2026-12-12 on this machine), encrypted sending, held to sending in "
        "clear through the same engine in the same rounds, and memory, an absolute bound.\n";
    // Trips and slices come from facts: 1000 trips in 4 slices reads "1000 of each size, in 4
    // slices per side pooled".
    out += "- Round trips: " + std::to_string(facts.trips) + " of each size, in " +
           std::to_string(facts.slices) +
           " slices per side pooled, each slice on a freshly opened port after 50 untimed ones; "
           "one message in flight.\n";
    // Rounds is the per-side count used both for the median throughput and for the summed CPU per
    // MB.
    out += "- Transfers: " + std::to_string(facts.rounds) +
           " rounds per side; throughput is the median round, CPU per MB is summed over the "
           "rounds.\n";
    out +=
        "- The engine runs in its default control-connection mode (a control connection to "
        "port 11000 beside the data connection); socat runs `PTY,raw,echo=0,link=...` to "
        "devsim's raw port. Both peers are devsim on loopback.\n";
    out +=
        "- Sending goes to a devsim that does not echo; it is timed until the kernel reports "
        "the last byte received on devsim's socket (tcp_info). The unpaced runs never change "
        "the speed after the open, so no new settings reach the engine and its limit stays "
        "at the unpaced maximum.\n";
    out +=
        "- Receiving is the echo loop: the application writes and reads at once, so the figure "
        "is the slower of the two directions (for the engine, the receiving one, which moves "
        "at most 4 bytes per driver write).\n";
    out +=
        "- Paced sending: the speed is set with tcsetattr after the port connected; the "
        "figure is bytes per second over baud/10. The limit lets a 1000 ms window's byte limit "
        "through and then pauses only for the excess over it, so it trims bursts rather than "
        "holding the line rate; socat does not pace at all.\n";
    out +=
        "- CPU: run time of the engine's threads (or of the session's socat) from "
        "/proc/<pid>/task/*/schedstat, in nanoseconds rather than the 10 ms ticks of "
        "utime+stime; the CPU used by the process over the transfer, per MB through it (the echo "
        "loop counts each byte twice: out and back). utime+stime is shown beside it as a check.\n";
    out +=
        "- Kernel workers: a pseudo-terminal hands what one side writes to the other side's "
        "line discipline in a kernel worker thread, so that part of its cost counts for "
        "neither process. The rows marked so give the CPU of every kworker thread on the "
        "machine over the same time: that share, and whatever else the machine did meanwhile.\n";
    out +=
        "- Encrypted: a second engine, started after the first has ended, with AES-256 on two "
        "of its ports and devsim peers holding the key, runs the same sending and echo rounds. "
        "Each of its sending rounds takes turns with a sending round through a third port of "
        "the same engine in clear, to a devsim without the key, the one that goes first "
        "alternating; the encrypted sending CPU per MB is held to 1.5x that clear figure, so "
        "that the machine's load changing between the two engines does not count as the "
        "cost of encryption.\n";
    out += "- Resident: VmRSS of the engine; for socat the sum over its " + count +
           " processes (one per port, shared libraries counted in each). socat connects as it "
           "starts, so its idle figure is " +
           count + " connected socats with no application.\n";
    // The load notes use loadPorts, which can differ from facts.ports used for the memory rows.
    const std::string ports = std::to_string(facts.loadPorts);
    // The stated byte rate is baud over ten through number: 115200 baud prints as "11520" bytes
    // per second.
    out += "- Load: " + ports +
           " ports open at once (those of the connected-memory figure), each to a service of its "
           "own on the echo "
           "devsim (the engine) or through a socat of its own to devsim's raw port (" +
           ports + " socats), the speed set to " + std::to_string(facts.loadBaud) +
           " baud with tcsetattr as applications do (the engine then paces its sending to it). "
           "Every port's application writes " +
           number(facts.loadBaud / 10.0) +
           " bytes per second on a fixed schedule in 10 ms slices, its own pattern per port, "
           "for " +
           seconds(facts.loadSeconds) +
           " s, and reads the echo; one thread of the benchmark drives every port, writing and "
           "reading each slice, and its CPU is not counted. After the schedule the echo has 5 s "
           "to finish. Echoed back intact: bytes that came back equal to what was sent at their "
           "place in their port's stream; goal: every byte the schedule offered. Lost or "
           "corrupted: bytes written whose echo never came, bytes that came back different and "
           "bytes beyond what was written (after a lost block the rest of that port's stream "
           "counts as corrupted too, so the figure says whether any byte went wrong, not how "
           "many). CPU: the engine's (or the sum of the socats') run time over the whole run, "
           "as a share of one core. Longest wait: the most the oldest byte not yet echoed on any "
           "port had been due, seen once a slice; it grows without bound when a side cannot keep "
           "up with the offered load.\n";
    // The text ends with a newline after the last note, so it can be written to a file as it is.
    return out;
}

}  // namespace bench
