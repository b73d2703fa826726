// The two set-ups under test, each reached by the benchmark as an application reaches a serial
// port: the engine (vsprelay with a private registry, pseudo-terminal ports, the default
// control-connection mode) and socat (PTY,raw,echo=0 <-> TCP). Both talk to the same devsims:
// an echo peer and a sink that only counts (no echo), each on a loopback address of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench/proc.h"
#include "bench/ptyio.h"

namespace bench {

// A devsim on its own loopback address.
struct Peer {
    std::string ip;
    std::uint16_t rawPort = 0;  // devsim's raw port (socat's peer)
    std::unique_ptr<Child> process;
};

// Starts devsim with `args` on a fresh 127.x.y.z address (retrying a few when one is taken);
// nullopt with *error on failure.
std::optional<Peer> startPeer(const std::string& devsim, const std::vector<std::string>& args,
                              const std::string& scratch, std::string* error);

// One application's open port.
struct Session {
    std::unique_ptr<Child> socat;  // socat's own process for this port, if any
    std::unique_ptr<SerialPort> port;
    int pid = -1;   // the process that carries this port's data (CPU is read from it)
    int index = 0;  // the engine's port index (its close waits for that port to be idle)
    // Bytes the sink has received on this port's connection since the session opened (only for
    // sessions to the sink).
    std::function<std::uint64_t()> delivered;
};

// The pseudo-terminals of open sessions, in order.
std::vector<int> portFds(const std::vector<std::unique_ptr<Session>>& sessions);
// The processes that carry the sessions' data (the engine, or each port's socat), once each.
std::set<int> carriers(const std::vector<std::unique_ptr<Session>>& sessions);
// Their resident memory together (shared libraries counted in each); nullopt when one is gone.
std::optional<long long> residentOf(const std::vector<std::unique_ptr<Session>>& sessions);

class Rig {
  public:
    virtual ~Rig() = default;
    virtual const char* name() const = 0;
    // Set once a session could not be opened: the rest of the run skips this side.
    bool broken = false;
    // A connected port to the echo peer, or to the sink; nullptr with *error.
    virtual std::unique_ptr<Session> openEcho(std::string* error) = 0;
    virtual std::unique_ptr<Session> openSink(std::string* error) = 0;
    // A connected port to the clear sink (RigConfig::clearSink); nullptr with *error where the
    // rig has none.
    virtual std::unique_ptr<Session> openClearSink(std::string* error) {
        *error = "no port in clear to a sink";
        return nullptr;
    }
    // Closes a session and waits until the port is free for the next one.
    virtual void close(std::unique_ptr<Session> session) = 0;
    // Resident memory with every port set up but none opened by an application (with every
    // port open: residentOf the sessions of openAll).
    virtual std::optional<long long> residentIdle(std::string* error) = 0;
    // The first `count` ports opened by an application at once and connected to the echo peer,
    // each checked with a one-byte round trip; empty with *error. The ports stay connected
    // while the sessions live.
    virtual std::vector<std::unique_ptr<Session>> openAll(int count, std::string* error) = 0;
};

struct RigConfig {
    std::string binDir;   // vsprelay, vspreg, vspctl
    std::string scratch;  // temporary directory of the run
    int ports = 64;
    const Peer* echo = nullptr;
    const Peer* sink = nullptr;
    std::uint16_t firstService = 4001;  // services firstService.. on the echo peer, one per port
    // Hexadecimal key of every port (the AES option); empty: the ports carry data in clear.
    std::string aesKey;
    // With aesKey: port 2 carries data in clear to this sink (needs ports >= 3), so that clear
    // and encrypted sending can take turns in the same engine.
    const Peer* clearSink = nullptr;
    const char* name = "engine";
};

// nullptr with *error when the engine cannot be started.
std::unique_ptr<Rig> startEngineRig(const RigConfig& config, std::string* error);
std::unique_ptr<Rig> makeSocatRig(const RigConfig& config, const std::string& socatPath);

}  // namespace bench
