// The soak: eight virtual ports, each with a device server of its own that refuses, resets,
// closes and stalls at random (seeded) between spells of normal service, while on every port an
// application opens, writes numbered records, reads their echoes and closes, back to back, for
// VSP_SOAK_SECONDS (`make stress` runs it for minutes). Afterwards every record must have gone
// once, whole and in order to a connection of the use that wrote it, every open must have got
// its connection while its server served, and the engine's descriptors, threads and resident
// memory must come back to where they were. VSP_SOAK_SEED repeats a run; the seed is printed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <thread>

#include "support/engine_process.h"
#include "support/process_counts.h"
#include "support/registry_fixture.h"
#include "support/soak_check.h"
#include "support/soak_server.h"

namespace {

using namespace std::chrono_literals;
using namespace vsptest::soak;

constexpr int kPorts = 8;         // 0-3 raw, 4-7 in-band; odd ones reconnect automatically
constexpr auto kFirstEcho = 10s;  // an application's wait for its first record to come back
constexpr auto kLaterEcho = 4s;
// A use during whose hold the server served steadily, from a moment before its open (the end
// of an earlier misdeed still being handled) to a moment after its close (a held close
// delivering), must get every record through.
constexpr auto kSteadyBefore = 1s;
constexpr auto kSteadyAfter = 3s;
constexpr long kRssGrowthKb = 16 * 1024;  // what the engine may keep after the run
constexpr long kRssPeakKb = 64 * 1024;    // and hold during it
constexpr std::size_t kShownPerPort = 5;

int soakSeconds() {
    const char* text = std::getenv("VSP_SOAK_SECONDS");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 40;
}

unsigned soakSeed() {
    if (const char* text = std::getenv("VSP_SOAK_SEED"))
        return static_cast<unsigned>(std::atol(text));
    return std::random_device{}();
}

bool isInband(int port) {
    return port >= kPorts / 2;
}

// What one port's application did.
struct AppLog {
    std::vector<UseLog> uses;
    unsigned staleEchoes = 0;  // records read back that another use of the port wrote
    std::vector<std::string> problems;
};

bool writeAll(int fd, const std::string& bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return true;
}

// Reads echoes until every record written so far came back or the deadline passes.
bool awaitEchoes(int fd, UseLog& use, std::string& rx, AppLog& log, Clock::time_point deadline) {
    while (use.acked < use.written) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) continue;
        rx.append(buffer, static_cast<std::size_t>(n));
        for (;;) {
            const std::size_t open = rx.find('[');
            const std::size_t close = open == std::string::npos ? open : rx.find(']', open);
            if (close == std::string::npos) break;
            const std::string echo = rx.substr(open, close + 1 - open);
            rx.erase(0, close + 1);
            const std::string expected = record(use.id, use.acked + 1);
            if (echo == expected)
                ++use.acked;
            else if (echo.compare(0, use.id.size() + 2, "[" + use.id + ":") != 0)
                ++log.staleEchoes;
        }
    }
    return true;
}

// One use: open, a few bursts of records each followed by the wait for their echoes (unless
// the application leaves at once, with its data still on the way), close.
void useOnce(const std::string& path, int port, int n, std::mt19937& random, bool leaveEarly,
             AppLog& log) {
    UseLog use;
    use.id = useId(port, n);
    use.opened = Clock::now();
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        log.problems.push_back("port " + std::to_string(port) + " use " + use.id +
                               ": the open failed: " + std::strerror(errno));
        use.closed = Clock::now();
        log.uses.push_back(use);
        return;
    }
    std::string rx;
    const int bursts = std::uniform_int_distribution<int>(1, 4)(random);
    for (int b = 0; b < bursts; ++b) {
        const int count = std::uniform_int_distribution<int>(1, 5)(random);
        bool wrote = true;
        for (int i = 0; i < count && wrote; ++i) {
            ++use.written;
            wrote = writeAll(fd, record(use.id, use.written), Clock::now() + 3s);
        }
        if (!wrote || leaveEarly) break;
        if (!awaitEchoes(fd, use, rx, log, Clock::now() + (b == 0 ? kFirstEcho : kLaterEcho)))
            break;
    }
    ::close(fd);
    use.closed = Clock::now();
    log.uses.push_back(use);
}

void runApp(const std::string& path, int port, unsigned seed, Clock::time_point end, AppLog& log) {
    std::mt19937 random(seed);
    for (int n = static_cast<int>(log.uses.size()) + 1; Clock::now() < end; ++n) {
        useOnce(path, port, n, random, std::uniform_int_distribution<int>(0, 5)(random) == 0, log);
        // A third of the uses reopen at once, as programs do after a failed request.
        if (std::uniform_int_distribution<int>(0, 2)(random) != 0)
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random)));
    }
}

std::vector<int> comNumbers() {
    std::vector<int> numbers;
    for (int i = 0; i < kPorts; ++i) numbers.push_back(20 + i);
    return numbers;
}

