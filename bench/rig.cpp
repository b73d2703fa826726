#include "bench/rig.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "bench/tcpdiag.h"

namespace bench {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kDriverKey[] = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Hvxredsc";
constexpr char kSettingsKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvane\\Zaruvi Dirizodovu\\3.0";
// devsim serves a service's data connection on the service port plus this.
constexpr unsigned kDataPortOffset = 11000;
constexpr int kFirstCom = 5;

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

std::string tail(const std::string& text, std::size_t n = 400) {
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// The sink's connections on `port` before a session opens, to tell the session's own from
// those that are still going away.
using Connections = std::map<std::uint16_t, std::uint64_t>;

// Waits until the sink has a connection on `port` that was not in `before`, and returns a
// counter of what that one connection received since then.
std::function<std::uint64_t()> sinkCounter(const Peer& sink, std::uint16_t port,
                                           const Connections& before, std::string* error) {
    std::optional<std::pair<std::uint16_t, std::uint64_t>> found;
    waitFor(
        [&] {
            for (const auto& [remote, bytes] : tcpBytesReceived(sink.ip, port))
                if (!before.count(remote)) found = {remote, bytes};
            return found.has_value();
        },
        seconds(10));
    if (!found) {
        *error = "no new connection reached the sink at " + sink.ip + ":" + std::to_string(port);
        return nullptr;
    }
    const auto [remote, start] = *found;
    const std::string ip = sink.ip;
    return [ip, port, remote, start] {
        const auto now = tcpBytesReceived(ip, port);
        const auto it = now.find(remote);
        return it != now.end() && it->second >= start ? it->second - start : 0;
    };
}

// A one-byte round trip on every port: each one really carries data.
bool checkAll(const std::vector<int>& fds, std::string* error) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
        std::vector<double> us;
        const Outcome o = roundTrips(fds[i], 1, 0, 1, &us, seconds(5));
        if (!o.ok) {
            *error = "port " + std::to_string(i) + ": " + o.error;
            return false;
        }
    }
    return true;
}

class EngineRig final : public Rig {
  public:
    explicit EngineRig(const RigConfig& config)
        : config_(config), devDir_(std::getenv("VSP_DEVDIR") ? std::getenv("VSP_DEVDIR") : "") {}
    ~EngineRig() override {
        if (!engine_) return;
        runProgram({vspctl(), "stop"}, config_.scratch, nullptr, seconds(5));
        if (!engine_->wait(seconds(5))) engine_->stop(milliseconds(500));
    }

    bool start(std::string* error);
    const char* name() const override { return config_.name; }
    std::unique_ptr<Session> openEcho(std::string* error) override { return open(0, error); }
    std::unique_ptr<Session> openSink(std::string* error) override {
        return openSinkPort(1, *config_.sink, error);
    }
    std::unique_ptr<Session> openClearSink(std::string* error) override;
    void close(std::unique_ptr<Session> session) override;
    std::optional<long long> residentIdle(std::string* error) override;
    std::vector<std::unique_ptr<Session>> openAll(int count, std::string* error) override;

  private:
    // Port 2 goes in clear to the clear sink, when there is one.
    bool clearPort(int index) const { return config_.clearSink && index == 2; }
    std::unique_ptr<Session> openSinkPort(int index, const Peer& sink, std::string* error);
    std::string vspctl() const { return config_.binDir + "/vspctl"; }
    std::string link(int index) const {
        return devDir_ + "/COM" + std::to_string(kFirstCom + index);
    }
    std::string serviceText(const Peer& peer, int service) const {
        return "IP:" + peer.ip + ":" + std::to_string(service) + ":";
    }
    // Port 0 goes to the echo peer, port 1 to the sink, the rest to services of their own on
    // the echo peer (used when every port is connected at once); port 2 to the clear sink
    // instead when there is one.
    std::string portService(int index) const {
        if (index == 1) return serviceText(*config_.sink, config_.firstService);
        if (clearPort(index)) return serviceText(*config_.clearSink, config_.firstService);
        return serviceText(*config_.echo, config_.firstService + index);
    }
    // The state word of every port as vspctl prints it ("Idle", "Connected", ...).
    std::vector<std::string> states() const;
    bool waitConnected(int index, bool connected, std::chrono::milliseconds timeout) const;
    // How many ports are in each state: "60 Connected, 4 Idle".
    std::string stateCounts() const;
    // Waits until each of the first `count` ports is, or (connected false) is not, "Connected".
    bool waitAll(bool connected, int count, std::chrono::milliseconds timeout) const;
    std::unique_ptr<Session> open(int index, std::string* error);
    std::string engineFailure() const {
        return engine_->running() ? "" : " (engine ended: " + tail(engine_->err()) + ")";
    }

    RigConfig config_;
    std::string devDir_;
    std::unique_ptr<Child> engine_;
    std::optional<long long> idle_;
};

