// vspbench: the engine and socat side by side, on this machine, against the same devsim peers on
// loopback. Run by `make bench`; never part of the tests.
//
//   vspbench [--bin DIR] [--mb N] [--trips N] [--rounds N] [--ports N] [--load-seconds S]
//            [--load-ports N] [--only FIGURE,...] [--socat PATH] [--results FILE]
//
// --bin: where vsprelay, devsim, vspreg and vspctl are (default: beside vspbench); --mb: size of
// each transfer (20); --trips: round trips of each size (2000); --rounds: rounds of transfers
// (3); --ports: virtual ports of the engine and socats of the memory figures (64);
// --load-seconds, --load-ports: length and width of the load figure (20 s, 64 ports); --only:
// measure just these figures; --results: also write the table to FILE.
//
// Figures (the names --only takes): rtt, round-trip latency (1 and 64 bytes); send, unpaced
// sending throughput (to a devsim that only counts, read from the kernel's tcp_info); echo,
// receiving throughput through the echo loop; paced, sending with the rate limit in force (as a
// multiple of the line rate); resident, resident memory with every port idle and with every
// port connected; load, every port at 115200 baud both ways at once, every byte checked; aes,
// sending and the echo loop through encrypted ports. Transfers also give CPU seconds per MB
// moved (run time of the engine's threads or of socat). MB here is 10^6 bytes.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/load.h"
#include "bench/options.h"
#include "bench/proc.h"
#include "bench/ptyio.h"
#include "bench/rig.h"
#include "bench/table.h"

namespace {

using namespace bench;
using std::chrono::seconds;

// Round trips are timed in this many slices, the sides taking turns; each slice starts with a
// few untimed ones on its freshly opened port.
constexpr int kLatencySlices = 10;
constexpr int kWarmupTrips = 50;
// The line speed of the load figure's ports.
constexpr unsigned kLoadBaud = 115200;

// The temporary directory of the run, removed at the end.
struct Scratch {
    std::string dir;
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vspbench-XXXXXX").string();
        if (::mkdtemp(pattern.data())) dir = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        if (dir.empty()) return;
        // VSPBENCH_KEEP keeps the logs of the engine, devsim and socat for a look afterwards.
        if (const char* keep = std::getenv("VSPBENCH_KEEP"); keep && *keep) {
            std::fprintf(stderr, "vspbench: kept %s\n", dir.c_str());
            return;
        }
        std::filesystem::remove_all(dir, ignored);
    }
};

void note(const char* side, const std::string& what) {
    std::fprintf(stderr, "vspbench: %s: %s\n", side, what.c_str());
}

// Which of a rig's peers a session goes to.
enum class Target { Echo, Sink, ClearSink };

std::unique_ptr<Session> openSession(Rig& rig, Target target, std::string* error) {
    switch (target) {
        case Target::Echo:
            return rig.openEcho(error);
        case Target::Sink:
            return rig.openSink(error);
        case Target::ClearSink:
            return rig.openClearSink(error);
    }
    return nullptr;
}

// Runs `measure` on a fresh session of `rig`, with the CPU time its process spent meanwhile.
template <typename F>
void onSession(Rig& rig, Target target, F measure) {
    std::string error;
    auto session = openSession(rig, target, &error);
    if (!session) {
        note(rig.name(), error + "; no more measurements of this side");
        // A side that cannot even connect a port (a stuck engine, say) would only make every
        // later step wait out its time-outs too.
        rig.broken = true;
        return;
    }
    measure(*session);
    rig.close(std::move(session));
}

// CPU time of a process over a transfer, read both ways (see cpuSeconds).
struct CpuClock {
    explicit CpuClock(int pid)
        : pid(pid),
          fine(cpuSeconds(pid).value_or(NAN)),
          ticks(cpuSecondsFromStat(pid).value_or(NAN)) {}
    double fineUsed() const { return cpuSeconds(pid).value_or(NAN) - fine; }
    double ticksUsed() const { return cpuSecondsFromStat(pid).value_or(NAN) - ticks; }
    int pid;
    double fine, ticks;
};

// What the rounds of one side gathered, reduced to its figures at the end.
struct Samples {
    std::map<std::string, std::vector<double>> lists;  // rtt1, rtt64 (us); send, echo (MB/s)
    std::map<std::string, double> sums;  // cpu.* (seconds) and mb.send, mb.echo (MB moved)
    Figures fixed;                       // figures measured once
};

double median(std::vector<double> v) {
    return percentile(v, 0.5);
}