TEST(PortSoak, EveryRecordOnceInOrderOnItsOwnConnectionWhileServersMisbehave) {
    const unsigned seed = soakSeed();
    const int seconds = soakSeconds();
    std::cout << "soak: seed " << seed << " (VSP_SOAK_SEED), " << seconds << " s\n";
    RecordProperty("seed", std::to_string(seed));

    vsptest::EngineRun run(comNumbers(), vsptest::EngineRun::Backend::Pty);
    std::vector<std::unique_ptr<SoakServer>> servers;
    for (int port = 0; port < kPorts; ++port) {
        servers.push_back(std::make_unique<SoakServer>(vsptest::uniqueLoopbackAddress(),
                                                       isInband(port), seed + 7919u * port));
        const SoakServer& server = *servers.back();
        ASSERT_TRUE(server.ready()) << "port " << port;
        run.service(port, 0,
                    "IP:" + server.ip() + ":" + std::to_string(server.servicePort()) + ":");
        run.option(port, isInband(port) ? "ForceV2" : "Raw", 1);
        run.option(port, "CnTmo", 3);
        if (port % 2) {
            run.option(port, "AutoReconErr", 1);
            run.option(port, "AutoReconPeer", 1);
        }
    }
    vsptest::writeSetting("Silent", DWORD{1});
    ASSERT_TRUE(run.startEngine()) << run.engine().err();
    const int pid = run.engine().pid();

    // One use of a raw and of an in-band port first, while the servers behave: Windows Sockets
    // starts with the first connection and stays. The counts to come back to are taken after.
    std::vector<AppLog> apps(kPorts);
    for (int port : {0, kPorts / 2}) {
        std::mt19937 once(seed);
        useOnce(run.portPath(port), port, 1, once, false, apps[port]);
        ASSERT_EQ(apps[port].uses.back().acked, apps[port].uses.back().written)
            << "port " << port << " does not work even with a steady server\n"
            << run.engine().err();
    }
    const auto base = vsptest::steadyCounts(
        pid, [&] { return run.portState(0) == "Idle" && run.portState(kPorts / 2) == "Idle"; });
    ASSERT_TRUE(base);

    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(seconds);
    for (auto& server : servers) server->startMisbehaving();
    std::vector<std::thread> threads;
    for (int port = 0; port < kPorts; ++port)
        threads.emplace_back(
            [&, port] { runApp(run.portPath(port), port, seed * 31u + port, end, apps[port]); });
    long peakKb = base->rssKb;
    vsptest::waitUntil(
        [&] {
            peakKb = std::max(peakKb, vsptest::processCounts(pid).rssKb);
            return Clock::now() >= end;
        },
        std::chrono::seconds(seconds + 5));
    for (std::thread& t : threads) t.join();
    for (auto& server : servers) server->behave();

    // Every port idle again, nothing left behind, and every server has seen its connections end.
    const bool settled = vsptest::waitUntil(
        [&] {
            const vsptest::ProcessCounts now = vsptest::processCounts(pid);
            peakKb = std::max(peakKb, now.rssKb);
            return now.fds == base->fds && now.threads == base->threads;
        },
        45s);
    const vsptest::ProcessCounts after = vsptest::processCounts(pid);
    EXPECT_TRUE(settled) << "descriptors " << after.fds << " (" << base->fds
                         << " at start), threads " << after.threads << " (" << base->threads
                         << "); seed " << seed;
    EXPECT_TRUE(vsptest::waitUntil(
        [&] {
            return std::all_of(servers.begin(), servers.end(),
                               [](const auto& s) { return s->idle(); });
        },
        10s))
        << "a server still holds a connection the engine did not end";
    EXPECT_LE(peakKb, base->rssKb + kRssPeakKb)
        << "resident memory peaked at " << peakKb << " KB from " << base->rssKb << " KB; seed "
        << seed;
    EXPECT_LE(after.rssKb, base->rssKb + kRssGrowthKb)
        << "resident memory grew from " << base->rssKb << " KB to " << after.rssKb << " KB (peak "
        << peakKb << " KB); seed " << seed;

    std::size_t problems = 0;
    for (int port = 0; port < kPorts; ++port) {
        PortLogs logs{port, apps[port].uses, servers[port]->connections(),
                      servers[port]->unsteady()};
        std::vector<std::string> found = checkPort(logs, start, kSteadyBefore, kSteadyAfter);
        found.insert(found.end(), apps[port].problems.begin(), apps[port].problems.end());
        for (std::size_t i = 0; i < found.size() && i < kShownPerPort; ++i)
            ADD_FAILURE() << found[i];
        problems += found.size();
        int acked = 0;
        for (const UseLog& use : logs.uses) acked += use.acked;
        std::cout << "soak: port " << port << (isInband(port) ? " in-band" : " raw")
                  << (port % 2 ? ", reconnecting" : "") << ": " << logs.uses.size() << " uses, "
                  << acked << " records echoed, " << logs.conns.size() << " connections; server "
                  << servers[port]->misdeeds() << "; " << apps[port].staleEchoes
                  << " echoes read by a later use\n";
    }
    EXPECT_EQ(problems, 0u) << "problems (at most " << kShownPerPort
                            << " per port shown above); seed " << seed;

    EXPECT_EQ(run.stopEngine(10s), std::optional<int>(0));
}

}  // namespace