bool EngineRig::start(std::string* error) {
    for (const char* tool : {"vsprelay", "vspreg", "vspctl"}) {
        if (!exists(config_.binDir + "/" + tool)) {
            *error = config_.binDir + "/" + tool + " not built";
            return false;
        }
    }
    std::ostringstream reg;
    reg << "Windows Registry Editor Version 5.00\n\n[" << kDriverKey << "]\n";
    char dword[16];
    std::snprintf(dword, sizeof dword, "%08x", static_cast<unsigned>(config_.ports));
    reg << "\"NumPorts\"=dword:" << dword << "\n";
    for (int i = 0; i < config_.ports; ++i) {
        std::snprintf(dword, sizeof dword, "%08x", static_cast<unsigned>(kFirstCom + i));
        reg << "\"Port" << i << "\"=dword:" << dword << "\n";
    }
    reg << "\n[" << kSettingsKey << "]\n";
    for (int i = 0; i < config_.ports; ++i) {
        reg << "\"COM" << kFirstCom + i << ".Service0\"=\"" << portService(i) << "\"\n";
        if (config_.aesKey.empty() || clearPort(i)) continue;
        std::snprintf(dword, sizeof dword, "%08x",
                      static_cast<unsigned>(config_.aesKey.size() * 4));
        reg << "\"COM" << kFirstCom + i << ".AES\"=dword:00000001\n";
        reg << "\"COM" << kFirstCom + i << ".AESKeyLength\"=dword:" << dword << "\n";
        reg << "\"COM" << kFirstCom + i << ".AESKey\"=\"" << config_.aesKey << "\"\n";
    }
    const std::string regPath = config_.scratch + "/ports.reg";
    std::ofstream(regPath) << reg.str();
    std::string out;
    if (runProgram({config_.binDir + "/vspreg", "import", regPath}, config_.scratch, &out) != 0) {
        *error = "vspreg import failed: " + tail(out);
        return false;
    }

    engine_ =
        std::make_unique<Child>(std::vector<std::string>{config_.binDir + "/vsprelay"},
                                config_.scratch + "/engine.out", config_.scratch + "/engine.err");
    const bool up = waitFor(
        [&] {
            if (!engine_->running()) return false;
            for (int i = 0; i < config_.ports; ++i)
                if (!exists(link(i))) return false;
            return states().size() == static_cast<std::size_t>(config_.ports);
        },
        seconds(20), milliseconds(50));
    if (!up) {
        *error = "the engine did not come up with its ports" + engineFailure();
        return false;
    }
    // Measured before any application opened a port: every port configured, none used.
    sleepUnlessInterrupted(seconds(1));
    idle_ = residentBytes(engine_->pid());
    return true;
}

std::vector<std::string> EngineRig::states() const {
    std::string out;
    if (runProgram({vspctl(), "status"}, config_.scratch, &out, seconds(5)) != 0) return {};
    std::vector<std::string> result;
    std::istringstream in(out);
    std::string index, com, state;
    while (in >> index >> com >> state) {
        result.push_back(state);
        in.ignore(1 << 20, '\n');
    }
    return result;
}

bool EngineRig::waitConnected(int index, bool connected, std::chrono::milliseconds timeout) const {
    return waitFor(
        [&] {
            const auto s = states();
            return static_cast<int>(s.size()) > index && (s[index] == "Connected") == connected;
        },
        timeout, milliseconds(20));
}

std::unique_ptr<Session> EngineRig::open(int index, std::string* error) {
    auto session = std::make_unique<Session>();
    session->pid = engine_->pid();
    session->index = index;
    session->port = std::make_unique<SerialPort>(link(index));
    if (!session->port->ok()) {
        *error = session->port->error();
        return nullptr;
    }
    if (!waitConnected(index, true, seconds(20))) {
        *error = "COM" + std::to_string(kFirstCom + index) + " did not connect" + engineFailure();
        return nullptr;
    }
    return session;
}

std::unique_ptr<Session> EngineRig::openSinkPort(int index, const Peer& sink, std::string* error) {
    const auto port = static_cast<std::uint16_t>(config_.firstService + kDataPortOffset);
    const Connections before = tcpBytesReceived(sink.ip, port);
    auto session = open(index, error);
    if (!session) return nullptr;
    session->delivered = sinkCounter(sink, port, before, error);
    if (!session->delivered) return nullptr;
    return session;
}

std::unique_ptr<Session> EngineRig::openClearSink(std::string* error) {
    if (!config_.clearSink || config_.ports < 3) return Rig::openClearSink(error);
    return openSinkPort(2, *config_.clearSink, error);
}

void EngineRig::close(std::unique_ptr<Session> session) {
    if (!session) return;
    const int index = session->index;
    session.reset();
    // The next session must find the port idle, so that it gets a connection of its own.
    waitConnected(index, false, seconds(10));
}