Figures reduce(Samples& s) {
    Figures f = s.fixed;
    for (const char* size : {"1", "64"}) {
        auto& us = s.lists[std::string("rtt") + size];
        if (us.empty()) continue;
        f[std::string("rtt") + size + ".median"] = percentile(us, 0.5);
        f[std::string("rtt") + size + ".p99"] = percentile(us, 0.99);
    }
    for (const char* key : {"send", "echo", "echo.partial"})
        if (!s.lists[key].empty()) f[key] = median(s.lists[key]);
    for (const char* way : {"send", "echo"}) {
        const double mb = s.sums[std::string("mb.") + way];
        if (mb <= 0) continue;
        f[std::string("cpu.") + way] = s.sums[std::string("cpu.") + way] / mb;
        f[std::string("cpu.") + way + ".stat"] = s.sums[std::string("cpu.") + way + ".stat"] / mb;
        if (s.sums.count(std::string("cpu.") + way + ".kworkers"))
            f[std::string("cpu.") + way + ".kworkers"] =
                s.sums[std::string("cpu.") + way + ".kworkers"] / mb;
    }
    return f;
}

void measureLatency(Rig& rig, int trips, Samples* out) {
    onSession(rig, Target::Echo, [&](Session& s) {
        for (const std::size_t size : {std::size_t{1}, std::size_t{64}}) {
            std::vector<double> us;
            const Outcome r = roundTrips(s.port->fd(), size, kWarmupTrips, trips, &us);
            if (!r.ok) {
                note(rig.name(), std::to_string(size) + "-byte round trips: " + r.error);
                continue;
            }
            auto& pool = out->lists["rtt" + std::to_string(size)];
            pool.insert(pool.end(), us.begin(), us.end());
        }
    });
}

void measureSend(Rig& rig, std::uint64_t bytes, Samples* out, Target target = Target::Sink) {
    onSession(rig, target, [&](Session& s) {
        const CpuClock cpu(s.pid);
        const Outcome r = sendTo(s.port->fd(), bytes, s.delivered, seconds(120));
        const double fine = cpu.fineUsed(), ticks = cpu.ticksUsed();
        if (!r.ok) return note(rig.name(), "sending: " + r.error);
        out->lists["send"].push_back(bytes / 1e6 / r.seconds);
        out->sums["cpu.send"] += fine;
        out->sums["cpu.send.stat"] += ticks;
        out->sums["mb.send"] += bytes / 1e6;
    });
}

void measureEcho(Rig& rig, std::uint64_t bytes, Samples* out) {
    onSession(rig, Target::Echo, [&](Session& s) {
        const CpuClock cpu(s.pid);
        const double workersBefore = kernelWorkersCpuSeconds();
        const Outcome r = echoLoop(s.port->fd(), bytes, seconds(300));
        const double fine = cpu.fineUsed(), ticks = cpu.ticksUsed();
        const double workers = kernelWorkersCpuSeconds() - workersBefore;
        if (!r.ok) {
            if (r.seconds > 0 && r.bytes > 0)
                out->lists["echo.partial"].push_back(r.bytes / 1e6 / r.seconds);
            return note(rig.name(), "echo loop: " + r.error);
        }
        out->lists["echo"].push_back(bytes / 1e6 / r.seconds);
        out->sums["cpu.echo"] += fine;
        out->sums["cpu.echo.stat"] += ticks;
        out->sums["cpu.echo.kworkers"] += std::max(0.0, workers);
        // Every byte went through the process twice: to the peer and back.
        out->sums["mb.echo"] += 2 * bytes / 1e6;
    });
}

void measurePaced(Rig& rig, unsigned baud, Samples* out) {
    onSession(rig, Target::Sink, [&](Session& s) {
        if (!s.port->setSpeed(baud)) return note(rig.name(), "cannot set the speed");
        // The new settings reach the engine's command thread through the driver; give it a
        // moment before the first byte, so the whole transfer runs under the new limit.
        sleepUnlessInterrupted(std::chrono::milliseconds(300));
        const double lineRate = baud / 10.0;  // bytes per second
        // Ten windows' worth of the byte limit.
        const auto bytes = static_cast<std::uint64_t>(10 * lineRate);
        const Outcome r = sendTo(s.port->fd(), bytes, s.delivered, seconds(60));
        if (!r.ok) return note(rig.name(), "sending at " + std::to_string(baud) + ": " + r.error);
        out->fixed["paced" + std::to_string(baud)] = bytes / r.seconds / lineRate;
    });
}

