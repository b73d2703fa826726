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
// cpu.echo.stat (CPU seconds per MB), rss.idle,
// rss.connected, rss.perport (MB). A figure that could not be measured is absent.
using Figures = std::map<std::string, double>;

std::string renderTable(const Figures& engine, const Figures& socat, double mb, int trips,
                        int slices, int rounds, int ports, const std::string& machine);

}  // namespace bench
