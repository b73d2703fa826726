// The benchmark's one table: each figure for the engine and for socat, their ratio and whether
// the engine meets its goal. Written as Markdown, so the same text goes to the terminal and to
// bench/RESULTS.md.
#pragma once

#include <map>
#include <string>

namespace bench {

// Figure key -> value. Keys: rtt1.median, rtt1.p99, rtt64.median, rtt64.p99 (microseconds),
// send, echo (MB/s; echo.partial when the loop did not finish), paced115200, paced921600
// (multiples of the line rate), cpu.send, cpu.echo and the same from utime+stime, cpu.send.stat,
// cpu.echo.stat (CPU seconds per MB), the same with .aes for encrypted ports, rss.idle,
// rss.connected, rss.perport (MB), and of the load: load.cpu (percent of one core),
// load.offered, load.intact (MB), load.faults (bytes), load.lag (ms). A figure that could not be
// measured is absent.
using Figures = std::map<std::string, double>;

// How the run was made, for the labels and the notes under the table.
struct RunFacts {
    double mb = 0;  // size of each transfer
    int trips = 0;
    int slices = 0;
    int rounds = 0;
    int ports = 0;  // of the memory figures
    int loadPorts = 0;
    double loadSeconds = 0;
    unsigned loadBaud = 0;
    bool everyFigure = true;  // false: rows measured by neither side are left out
    std::string machine;      // date, machine and load average
};

std::string renderTable(const Figures& engine, const Figures& socat, const RunFacts& facts);

}  // namespace bench