// Every port at the line rate both ways at once, on the first o.loadPorts of `sessions`; the
// CPU of every process carrying them (the engine, or each port's socat) over the run.
void measureLoad(Rig& rig, const Options& o, const std::vector<std::unique_ptr<Session>>& sessions,
                 Samples* out) {
    std::vector<int> fds;
    std::set<int> pids;
    for (int i = 0; i < o.loadPorts; ++i) {
        const Session& session = *sessions[static_cast<std::size_t>(i)];
        if (!session.port->setSpeed(kLoadBaud)) return note(rig.name(), "load: cannot set speed");
        fds.push_back(session.port->fd());
        pids.insert(session.pid);
    }
    // The new settings reach the engine's command threads through the driver; give them a
    // moment, so the whole run goes under the limit they set.
    sleepUnlessInterrupted(std::chrono::milliseconds(300));
    const auto cpuNow = [&] {
        double sum = 0;
        for (const int pid : pids) sum += cpuSeconds(pid).value_or(NAN);
        return sum;
    };
    LoadPlan plan;
    plan.bytesPerSecond = kLoadBaud / 10.0;
    plan.duration = std::chrono::milliseconds(std::llround(o.loadSeconds * 1000));
    const double before = cpuNow();
    const double workersBefore = kernelWorkersCpuSeconds();
    const LoadOutcome r = runLoad(fds, plan);
    const double used = cpuNow() - before;
    const double workers = kernelWorkersCpuSeconds() - workersBefore;
    if (interrupted()) return;
    if (!r.error.empty()) note(rig.name(), "load: " + r.error);
    Figures& f = out->fixed;
    if (r.seconds > 0) f["load.cpu"] = used / r.seconds * 100;
    if (r.seconds > 0) f["load.kworkers"] = std::max(0.0, workers) / r.seconds * 100;
    f["load.offered"] = static_cast<double>(r.offered) / 1e6;
    f["load.intact"] = static_cast<double>(r.intact) / 1e6;
    f["load.faults"] = static_cast<double>(r.lost + r.corrupted);
    f["load.lag"] = r.worstLagMs;
    char summary[256];
    std::snprintf(
        summary, sizeof summary,
        "load: offered %llu, written %llu, echoed intact %llu, lost %llu, corrupted %llu "
        "bytes in %.2f s; the generator's own CPU %.1f %% of one core",
        static_cast<unsigned long long>(r.offered), static_cast<unsigned long long>(r.written),
        static_cast<unsigned long long>(r.intact), static_cast<unsigned long long>(r.lost),
        static_cast<unsigned long long>(r.corrupted), r.seconds,
        r.seconds > 0 ? r.ownCpuSeconds / r.seconds * 100 : 0.0);
    note(rig.name(), summary);
}

// The figures with every port open at once share one opening: the engine closes ports with a
// control connection one after the other, a second each, so opening them all a second time
// would first wait a minute for the last close.
void measureAllPorts(Rig& rig, const Options& o, Samples* out) {
    Figures& f = out->fixed;
    std::string error;
    const bool resident = o.runs("resident");
    if (resident) {
        if (const auto idle = rig.residentIdle(&error))
            f["rss.idle"] = *idle / 1e6;
        else
            note(rig.name(), "resident size, idle: " + error);
    }
    const auto sessions = rig.openAll(resident ? o.ports : o.loadPorts, &error);
    if (sessions.empty()) return note(rig.name(), "every port open: " + error);
    if (resident) {
        sleepUnlessInterrupted(std::chrono::milliseconds(500));
        if (const auto connected = residentOf(sessions)) {
            f["rss.connected"] = *connected / 1e6;
            f["rss.perport"] = *connected / 1e6 / o.ports;
        } else {
            note(rig.name(), "resident size, connected: a process ended");
        }
    }
    if (o.runs("load")) measureLoad(rig, o, sessions, out);
}