std::optional<long long> EngineRig::residentIdle(std::string* error) {
    if (!idle_) *error = "no resident size read";
    return idle_;
}

std::string EngineRig::stateCounts() const {
    std::map<std::string, int> counts;
    for (const auto& state : states()) ++counts[state];
    std::string text;
    for (const auto& [state, n] : counts)
        text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + state;
    return text;
}

bool EngineRig::waitAll(bool connected, int count, std::chrono::milliseconds timeout) const {
    return waitFor(
        [&] {
            const auto s = states();
            if (static_cast<int>(s.size()) < count) return false;
            for (int i = 0; i < count; ++i)
                if ((s[static_cast<std::size_t>(i)] == "Connected") != connected) return false;
            return true;
        },
        timeout, milliseconds(100));
}

std::vector<std::unique_ptr<Session>> EngineRig::openAll(int count, std::string* error) {
    // The sink's port goes to the echo peer too, so every port can be checked with a round trip
    // (the engine reads the services again before each connection).
    std::string out;
    if (runProgram({config_.binDir + "/vspreg", "add", kSettingsKey, "/v",
                    "COM" + std::to_string(kFirstCom + 1) + ".Service0", "/d",
                    serviceText(*config_.echo, config_.firstService + 1), "/f"},
                   config_.scratch, &out) != 0) {
        *error = "vspreg add failed: " + tail(out);
        return {};
    }
    // Ports an earlier figure had open must be idle first, so that every open below gets a
    // connection of its own: an open that comes while the engine is still closing the port
    // waits for the close, at most 5 s, and then fails. The engine closes one port with a
    // control connection at a time, taking a second for each.
    waitAll(false, count, seconds(5 + config_.ports * 2));
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < count; ++i) {
        auto session = std::make_unique<Session>();
        session->pid = engine_->pid();
        session->index = i;
        session->port = std::make_unique<SerialPort>(link(i));
        if (!session->port->ok()) {
            *error = session->port->error();
            return {};
        }
        sessions.push_back(std::move(session));
    }
    if (!waitAll(true, count, seconds(60))) {
        *error = "not every port connected (" + stateCounts() + ")" + engineFailure();
        return {};
    }
    if (!checkAll(portFds(sessions), error)) return {};
    return sessions;
}

class SocatRig final : public Rig {
  public:
    SocatRig(const RigConfig& config, std::string socat)
        : config_(config), socat_(std::move(socat)), dir_(config.scratch + "/socat") {
        std::filesystem::create_directories(dir_);
    }
    const char* name() const override { return "socat"; }
    std::unique_ptr<Session> openEcho(std::string* error) override {
        return open(*config_.echo, error);
    }
    std::unique_ptr<Session> openSink(std::string* error) override;
    void close(std::unique_ptr<Session> session) override { session.reset(); }
    std::optional<long long> residentIdle(std::string* error) override;
    std::vector<std::unique_ptr<Session>> openAll(int count, std::string* error) override;

  private:
    // Starts one socat for a new link and waits for the link; nullptr with *error.
    std::unique_ptr<Child> spawn(const Peer& peer, std::string* link, std::string* error);
    std::unique_ptr<Session> open(const Peer& peer, std::string* error);
    std::optional<long long> sum(std::string* error) const;

    RigConfig config_;
    std::string socat_;
    std::string dir_;
    std::atomic<unsigned> serial_{0};
    // The socats of the idle figure, each with its link, handed to the next openAll.
    std::vector<std::unique_ptr<Child>> many_;
    std::vector<std::string> manyLinks_;
};

std::unique_ptr<Child> SocatRig::spawn(const Peer& peer, std::string* link, std::string* error) {
    const unsigned n = serial_++;
    *link = dir_ + "/COM" + std::to_string(n);
    auto child = std::make_unique<Child>(
        std::vector<std::string>{socat_, "PTY,raw,echo=0,link=" + *link,
                                 "TCP:" + peer.ip + ":" + std::to_string(peer.rawPort)},
        dir_ + "/socat" + std::to_string(n) + ".out", dir_ + "/socat" + std::to_string(n) + ".err");
    if (!waitFor([&] { return exists(*link) || !child->running(); }, seconds(10)) ||
        !child->running()) {
        *error = "socat did not make its pty: " + tail(child->err());
        return nullptr;
    }
    return child;
}

std::unique_ptr<Session> SocatRig::open(const Peer& peer, std::string* error) {
    auto session = std::make_unique<Session>();
    std::string link;
    session->socat = spawn(peer, &link, error);
    if (!session->socat) return nullptr;
    session->pid = session->socat->pid();
    session->port = std::make_unique<SerialPort>(link);
    if (!session->port->ok()) {
        *error = session->port->error();
        return nullptr;
    }
    return session;
}

