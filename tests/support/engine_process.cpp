#include "support/engine_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/registry_fixture.h"

namespace vsptest {

namespace {

const std::string kNoticePrefix = std::string(kNoticeCaption) + ": ";

// Most of a log a failed test shows: its end, where a failure usually is.
constexpr std::size_t kShownLogBytes = 32 * 1024;

// What a failed test leaves for whoever reads its output: an intermittent failure seen once in a
// CI run is found from these or not at all, as the temporary directory goes with the test.
void showLog(const std::string& what, const std::string& text) {
    const std::size_t from = text.size() > kShownLogBytes ? text.size() - kShownLogBytes : 0;
    std::fprintf(stderr, "---- %s%s ----\n%s\n---- end of %s ----\n", what.c_str(),
                 from ? " (its end)" : "", text.c_str() + from, what.c_str());
}

}  // namespace

EngineRun::EngineRun(std::vector<int> comNumbers, Backend backend)
    : harness(env.path("driver.sock")), comNumbers_(std::move(comNumbers)), backend_(backend) {
    env.set("VSP_DRIVER", backend_ == Backend::Pty ? std::string("pty") : harness.driverSetting());
    writePortList(comNumbers_);
}

EngineRun::~EngineRun() {
    if (engine_ && engine_->running()) {
        vspctl({"stop"});
        engine_->wait(std::chrono::seconds(5));
    }
    if (::testing::Test::HasFailure()) {
        if (engine_) showLog("engine standard error", engine_->err());
        for (const auto& devsim : devsims_) {
            showLog("devsim log " + devsim->logPath(), readFile(devsim->logPath()));
            showLog("devsim standard error " + devsim->ip(), devsim->process().err());
        }
    }
}

Devsim& EngineRun::startDevsim(std::vector<std::string> args, const std::string& name) {
    return startDevsimAt(uniqueLoopbackAddress(), std::move(args), name);
}

Devsim& EngineRun::startDevsimAt(const std::string& ip, std::vector<std::string> args,
                                 const std::string& name) {
    devsims_.push_back(std::make_unique<Devsim>(ip, env.path(name + ".log"), std::move(args)));
    Devsim& devsim = *devsims_.back();
    EXPECT_TRUE(devsim.ready()) << devsim.process().err();
    return devsim;
}

void EngineRun::service(int port, int slot, const std::string& text) {
    writeSetting(comName(port) + ".Service" + std::to_string(slot), text);
}

void EngineRun::option(int port, const std::string& name, unsigned long value) {
    writeSetting(comName(port) + "." + name, static_cast<DWORD>(value));
}

bool EngineRun::startEngine() {
    engine_ = std::make_unique<ChildProcess>(std::vector<std::string>{binPath("vsprelay")});
    if (backend_ == Backend::Pty) {
        const bool linked = waitUntil(
            [&] {
                for (std::size_t i = 0; i < comNumbers_.size(); ++i)
                    if (::access(portPath(static_cast<int>(i)).c_str(), F_OK) != 0) return false;
                return true;
            },
            std::chrono::seconds(10));
        if (!linked) return false;
    } else if (!harness.waitConnected()) {
        return false;
    }
    // The window is there once vspctl finds it.
    return waitUntil(
        [&] {
            int code = -1;
            vspctl({"status"}, &code);
            return code == 0;
        },
        std::chrono::seconds(10));
}

std::optional<int> EngineRun::stopEngine(std::chrono::milliseconds timeout) {
    vspctl({"stop"});
    return engine_->wait(timeout);
}

std::vector<std::string> EngineRun::notices() const {
    std::vector<std::string> texts;
    if (!engine_) return texts;
    std::istringstream in(engine_->err());
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, kNoticePrefix.size(), kNoticePrefix) == 0)
            texts.push_back(line.substr(kNoticePrefix.size()));
    }
    return texts;
}

std::size_t EngineRun::countNotice(const std::string& text) const {
    std::size_t n = 0;
    for (const std::string& shown : notices()) n += shown == text;
    return n;
}

bool EngineRun::waitNotice(const std::string& text, std::chrono::milliseconds timeout,
                           std::size_t occurrence) const {
    return waitUntil([&] { return countNotice(text) >= occurrence; }, timeout);
}

std::string EngineRun::vspctl(const std::vector<std::string>& args, int* exitCode) const {
    std::vector<std::string> argv{binPath("vspctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out, err;
    const auto code = runProgram(argv, &out, &err);
    if (exitCode) *exitCode = code.value_or(-1);
    return out + err;
}

std::string EngineRun::portState(int port) const {
    std::istringstream in(vspctl({"status"}));
    std::string line;
    const std::string prefix = std::to_string(port) + " " + comName(port) + " ";
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
    }
    return "";
}

std::string patternBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i + (i >> 8) * 7 + seed * 31) & 0xFF);
    return bytes;
}

namespace {

// Ports a test's engine listens on come from below the system's ephemeral range: a port taken
// there with bind(0) and released is the kind the kernel hands the next outgoing connection of
// any process, and tests running beside this one make hundreds of those, so the engine's own bind
// of it a moment later could fail. Below the range nothing takes a port unasked.
constexpr unsigned kListenPortFirst = 20000;

unsigned ephemeralRangeStart() {
    unsigned first = 0, last = 0;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (!(range >> first >> last)) return 32768;  // Linux's default
    return first;
}

// Free for the engine's bind (any address, as a listening port binds): nothing bound to it and no
// connection of it still closing.
bool portFree(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

unsigned short ephemeralPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace

unsigned short freeLoopbackPort() {
    static std::atomic<unsigned> counter{0};
    const unsigned end = std::min(ephemeralRangeStart(), 65536u);
    if (end <= kListenPortFirst + 1000) return ephemeralPort();  // a machine with an odd range
    const unsigned span = end - kListenPortFirst;
    // Test processes running at once have nearby process ids: a stride per process keeps their
    // picks apart, and the bind check skips what another one holds all the same.
    const unsigned base = static_cast<unsigned>(getpid()) * 16;
    for (unsigned tries = 0; tries < 64; ++tries) {
        const auto port = static_cast<unsigned short>(kListenPortFirst + (base + counter++) % span);
        if (portFree(port)) return port;
    }
    return ephemeralPort();
}

}  // namespace vsptest
