#include "bench/table.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

namespace bench {
namespace {

enum class Goal {
    None,          // reported, no goal
    AtMostSocat,   // lower is better: engine <= socat
    AtLeastSocat,  // higher is better: engine >= socat
    AtMostOneMB,   // an absolute bound on the engine's figure
};

struct Row {
    std::string key;
    std::string label;
    Goal goal;
};

std::optional<double> find(const Figures& f, const std::string& key) {
    const auto it = f.find(key);
    if (it == f.end() || std::isnan(it->second)) return std::nullopt;
    return it->second;
}

std::string number(std::optional<double> v) {
    if (!v) return "n/a";
    char text[32];
    const double a = std::fabs(*v);
    std::snprintf(text, sizeof text,
                  a >= 100   ? "%.0f"
                  : a >= 10  ? "%.1f"
                  : a >= 0.1 ? "%.2f"
                             : "%.4f",
                  *v);
    return text;
}

std::string verdict(Goal goal, std::optional<double> engine, std::optional<double> socat) {
    switch (goal) {
        case Goal::None:
            return "-";
        case Goal::AtMostOneMB:
            if (!engine) return "not measured";
            return *engine <= 1.0 ? "met (<= 1 MB)" : "NOT met (<= 1 MB)";
        case Goal::AtMostSocat:
        case Goal::AtLeastSocat:
            if (!engine || !socat) return "not measured";
            const bool met = goal == Goal::AtMostSocat ? *engine <= *socat : *engine >= *socat;
            return std::string(met ? "met" : "NOT met") +
                   (goal == Goal::AtMostSocat ? " (<= socat)" : " (>= socat)");
    }
    return "-";
}

}  // namespace

std::string renderTable(const Figures& engine, const Figures& socat, double mb, int trips,
                        int slices, int rounds, int ports, const std::string& machine) {
    const std::string size = number(mb) + " MB";
    const std::string count = std::to_string(ports);
    const std::vector<Row> rows = {
        {"rtt1.median", "round trip, 1 byte, median (us)", Goal::AtMostSocat},
        {"rtt1.p99", "round trip, 1 byte, p99 (us)", Goal::AtMostSocat},
        {"rtt64.median", "round trip, 64 bytes, median (us)", Goal::AtMostSocat},
        {"rtt64.p99", "round trip, 64 bytes, p99 (us)", Goal::AtMostSocat},
        {"send", "sending, unpaced, " + size + " (MB/s)", Goal::AtLeastSocat},
        {"echo", "receiving, echo loop, " + size + " (MB/s)", Goal::None},
        {"paced115200", "sending at 115200 baud (x line rate)", Goal::None},
        {"paced921600", "sending at 921600 baud (x line rate)", Goal::None},
        {"cpu.send", "CPU per MB, sending (s/MB)", Goal::AtMostSocat},
        {"cpu.echo", "CPU per MB, echo loop (s/MB)", Goal::AtMostSocat},
        {"cpu.send.stat", "CPU per MB, sending, from utime+stime (s/MB)", Goal::None},
        {"cpu.echo.stat", "CPU per MB, echo loop, from utime+stime (s/MB)", Goal::None},
        {"send.aes", "sending, unpaced, encrypted, " + size + " (MB/s)", Goal::None},
        {"echo.aes", "receiving, echo loop, encrypted, " + size + " (MB/s)", Goal::None},
        {"cpu.send.aes", "CPU per MB, sending, encrypted (s/MB)", Goal::None},
        {"cpu.echo.aes", "CPU per MB, echo loop, encrypted (s/MB)", Goal::None},
        {"rss.idle", "resident, " + count + " ports idle (MB)", Goal::None},
        {"rss.connected", "resident, " + count + " ports connected (MB)", Goal::None},
        {"rss.perport", "resident per connected port (MB)", Goal::AtMostOneMB},
    };
    std::string out;
    out += "# Engine against socat\n\n";
    out += "Measured " + machine + ".\n\n";
    out += "| figure | engine | socat | engine/socat | goal |\n";
    out += "|---|---:|---:|---:|---|\n";
    for (const Row& row : rows) {
        std::optional<double> e = find(engine, row.key);
        std::optional<double> s = find(socat, row.key);
        std::string engineText = number(e), socatText = number(s);
        // A loop that ran out of time still says how fast it went while it ran.
        if (!e && find(engine, row.key + ".partial")) {
            engineText = number(find(engine, row.key + ".partial")) + " (unfinished)";
        }
        if (!s && find(socat, row.key + ".partial")) {
            socatText = number(find(socat, row.key + ".partial")) + " (unfinished)";
        }
        const std::string ratio = e && s && *s != 0 ? number(*e / *s) : "n/a";
        out += "| " + row.label + " | " + engineText + " | " + socatText + " | " + ratio + " | " +
               verdict(row.goal, e, s) + " |\n";
    }
    out += "\n";
    out +=
        "- MB is 10^6 bytes; us is microseconds. The two sides take turns, the one that goes "
        "first alternating, as other work on the machine comes and goes.\n";
    out += "- Round trips: " + std::to_string(trips) + " of each size, in " +
           std::to_string(slices) +
           " slices per side pooled, each slice on a freshly opened port after 50 untimed ones; "
           "one message in flight.\n";
    out += "- Transfers: " + std::to_string(rounds) +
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
    const auto clearSend = find(engine, "cpu.send");
    const auto sealedSend = find(engine, "cpu.send.aes");
    const auto clearEcho = find(engine, "cpu.echo");
    const auto sealedEcho = find(engine, "cpu.echo.aes");
    out +=
        "- Encrypted: a second engine, started after the first has ended, with AES-256 on its "
        "ports and devsim peers holding the key, runs the same sending and echo rounds. CPU "
        "per MB encrypted over clear: sending " +
        (clearSend && sealedSend ? number(*sealedSend / *clearSend) : std::string("n/a")) +
        " (goal below 1.5), echo loop " +
        (clearEcho && sealedEcho ? number(*sealedEcho / *clearEcho) : std::string("n/a")) + ".\n";
    out += "- Resident: VmRSS of the engine; for socat the sum over its " + count +
           " processes (one per port, shared libraries counted in each). socat connects as it "
           "starts, so its idle figure is " +
           count + " connected socats with no application.\n";
    return out;
}

}  // namespace bench