// The same sending and echo rounds through a second engine whose ports are encrypted, to peers
// that hold the key; its figures join the engine's under ".aes". Run after the first engine has
// ended, with a registry and runtime directory of its own. Its sending rounds take turns with
// sending in clear through a port of the same engine (figures under ".aes.clear"), the one that
// goes first alternating, so that what encryption costs is not mixed up with the machine's load
// changing between the two engines.
void measureEncrypted(const Options& o, const std::string& devsim, const std::string& scratch,
                      std::uint64_t bytes, Samples* engineSamples) {
    if (interrupted()) return;
    if (!o.runs("aes")) return;
    const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    const std::string dir = scratch + "/aes";
    std::filesystem::create_directories(dir + "/run");
    std::filesystem::create_directories(dir + "/dev");
    ::setenv("VSP_REGISTRY", (dir + "/registry.db").c_str(), 1);
    ::setenv("VSP_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    ::setenv("VSP_DEVDIR", (dir + "/dev").c_str(), 1);
    std::string error;
    auto echo = startPeer(devsim, {"--aes-key", key, "--service", "4001"}, dir, &error);
    auto sink =
        echo ? startPeer(devsim, {"--aes-key", key, "--no-echo", "--service", "4001"}, dir, &error)
             : std::nullopt;
    auto clearSink =
        sink ? startPeer(devsim, {"--no-echo", "--service", "4001"}, dir, &error) : std::nullopt;
    if (!echo || !sink || !clearSink) return note("engine, AES", "peer: " + error);
    RigConfig config;
    config.binDir = o.binDir;
    config.scratch = dir;
    config.ports = 3;  // port 0 to the echo peer, port 1 to the sink, port 2 in clear
    config.echo = &*echo;
    config.sink = &*sink;
    config.clearSink = &*clearSink;
    config.aesKey = key;
    config.name = "engine, AES";
    auto rig = startEngineRig(config, &error);
    if (!rig) return note(config.name, error);
    Samples samples, clearSamples;
    for (int round = 0; round < o.rounds && !rig->broken && !interrupted(); ++round) {
        std::fprintf(stderr, "vspbench: %s: sending in clear and encrypted, echo loop\n",
                     config.name);
        const bool clearFirst = round % 2 == 0;
        if (clearFirst) measureSend(*rig, bytes, &clearSamples, Target::ClearSink);
        measureSend(*rig, bytes, &samples);
        if (!clearFirst) measureSend(*rig, bytes, &clearSamples, Target::ClearSink);
        measureEcho(*rig, bytes, &samples);
    }
    for (const auto& [figure, value] : reduce(samples))
        engineSamples->fixed[figure + ".aes"] = value;
    for (const auto& [figure, value] : reduce(clearSamples))
        engineSamples->fixed[figure + ".aes.clear"] = value;
}

// The 1, 5 and 15 minute load averages: the benchmark shares its cores with whatever else runs.
std::string loadAverage() {
    std::istringstream in(readFile("/proc/loadavg"));
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string machineFacts(const std::string& loadAtStart) {
    utsname u{};
    ::uname(&u);
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::string cpu;
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);)
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    return std::string(date) + "; nproc " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) +
           "; kernel " + u.release + " " + u.machine + (cpu.empty() ? "" : "; " + cpu) +
           "; load average " + loadAtStart + " at the start, " + loadAverage() + " at the end";
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: vspbench [--bin DIR] [--mb N] [--trips N] [--rounds N] "
                     "[--ports 2..64] [--load-seconds S] [--load-ports 1..PORTS] "
                     "[--only FIGURE,...] [--socat PATH] [--results FILE]\n"
                     "figures: %s\n",
                     kFigureNames);
        return 2;
    }
    installInterruptHandler();
    const std::string loadAtStart = loadAverage();
    Scratch scratch;
    if (scratch.dir.empty()) {
        std::perror("vspbench: temporary directory");
        return 1;
    }
    // The engine finds everything through the environment: a private registry, runtime
    // directory and port directory, the pty driver, no trace.
    ::setenv("VSP_REGISTRY", (scratch.dir + "/registry.db").c_str(), 1);
    ::setenv("VSP_RUNTIME_DIR", (scratch.dir + "/run").c_str(), 1);
    ::setenv("VSP_DEVDIR", (scratch.dir + "/dev").c_str(), 1);
    for (const char* name : {"VSP_DRIVER", "VSP_TRACE", "VSP_PLATFORM", "VSP_IPX_HUB"})
        ::unsetenv(name);
    std::filesystem::create_directories(scratch.dir + "/run");
    std::filesystem::create_directories(scratch.dir + "/dev");

    const std::string devsim = o.binDir + "/devsim";
    std::vector<std::string> echoArgs;
    for (int i = 0; i < o.ports; ++i) {
        echoArgs.push_back("--service");
        echoArgs.push_back(std::to_string(4001 + i));
    }
    echoArgs.insert(echoArgs.end(), {"--raw-port", "0"});
    std::string error;
    auto echo = startPeer(devsim, echoArgs, scratch.dir, &error);
    if (!echo) {
        std::fprintf(stderr, "vspbench: echo peer: %s\n", error.c_str());
        return 1;
    }
    auto sink = startPeer(devsim, {"--no-echo", "--service", "4001", "--raw-port", "0"},
                          scratch.dir, &error);
    if (!sink) {
        std::fprintf(stderr, "vspbench: sink peer: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "vspbench: echo peer %s, sink %s\n", echo->ip.c_str(), sink->ip.c_str());

    RigConfig config;
    config.binDir = o.binDir;
    config.scratch = scratch.dir;
    config.ports = o.ports;
    config.echo = &*echo;
    config.sink = &*sink;
    // The encrypted figures start an engine of their own; the others share this pair.
    bool sideBySide = false;
    for (const char* figure : {"rtt", "send", "echo", "paced", "resident", "load"})
        sideBySide |= o.runs(figure);
    std::unique_ptr<Rig> engine, socat;
    if (sideBySide) {
        engine = startEngineRig(config, &error);
        if (!engine) note("engine", error);
        socat = ::access(o.socat.c_str(), X_OK) == 0 ? makeSocatRig(config, o.socat) : nullptr;
        if (!socat) note("socat", o.socat + " not found");
    }

    const auto bytes = static_cast<std::uint64_t>(o.mb * 1e6);
    Samples engineSamples, socatSamples;
    // The machine's load changes while the benchmark runs (other builds share these cores), so
    // the two sides take turns, the side that goes first alternating: the round trips in
    // kLatencySlices slices (pooled), the transfers in o.rounds rounds (throughput: the median
    // round; CPU: summed). The paced runs come after the unpaced ones: the engine's limit, once
    // set, stays for every port until the engine ends.
    const auto latency = [&](int slice) {
        const int trips = o.trips / kLatencySlices + (slice < o.trips % kLatencySlices ? 1 : 0);
        return [&, trips](Rig& r, Samples* s) { measureLatency(r, trips, s); };
    };
    using Steps = std::vector<std::pair<const char*, std::function<void(Rig&, Samples*)>>>;
    Steps rounds, once;
    if (o.runs("send"))
        rounds.push_back({"sending", [&](Rig& r, Samples* s) { measureSend(r, bytes, s); }});
    if (o.runs("echo"))
        rounds.push_back({"echo loop", [&](Rig& r, Samples* s) { measureEcho(r, bytes, s); }});
    // The paced runs and the load set a speed, which stays the engine's limit for every port.
    if (o.runs("paced"))
        once.push_back({"paced sending", [&](Rig& r, Samples* s) {
                            measurePaced(r, 115200, s);
                            measurePaced(r, 921600, s);
                        }});
    if (o.runs("resident") || o.runs("load"))
        once.push_back({"every port open", [&](Rig& r, Samples* s) { measureAllPorts(r, o, s); }});
    const auto run = [&](const char* what, const std::function<void(Rig&, Samples*)>& step,
                         bool engineFirst) {
        std::pair<Rig*, Samples*> sides[] = {{engine.get(), &engineSamples},
                                             {socat.get(), &socatSamples}};
        if (!engineFirst) std::swap(sides[0], sides[1]);
        for (auto [rig, samples] : sides) {
            if (!rig || rig->broken || interrupted()) continue;
            std::fprintf(stderr, "vspbench: %s: %s\n", rig->name(), what);
            step(*rig, samples);
        }
    };
    // The engine's idle size was read as it came up, before any port was used.
    for (int slice = 0; slice < kLatencySlices && o.runs("rtt"); ++slice)
        run("latency", latency(slice), slice % 2 == 0);
    for (int round = 0; round < o.rounds; ++round)
        for (const auto& [what, step] : rounds) run(what, step, round % 2 == 0);
    for (const auto& [what, step] : once) run(what, step, true);
    engine.reset();
    socat.reset();
    measureEncrypted(o, devsim, scratch.dir, bytes, &engineSamples);
    if (interrupted()) {
        std::fprintf(stderr, "vspbench: interrupted\n");
        return 130;
    }

    RunFacts facts;
    facts.mb = o.mb;
    facts.trips = o.trips;
    facts.slices = kLatencySlices;
    facts.rounds = o.rounds;
    facts.ports = o.ports;
    facts.loadPorts = o.loadPorts;
    facts.loadSeconds = o.loadSeconds;
    facts.loadBaud = kLoadBaud;
    facts.everyFigure = o.only.empty();
    facts.machine = machineFacts(loadAtStart);
    const std::string table = renderTable(reduce(engineSamples), reduce(socatSamples), facts);
    std::fputs(table.c_str(), stdout);
    if (!o.results.empty()) std::ofstream(o.results) << table;
    return 0;
}