std::unique_ptr<Session> SocatRig::openSink(std::string* error) {
    const Connections before = tcpBytesReceived(config_.sink->ip, config_.sink->rawPort);
    auto session = open(*config_.sink, error);
    if (!session) return nullptr;
    session->delivered = sinkCounter(*config_.sink, config_.sink->rawPort, before, error);
    if (!session->delivered) return nullptr;
    return session;
}

std::optional<long long> SocatRig::sum(std::string* error) const {
    long long total = 0;
    for (const auto& child : many_) {
        const auto rss = residentBytes(child->pid());
        if (!rss) {
            *error = "a socat ended: " + tail(child->err());
            return std::nullopt;
        }
        total += *rss;
    }
    return total;
}

std::optional<long long> SocatRig::residentIdle(std::string* error) {
    // socat has no idle state of its own: it connects as it starts. Idle here is every socat
    // running and connected, with no application on its pty.
    for (int i = 0; i < config_.ports; ++i) {
        std::string link;
        auto child = spawn(*config_.echo, &link, error);
        if (!child) return std::nullopt;
        many_.push_back(std::move(child));
        manyLinks_.push_back(link);
    }
    sleepUnlessInterrupted(milliseconds(500));
    return sum(error);
}

std::vector<std::unique_ptr<Session>> SocatRig::openAll(int count, std::string* error) {
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<Session> session;
        if (many_.empty()) {
            session = open(*config_.echo, error);
            if (!session) return {};
        } else {
            // The idle figure's socats are running and connected already.
            session = std::make_unique<Session>();
            session->socat = std::move(many_.front());
            many_.erase(many_.begin());
            session->pid = session->socat->pid();
            session->port = std::make_unique<SerialPort>(manyLinks_.front());
            manyLinks_.erase(manyLinks_.begin());
            if (!session->port->ok()) {
                *error = session->port->error();
                return {};
            }
        }
        sessions.push_back(std::move(session));
    }
    if (!checkAll(portFds(sessions), error)) return {};
    return sessions;
}

}  // namespace

std::vector<int> portFds(const std::vector<std::unique_ptr<Session>>& sessions) {
    std::vector<int> fds;
    for (const auto& session : sessions) fds.push_back(session->port->fd());
    return fds;
}

std::set<int> carriers(const std::vector<std::unique_ptr<Session>>& sessions) {
    std::set<int> pids;
    for (const auto& session : sessions) pids.insert(session->pid);
    return pids;
}

std::optional<long long> residentOf(const std::vector<std::unique_ptr<Session>>& sessions) {
    long long total = 0;
    for (const int pid : carriers(sessions)) {
        const auto rss = residentBytes(pid);
        if (!rss) return std::nullopt;
        total += *rss;
    }
    return total;
}

std::optional<Peer> startPeer(const std::string& devsim, const std::vector<std::string>& args,
                              const std::string& scratch, std::string* error) {
    static unsigned attempt = 0;
    for (int tries = 0; tries < 5; ++tries) {
        // Spread over 127/8 by process id, away from 127.0.0.1, so parallel runs (and tests of
        // other worktrees) seldom meet on the fixed control port 11000.
        const unsigned v = static_cast<unsigned>(::getpid()) * 8 + attempt++;
        Peer peer;
        peer.ip = "127." + std::to_string(1 + (v >> 16) % 254) + "." +
                  std::to_string((v >> 8) & 0xFF) + "." + std::to_string(1 + (v & 0xFF) % 254);
        std::vector<std::string> argv = {devsim, "--bind", peer.ip};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string base = scratch + "/devsim-" + peer.ip;
        peer.process = std::make_unique<Child>(argv, base + ".out", base + ".err");
        std::string ready;
        waitFor(
            [&] {
                const std::string out = peer.process->out();
                if (out.find('\n') != std::string::npos) ready = out.substr(0, out.find('\n'));
                return !ready.empty() || !peer.process->running();
            },
            seconds(10));
        const auto raw = ready.find(" raw=");
        if (ready.rfind("ready ", 0) == 0 && raw != std::string::npos) {
            peer.rawPort =
                static_cast<std::uint16_t>(std::strtoul(ready.c_str() + raw + 5, nullptr, 10));
            return peer;
        }
        *error = "devsim on " + peer.ip + " did not start: " + tail(peer.process->err());
        if (interrupted()) break;
    }
    return std::nullopt;
}

std::unique_ptr<Rig> startEngineRig(const RigConfig& config, std::string* error) {
    auto rig = std::make_unique<EngineRig>(config);
    if (!rig->start(error)) return nullptr;
    return rig;
}

std::unique_ptr<Rig> makeSocatRig(const RigConfig& config, const std::string& socatPath) {
    return std::make_unique<SocatRig>(config, socatPath);
}

}  // namespace bench
