/*
 * Runs the simulated device's network side as a single-threaded poll loop. start opens TCP
 * listeners for control, data and raw ports and, when IPX services are configured, a SAP datagram
 * link and one SPX listener per service. Each turn of run starts due call-ins, applies timed
 * closes, binds data connections to a control connection, polls every socket and dispatches
 * readiness. All output goes through a per-connection buffer drained by queue and flush. Closing
 * runs beginClose, which drains that buffer, then finish, which marks the connection dead; dead
 * connections are erased at the start of the next turn.
 */
#include "tools/devsim/server.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include "platform/src/driver_crypto.h"
#include "tools/devsim/frame_log.h"
#include "tools/devsim/inband.h"
#include "tools/devsim/ipx.h"
#include "tools/devsim/net.h"

namespace devsim {

namespace {

// Role of a listener or connection: it picks the dispatch in run and what openConn sets up, and
// portList compares it as an int.
enum class Kind { Control, Data, Raw, CallIn, Sap, SpxListen, Spx };

// Text used in the "kind" field of log lines; "?" is reached only for a value outside the enum.
const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Control:
            return "control";
        case Kind::Data:
            return "data";
        case Kind::Raw:
            return "raw";
        case Kind::CallIn:
            return "callin";
        case Kind::Sap:
            return "sap";
        case Kind::SpxListen:
            return "spx_listen";
        case Kind::Spx:
            return "spx";
    }
    return "?";
}

// Above this much unsent output a connection is not read, so a peer that does not read its
// echo cannot make us buffer without limit.
constexpr std::size_t kMaxPendingOutput = 1 << 20;
// One recv takes at most this much, so a larger burst is handled over several loop turns.
constexpr std::size_t kReadSize = 4096;

constexpr std::uint16_t kSapSocket = 0x0452;
constexpr std::uint16_t kSpxOffset = 0x1000;  // the engine connects to a service's socket + this
// Each service entry in a SAP answer is laid out by answerSap as type 2, name 48, network 4, node
// 6, socket 2, then 2 more bytes whose last holds the hop count: 2+48+4+6+2+2 = 64.
constexpr std::size_t kSapEntry = 64;
// Ten matching services, for example, go out as two answers of seven and three entries.
constexpr std::size_t kSapEntriesPerAnswer = 7;  // 2 + 7 * 64 bytes fit the engine's 500

}  // namespace

// One listening socket: TCP listeners accept connections, IPX listeners receive hub records.
struct Server::Listener {
    Fd fd;
    Kind kind;
    std::uint16_t port = 0;        // as bound (ephemeral ports resolved); IPX: the socket number
    ipxwire::IpxAddr ipx;          // IPX listeners: their address on the emulated network
    std::vector<std::uint8_t> in;  // IPX listeners: hub records not yet whole
};

// One accepted, called-in or SPX connection; it carries the state of every kind, and only the
// fields of its own kind are used.
struct Server::Conn {
    int id = 0;
    Kind kind = Kind::Data;
    Fd fd;
    Endpoint local;
    Endpoint peer;
    bool connecting = false;        // a call-in whose connect has not completed
    int callIn = -1;                // index into callIns_, for call-in connections
    std::vector<std::uint8_t> out;  // bytes the socket has not taken yet
    bool closing = false;           // we decided to close: send what is queued, then close
    std::string closeReason;
    bool dead = false;  // closed; removed from the list at the end of the loop turn
    // rx counts bytes received (for data connections only those within the closeAfterBytes
    // allowance), tx the bytes the socket took; both are reported on close.
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
    // When set, run resets a control connection or begins closing any other at this time; openConn
    // sets it from controlResetAfterMs or closeAfterMs.
    std::optional<Clock::time_point> closeAt;

    // Control connections.
    FrameParser parser;
    bool stalled = false;  // --control-stall: no longer read

    // Data connections.
    InbandReader inband;
    bool inbandActive = false;  // read as an in-band stream (until bound)
    bool capsPending = false;   // CMD_CAPS still to send
    // Earliest time bindDueChannels tries to bind this connection: open time plus capsDelayMs.
    Clock::time_point capsDue;
    int channel = -1;  // channel id once bound

    // Encrypted ports (--aes-key): the records of each direction, and the data opened.
    std::optional<platform::RecordSealer> sealer;
    std::optional<platform::RecordOpener> opener;
    // Bytes of opened record data, reported as plain_rx on close.
    std::uint64_t plainRx = 0;
};

// One per configured call-in, at the same index that Conn::callIn holds; run dials it when it is
// neither active nor done and retryAt has passed.
struct Server::CallInState {
    CallIn target;
    bool active = false;  // a connection (or connect) is open
    bool done = false;    // --call-in-once and the call has been made
    Clock::time_point retryAt;
};

// Every call-in starts due at once, so the first loop turn dials each target.
Server::Server(const Options& options, EventLog& log)
    : opt_(options), log_(log), nextChannelId_(options.firstId) {
    for (const auto& call : opt_.callIns) callIns_.push_back({call, false, false, Clock::now()});
}

Server::~Server() = default;

// Discovery first, then the control listener, so it is listeners_.front(); then data and raw
// ports. Stops at the first failure with *error set by the failing call; IPX links are opened only
// when services are configured.
bool Server::start(std::string* error) {
    auto add = [&](Kind kind, std::uint16_t port) {
        auto listener = std::make_unique<Listener>();
        listener->kind = kind;
        listener->fd = listenTcp(opt_.bindIp, port, error);
        if (!listener->fd.valid()) return false;
        // Read back from the socket, so a requested port 0 reports the port the system chose.
        listener->port = localEndpoint(listener->fd.get()).port;
        listeners_.push_back(std::move(listener));
        return true;
    };
    if (opt_.discovery.enabled) {
        discovery_ = std::make_unique<DiscoveryResponder>(opt_, log_);
        if (!discovery_->start(error)) return false;
    }
    if (opt_.control && !add(Kind::Control, opt_.controlPort)) return false;
    // listeners_.back() here is the control listener just added.
    if (opt_.control && opt_.controlStall) {
        // Inherited by the accepted connections: a window this small fills after a few frames.
        const int small = 1;
        ::setsockopt(listeners_.back()->fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    for (auto port : opt_.dataPorts)
        if (!add(Kind::Data, port)) return false;
    for (auto port : opt_.rawPorts)
        if (!add(Kind::Raw, port)) return false;
    if (opt_.ipxServices.empty()) return true;
    auto addIpx = [&](Kind kind, std::uint16_t socket) {
        IpxLink link = kind == Kind::Sap
                           ? ipxOpen(ipxwire::RoleDatagram, socket, true, false, error)
                           : ipxOpen(ipxwire::RoleSpx, socket, false, true, error);
        if (!link.fd.valid()) return false;
        auto listener = std::make_unique<Listener>();
        listener->kind = kind;
        listener->fd = std::move(link.fd);
        listener->ipx = link.local;
        // IPX listeners keep their socket number as port; their kinds keep them out of the data
        // and raw lists.
        listener->port = link.local.socket;
        listeners_.push_back(std::move(listener));
        return true;
    };
    if (!addIpx(Kind::Sap, kSapSocket)) return false;
    // A service on socket 0x8060, for example, gets its SPX listener on 0x9060; the cast wraps
    // modulo 65536.
    for (const auto& service : opt_.ipxServices)
        if (!addIpx(Kind::SpxListen, static_cast<std::uint16_t>(service.socket + kSpxOffset)))
            return false;
    return true;
}

// Comma-joined ports of the listeners of one kind, such as "10001,10002"; empty when there are
// none.
std::string Server::portList(int kind) const {
    std::string list;
    for (const auto& l : listeners_) {
        if (static_cast<int>(l->kind) != kind) continue;
        if (!list.empty()) list += ',';
        list += std::to_string(l->port);
    }
    return list;
}

// " ipx=" and the first 26 characters of the SAP link's address text; empty without IPX.
std::string Server::ipxReady() const {
    for (const auto& l : listeners_)
        if (l->kind == Kind::Sap) return " ipx=" + ipxText(l->ipx).substr(0, 26);
    return "";
}

// Text form of the "ready" event, with "none" for control when no control listener is open.
std::string Server::readyLine() const {
    const std::string control = opt_.control ? portList(static_cast<int>(Kind::Control)) : "none";
    return "ready bind=" + opt_.bindIp + " control=" + control +
           " data=" + portList(static_cast<int>(Kind::Data)) +
           " raw=" + portList(static_cast<int>(Kind::Raw)) + ipxReady();
}

// Loops until stopFd becomes readable and then returns 0, or returns 1 when poll fails. Each turn:
// timers, bindings, erase dead connections, build the poll set, poll, then dispatch to stop,
// listeners, discovery and connections in that order.
int Server::run(int stopFd) {
    {
        Line line(log_, "ready");
        line.str("bind", opt_.bindIp);
        // The control listener is the front one, as start adds it first.
        if (opt_.control)
            line.num("control", listeners_.front()->port);
        else
            line.null("control");
        line.str("data", portList(static_cast<int>(Kind::Data)))
            .str("raw", portList(static_cast<int>(Kind::Raw)))
            .write();
    }

    for (;;) {
        const auto now = Clock::now();
        // Call-ins started here join this same turn's poll set.
        for (std::size_t i = 0; i < callIns_.size(); ++i) {
            const auto& c = callIns_[i];
            if (!c.active && !c.done && now >= c.retryAt) startCallIn(i);
        }
        for (auto& conn : conns_) {
            // Timed close: control connections are reset, others close in order after sending what
            // is queued.
            if (conn->dead || conn->closing || !conn->closeAt || now < *conn->closeAt) continue;
            if (conn->kind == Kind::Control)
                reset(*conn);
            else
                beginClose(*conn, "time");
        }
        bindDueChannels();
        // Erasing only here, before the poll set is built, keeps every pointer in polled valid for
        // the whole turn, since finish only marks a connection dead.
        std::erase_if(conns_, [](const auto& c) { return c->dead; });

        // Layout of fds: index 0 is stopFd, then one entry per listener, then one per connection
        // in polled order, then discovery; the dispatch below indexes by this layout.
        std::vector<pollfd> fds;
        fds.push_back({stopFd, POLLIN, 0});
        for (const auto& l : listeners_) fds.push_back({l->fd.get(), POLLIN, 0});
        // The discovery socket, when there is one, is polled last.
        std::vector<Conn*> polled;
        for (const auto& c : conns_) {
            short events = 0;
            // A pending connect waits only for writability, which is how its completion is
            // reported.
            if (c->connecting) {
                events = POLLOUT;
            } else {
                // Not read while closing, stalled, or with kMaxPendingOutput or more bytes still
                // unsent.
                if (!c->closing && !c->stalled && c->out.size() < kMaxPendingOutput)
                    events |= POLLIN;
                if (!c->out.empty()) events |= POLLOUT;
            }
            fds.push_back({c->fd.get(), events, 0});
            polled.push_back(c.get());
        }
        if (discovery_) fds.push_back({discovery_->fd(), POLLIN, 0});

        const int ready = ::poll(fds.data(), fds.size(), pollTimeoutMs());
        if (ready < 0) {
            // Interrupted: the turn starts over and the poll set is rebuilt.
            if (errno == EINTR) continue;
            Line(log_, "error").str("what", "poll").str("error", errorText(errno)).write();
            return 1;
        }
        // A short read of the siginfo leaves name null and logs "?". Every open connection is
        // finished as "shutdown", taking finish's orderly-close path; those still connecting are
        // skipped.
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            const ssize_t n = ::read(stopFd, &info, sizeof info);
            const char* name =
                n == sizeof info ? sigabbrev_np(static_cast<int>(info.ssi_signo)) : nullptr;
            for (auto& c : conns_) {
                if (!c->dead && !c->connecting) finish(*c, "shutdown");
            }
            Line(log_, "exit").str("signal", name ? std::string("SIG") + name : "?").write();
            return 0;
        }
        for (std::size_t i = 0; i < listeners_.size(); ++i) {
            // Hangup and error are dispatched too, so a lost IPX hub link shows up in recv.
            if (!(fds[1 + i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Listener& l = *listeners_[i];
            if (l.kind == Kind::Sap || l.kind == Kind::SpxListen)
                onIpxReadable(l);
            else
                acceptAll(l);
        }
        if (discovery_) {
            if (fds.back().revents & POLLIN) discovery_->onReadable();
            // Runs every turn, so held-back discovery answers go out once due whatever the
            // readiness.
            discovery_->sendDue();
        }
        const std::size_t base = 1 + listeners_.size();
        for (std::size_t i = 0; i < polled.size(); ++i) {
            Conn& c = *polled[i];
            const short revents = fds[base + i].revents;
            // Connections that died earlier in this turn or have nothing to report are skipped.
            if (c.dead || revents == 0) continue;
            if (c.connecting) {
                finishCallInConnect(c);
                continue;
            }
            if (revents & POLLOUT) flush(c);
            // flush may have finished the connection, or the event was only writability.
            if (c.dead || !(revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // A stalled control connection is not read, but its hangup or error still closes it.
            if (!c.stalled)
                onReadable(c);
            else if (revents & (POLLHUP | POLLERR))
                finish(c, "peer");
        }
    }
}

// Milliseconds until the earliest timer, capped at one second, rounded up so poll does not wake
// just short of it, never negative; a call-in due in 250.4 ms gives 251.
int Server::pollTimeoutMs() const {
    const auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
    for (const auto& c : callIns_) {
        if (!c.active && !c.done) next = std::min(next, c.retryAt);
    }
    for (const auto& c : conns_) {
        if (c->closeAt && !c->closing) next = std::min(next, *c->closeAt);
        // A due binding that waits for a control connection is retried when one opens.
        if (c->capsPending && c->capsDue > now) next = std::min(next, c->capsDue);
    }
    if (discovery_) next = std::min(next, discovery_->nextDue());
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::max<std::int64_t>(ms, 0));
}

// Accepts until accept4 fails: EAGAIN, EWOULDBLOCK and EINTR end the loop quietly, other errors
// are logged. Accepted sockets are non-blocking and close-on-exec.
void Server::acceptAll(Listener& listener) {
    for (;;) {
        Fd fd(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                Line(log_, "error").str("what", "accept").str("error", errorText(errno)).write();
            return;
        }
        auto conn = std::make_unique<Conn>();
        conn->kind = listener.kind;
        conn->fd = std::move(fd);
        conns_.push_back(std::move(conn));
        openConn(*conns_.back());
    }
}

// Called once per connection when its socket is usable: assigns the id, logs, sets timers,
// sealing, greeting, in-band state and the pending caps, then tries to bind at once.
void Server::openConn(Conn& c) {
    c.id = nextConnId_++;
    if (c.kind != Kind::Spx) {  // an SPX connection's addresses are IPX ones, set by acceptSpx
        c.local = localEndpoint(c.fd.get());
        c.peer = peerEndpoint(c.fd.get());
    }
    Line(log_, "open")
        .num("conn", c.id)
        .str("kind", kindName(c.kind))
        .str("local", c.local.text())
        .str("peer", c.peer.text())
        .num("local_port", c.local.port)
        .num("peer_port", c.peer.port)
        .write();
    if (c.kind == Kind::Control && opt_.controlResetAfterMs)
        c.closeAt = Clock::now() + std::chrono::milliseconds(opt_.controlResetAfterMs);
    if (c.kind != Kind::Control && !opt_.aesKey.empty()) {
        c.sealer.emplace(opt_.aesKey, platform::kFromServer);
        c.opener.emplace(opt_.aesKey, platform::kFromPort);
    }
    if (c.kind != Kind::Control) {
        if (opt_.closeAfterMs)
            c.closeAt = Clock::now() + std::chrono::milliseconds(opt_.closeAfterMs);
        // A clear greeting goes before binding; a sealed one waits until after bindDueChannels,
        // since sendSealed doubles 0xFF only while inbandActive holds.
        if (!opt_.greeting.empty() && !c.sealer) {
            Line(log_, "send")
                .num("conn", c.id)
                .num("bytes", static_cast<std::int64_t>(opt_.greeting.size()))
                .hex("hex", opt_.greeting)
                .write();
            queue(c, opt_.greeting);
        }
    }
    // Raw connections are never in-band and never bound.
    if (c.kind == Kind::Data || c.kind == Kind::CallIn || c.kind == Kind::Spx) {
        c.inbandActive = true;
        // SPX connections never send CMD_CAPS and so stay in-band.
        c.capsPending = c.kind != Kind::Spx && opt_.sendCaps;
        c.capsDue = Clock::now() + std::chrono::milliseconds(opt_.capsDelayMs);
    }
    // With no caps delay and a control connection from the same IP open, binding happens right
    // here.
    bindDueChannels();
    // Sealed once the binding is known: a bound connection's records are not escaped.
    if (c.sealer && !opt_.greeting.empty()) {
        Line(log_, "send")
            .num("conn", c.id)
            .num("bytes", static_cast<std::int64_t>(opt_.greeting.size()))
            .hex("hex", opt_.greeting)
            .write();
        sendSealed(c, opt_.greeting);
    }
}

// One recv per readiness; bytes join l.in, every whole hub record at its front is handled, and a
// partial tail waits for the next read.
void Server::onIpxReadable(Listener& l) {
    std::uint8_t buf[kReadSize];
    const ssize_t n = ::recv(l.fd.get(), buf, sizeof buf, 0);
    // End of stream or a hard error: the hub link is lost.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        Line(log_, "error").str("what", "ipx hub link").str("kind", kindName(l.kind)).write();
        l.fd.reset();  // polled no more
        return;
    }
    if (n < 0) return;
    l.in.insert(l.in.end(), buf, buf + n);
    std::size_t used = 0;
    // nextRecord yields nothing once the rest is not a whole record; records of other types are
    // consumed and ignored.
    while (const auto r = ipxwire::nextRecord(std::span(l.in).subspan(used))) {
        used += r->size;
        if (l.kind == Kind::Sap && r->type == ipxwire::Datagram) answerSap(l, r->body);
        if (l.kind == Kind::SpxListen && r->type == ipxwire::Incoming) acceptSpx(l, r->body);
    }
    l.in.erase(l.in.begin(), l.in.begin() + static_cast<std::ptrdiff_t>(used));
}

// The body begins with the sender's address header and the SAP packet follows. Non-queries are
// logged with answered=0; queries get answers addressed back to the sender, none when no service
// matches.
void Server::answerSap(Listener& sap, std::span<const std::uint8_t> body) {
    if (body.size() < ipxwire::kDatagramHeader) return;
    const ipxwire::IpxAddr from = ipxwire::getAddress(body.data());
    const auto data = body.subspan(ipxwire::kDatagramHeader);
    // A general service query: 0x0001, then the service type wanted (0xFFFF: all).
    const bool query = data.size() >= 4 && data[0] == 0x00 && data[1] == 0x01;
    // Bytes 00 01 05 2C, for example, ask for type 0x052C, the default service type.
    const std::uint16_t type = query ? static_cast<std::uint16_t>((data[2] << 8) | data[3]) : 0;
    Line line(log_, "sap_query");
    line.str("from", ipxText(from)).hex("hex", data);
    if (!query) {
        line.num("answered", 0).write();
        return;
    }
    std::vector<const IpxService*> matching;
    for (const auto& s : opt_.ipxServices)
        if (type == 0xFFFF || s.type == type) matching.push_back(&s);
    line.num("type", type).num("answered", static_cast<std::int64_t>(matching.size())).write();
    for (std::size_t first = 0; first < matching.size(); first += kSapEntriesPerAnswer) {
        std::vector<std::uint8_t> out;
        ipxwire::putAddress(out, from);
        out.push_back(4);     // SAP packet type
        out.push_back(0x00);  // general service response
        out.push_back(0x02);
        for (std::size_t i = first; i < matching.size() && i < first + kSapEntriesPerAnswer; ++i) {
            const IpxService& s = *matching[i];
            std::uint8_t entry[kSapEntry] = {};
            entry[0] = static_cast<std::uint8_t>(s.type >> 8);
            entry[1] = static_cast<std::uint8_t>(s.type);
            // Longer names are cut at 48 bytes; the zeroed entry ends shorter names with a zero
            // byte.
            std::memcpy(entry + 2, s.name.data(), std::min<std::size_t>(s.name.size(), 48));
            // Entries give the SAP link's network and node with the service's own socket, not
            // socket + 0x1000.
            std::memcpy(entry + 50, sap.ipx.network.data(), 4);
            std::memcpy(entry + 54, sap.ipx.node.data(), 6);
            entry[60] = static_cast<std::uint8_t>(s.socket >> 8);
            entry[61] = static_cast<std::uint8_t>(s.socket);
            entry[63] = 1;  // hops
            out.insert(out.end(), entry, entry + kSapEntry);
        }
        ipxSend(sap.fd.get(), ipxwire::Datagram, out);
    }
}

// The incoming record's body starts with a 32-bit value that ipxJoin uses to open this
// connection's own link; it also reports the peer address. The link is then made non-blocking.
void Server::acceptSpx(Listener& l, std::span<const std::uint8_t> body) {
    if (body.size() < ipxwire::kIncomingBody) return;
    std::string error;
    ipxwire::IpxAddr peer;
    IpxLink link = ipxJoin(ipxwire::getU32(body.data()), &peer, &error);
    if (!link.fd.valid()) {
        Line(log_, "error").str("what", "spx accept").str("error", error).write();
        return;
    }
    const int flags = 1;
    ::ioctl(link.fd.get(), FIONBIO, &flags);
    auto conn = std::make_unique<Conn>();
    conn->kind = Kind::Spx;
    conn->fd = std::move(link.fd);
    ipxwire::IpxAddr local = l.ipx;
    conn->local = Endpoint{"ipx:" + ipxText(local).substr(0, 26), local.socket};
    conn->peer = Endpoint{"ipx:" + ipxText(peer).substr(0, 26), peer.socket};
    conns_.push_back(std::move(conn));
    openConn(*conns_.back());
}

// Connects from bindIp. An immediate failure schedules a retry after callInRetryMs; otherwise the
// target is active, and a connect still in progress is opened only by finishCallInConnect.
void Server::startCallIn(std::size_t index) {
    CallInState& state = callIns_[index];
    const Endpoint target{state.target.ip, state.target.port};
    bool inProgress = false;
    std::string error;
    Fd fd = connectTcp(opt_.bindIp, target, &inProgress, &error);
    if (!fd.valid()) {
        Line(log_, "callin_failed").str("target", target.text()).str("error", error).write();
        state.retryAt = Clock::now() + std::chrono::milliseconds(opt_.callInRetryMs);
        return;
    }
    state.active = true;
    auto conn = std::make_unique<Conn>();
    conn->kind = Kind::CallIn;
    conn->fd = std::move(fd);
    conn->callIn = static_cast<int>(index);
    conn->peer = target;
    conn->connecting = inProgress;
    conns_.push_back(std::move(conn));
    if (!inProgress) openConn(*conns_.back());
}

// The connecting socket became writable; connectResult reports the connect error. On failure the
// connection is dead and the target retried after callInRetryMs; on success it is opened like an
// accepted one.
void Server::finishCallInConnect(Conn& conn) {
    const int err = connectResult(conn.fd.get());
    CallInState& state = callIns_[static_cast<std::size_t>(conn.callIn)];
    if (err != 0) {
        Line(log_, "callin_failed")
            .str("target", conn.peer.text())
            .str("error", "connect: " + errorText(err))
            .write();
        conn.fd.reset();
        conn.dead = true;
        state.active = false;
        state.retryAt = Clock::now() + std::chrono::milliseconds(opt_.callInRetryMs);
        return;
    }
    conn.connecting = false;
    if (opt_.callInOnce) state.done = true;
    openConn(conn);
}

// One recv per readiness. On a closing connection arriving data is dropped, and only end of stream
// or a hard error finishes it.
void Server::onReadable(Conn& conn) {
    std::uint8_t buf[kReadSize];
    const ssize_t n = ::recv(conn.fd.get(), buf, sizeof buf, 0);
    if (conn.closing) {
        // Past its end: what still arrives is not ours to handle.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            finish(conn, conn.closeReason);
        return;
    }
    if (n > 0) {
        const std::span<const std::uint8_t> bytes(buf, static_cast<std::size_t>(n));
        if (conn.kind == Kind::Control)
            onControlBytes(conn, bytes);
        else
            onDataBytes(conn, bytes);
    } else if (n == 0) {
        finish(conn, "peer");
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        finish(conn, "error", errno);
    }
}

void Server::onControlBytes(Conn& conn, std::span<const std::uint8_t> bytes) {
    conn.rx += bytes.size();
    std::size_t discarded = 0;
    // Byte by byte, with each completed frame handled before the next byte, as the engine's
    // stream reader does.
    for (const std::uint8_t byte : bytes) {
        // A byte the parser rejects is counted and reported once per read.
        if (!ParseFrameByte(conn.parser, byte)) ++discarded;
        if (conn.parser.complete) {
            // Cleared before handling, so the next byte starts a new frame.
            conn.parser.complete = 0;
            onFrame(conn, CompletedFrame(conn.parser));
        }
    }
    if (discarded) {
        Line(log_, "discarded")
            .num("conn", conn.id)
            .num("bytes", static_cast<std::int64_t>(discarded))
            .write();
    }
}

// CMD_VER is answered with the configured version; CMD_CONTROL with the StatReq bit in its first
// payload byte gets CMD_STATUS with the same id and the configured status bytes, unless
// answerStatus is off. Other frames are only logged.
void Server::onFrame(Conn& conn, const FrameView& frame) {
    logFrame(log_, conn.id, "rx", frame.cmd, frame.id, frame.length, frame.payload);
    if (frame.cmd == CMD_VER) {
        sendFrame(conn, BuildVerFrame(opt_.version));
    } else if (frame.cmd == CMD_CONTROL && !frame.payload.empty() &&
               (frame.payload[0] & MakeControlBits(ControlOp::StatReq).bits[0]) &&
               opt_.answerStatus) {
        sendFrame(conn, BuildFrame(CMD_STATUS, frame.id, opt_.status));
    }
}

// Header bytes 1 to 3 are logged as command, id and length, the payload after them; anything
// shorter than a header is not sent.
void Server::sendFrame(Conn& conn, const OutFrame& frame) {
    const auto bytes = frame.view();
    if (bytes.size() < FRAME_HEADER_SIZE) return;
    logFrame(log_, conn.id, "tx", bytes[1], bytes[2], bytes[3], bytes.subspan(FRAME_HEADER_SIZE));
    queue(conn, bytes);
}

// Caps input at the closeAfterBytes allowance, logs it, then routes it: sealed records, an in-band
// stream, or a plain echo.
void Server::onDataBytes(Conn& conn, std::span<const std::uint8_t> bytes) {
    if (opt_.closeAfterBytes) {
        // Take only what is left of the allowance; the rest is never seen.
        const std::uint64_t left = opt_.closeAfterBytes - conn.rx;
        if (bytes.size() > left) bytes = bytes.first(static_cast<std::size_t>(left));
    }
    conn.rx += bytes.size();
    Line(log_, "data")
        .num("conn", conn.id)
        .num("bytes", static_cast<std::int64_t>(bytes.size()))
        .num("rx", static_cast<std::int64_t>(conn.rx))
        .hex("hex", bytes)
        .write();
    if (conn.opener) {
        onSealedBytes(conn, bytes);
    } else if (conn.inbandActive) {
        // Only the data runs are echoed; the engine's commands are logged.
        conn.inband.feed(
            bytes,
            [&](std::span<const std::uint8_t> data) {
                if (opt_.echo) queue(conn, data);
            },
            [&](std::uint8_t command) { logInband(conn, command); });
    } else if (opt_.echo) {
        queue(conn, bytes);
    }
    // Begun after the echo is queued, so that echo still goes out before the FIN.
    if (opt_.closeAfterBytes && conn.rx >= opt_.closeAfterBytes) beginClose(conn, "bytes");
}

// Settings commands are logged with baud code, baud rate and flow code; break as break, anything
// else as unknown.
void Server::logInband(Conn& conn, std::uint8_t command) {
    const InbandMeaning m = decodeInbandCommand(command);
    Line line(log_, "inband");
    line.num("conn", conn.id).hex("byte", std::span(&command, 1));
    if (m.kind == InbandMeaning::Settings) {
        line.str("kind", "settings")
            .num("baud", BaudRateOfCode(m.baudCode))
            .num("baud_code", m.baudCode)
            .num("flow", m.flowCode);
    } else {
        line.str("kind", m.kind == InbandMeaning::Break ? "break" : "unknown");
    }
    line.write();
}

// take feeds wire bytes to the opener until it needs more or the connection is closing; each
// opened piece is counted and echoed sealed.
void Server::onSealedBytes(Conn& conn, std::span<const std::uint8_t> bytes) {
    const auto take = [&](std::span<const std::uint8_t> wire) {
        while (!wire.empty() && !conn.closing) {
            std::span<const std::uint8_t> plain;
            const auto step = conn.opener->feed(wire, &plain);
            if (step == platform::RecordOpener::Step::More) return;
            if (step == platform::RecordOpener::Step::Refused) {
                Line(log_, "aes_refused")
                    .num("conn", conn.id)
                    .str("why", conn.opener->refusal())
                    .write();
                // Nothing after a refused record is believed: the connection ends here.
                beginClose(conn, "aes");
                return;
            }
            conn.plainRx += plain.size();
            if (opt_.echo) sendSealed(conn, plain);
        }
    };
    if (!conn.inbandActive) return take(bytes);
    // In-band, the records travel with each 0xFF doubled and the engine's commands between
    // them: those are taken out first. A data run never holds a 0xFF unless it is an escaped
    // pair, which is one byte of the records.
    conn.inband.feed(
        bytes,
        [&](std::span<const std::uint8_t> data) { take(data[0] == 0xFF ? data.first(1) : data); },
        [&](std::uint8_t command) { logInband(conn, command); });
}

// Splits data into pieces of at most kRecordMaxData, one record each. While in-band each 0xFF is
// doubled, so record bytes 01 FF 02 go out as 01 FF FF 02. A seal failure is logged and the rest
// is dropped.
void Server::sendSealed(Conn& conn, std::span<const std::uint8_t> data) {
    std::uint8_t record[platform::kRecordMax];
    while (!data.empty()) {
        const std::size_t n = std::min(data.size(), platform::kRecordMaxData);
        const std::size_t size = conn.sealer->seal(data.data(), n, record);
        if (size == 0) {
            Line(log_, "error").str("what", "seal").num("conn", conn.id).write();
            return;
        }
        data = data.subspan(n);
        if (!conn.inbandActive) {
            queue(conn, std::span(record, size));
            continue;
        }
        std::vector<std::uint8_t> escaped;
        escaped.reserve(2 * size);
        for (std::size_t i = 0; i < size; ++i) {
            escaped.push_back(record[i]);
            if (record[i] == 0xFF) escaped.push_back(0xFF);
        }
        queue(conn, escaped);
    }
}

// Appends, then tries to send at once; what the socket does not take waits for POLLOUT.
void Server::queue(Conn& conn, std::span<const std::uint8_t> bytes) {
    conn.out.insert(conn.out.end(), bytes.begin(), bytes.end());
    flush(conn);
}

// Sends until the buffer is empty or the socket would block; a send error finishes the connection.
// Nothing is sent while connecting. A closing connection is finished once all is sent.
void Server::flush(Conn& conn) {
    if (conn.dead) return;
    while (!conn.out.empty() && !conn.connecting) {
        const ssize_t n = ::send(conn.fd.get(), conn.out.data(), conn.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == EINTR) continue;
            finish(conn, "error", errno);
            return;
        }
        conn.tx += static_cast<std::uint64_t>(n);
        conn.out.erase(conn.out.begin(), conn.out.begin() + n);
    }
    if (conn.closing && conn.out.empty()) finish(conn, conn.closeReason);
}

// Picks the most recently opened live control connection from the same peer IP; with none it
// returns false and the caps stay pending for a later try. Channel ids count up and wrap to 0
// instead of reaching CHANNEL_UNBOUND.
bool Server::bindChannel(Conn& data) {
    Conn* control = nullptr;
    for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {
        Conn& c = **it;
        if (c.kind == Kind::Control && !c.dead && !c.closing && c.peer.ip == data.peer.ip) {
            control = &c;
            break;
        }
    }
    if (!control) return false;
    const std::uint8_t id = nextChannelId_;
    nextChannelId_ = static_cast<std::uint8_t>(nextChannelId_ + 1);
    if (nextChannelId_ == CHANNEL_UNBOUND) nextChannelId_ = 0;
    // rsock is the port on our side of the data connection, lsock the engine's.
    const std::uint16_t rsock = data.local.port;
    // capsWrongPair adds one: an engine port of 40000 is named as 40001.
    const std::uint16_t lsock = static_cast<std::uint16_t>(data.peer.port + opt_.capsWrongPair);
    Line(log_, "bind")
        .num("conn", data.id)
        .num("control", control->id)
        .num("id", id)
        .num("rsock", rsock)
        .num("lsock", lsock)
        .write();
    sendFrame(*control, BuildServerCapsFrame(opt_.capsAsError ? CMD_ERROR : CMD_CAPS, id, rsock,
                                             lsock, opt_.caps));
    // CMD_ID carries the text with a terminating zero, under the same channel id.
    if (opt_.idText) {
        std::vector<std::uint8_t> text(opt_.idText->begin(), opt_.idText->end());
        text.push_back(0);
        sendFrame(*control, BuildFrame(CMD_ID, id, text));
    }
    data.channel = id;
    // A bound channel's commands travel on the control connection: its data is clean.
    data.inbandActive = false;
    // The stall starts after a control connection's first binding; its small receive buffer was
    // set in start.
    if (opt_.controlStall && !control->stalled) {
        control->stalled = true;
        Line(log_, "stall").num("conn", control->id).write();
    }
    return true;
}

// Runs every loop turn and after each openConn, so a pending connection binds as soon as its delay
// has passed and a control connection from its IP is open.
void Server::bindDueChannels() {
    const auto now = Clock::now();
    // Index loop: binding only writes to existing connections, it never adds any.
    for (std::size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = *conns_[i];
        if (c.capsPending && !c.dead && !c.closing && now >= c.capsDue && bindChannel(c))
            c.capsPending = false;
    }
}

void Server::reset(Conn& conn) {
    // Closing with a zero linger time sends RST instead of FIN.
    const linger abort{1, 0};
    ::setsockopt(conn.fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    finish(conn, "reset");
}

// Sets closing, which stops reading; flush finishes at once when nothing is queued.
void Server::beginClose(Conn& conn, const std::string& reason) {
    conn.closing = true;
    conn.closeReason = reason;
    flush(conn);
}

// A second call does nothing, as dead is checked first. After logging, the socket is closed and
// the connection marked dead; a call-in's target is scheduled again, while done still keeps a
// --call-in-once target from being redialled.
void Server::finish(Conn& conn, const std::string& reason, int err) {
    if (conn.dead) return;
    Line line(log_, "close");
    line.num("conn", conn.id)
        .str("kind", kindName(conn.kind))
        .str("reason", reason)
        .num("rx", static_cast<std::int64_t>(conn.rx))
        .num("tx", static_cast<std::int64_t>(conn.tx));
    if (conn.opener) line.num("plain_rx", static_cast<std::int64_t>(conn.plainRx));
    if (err) line.str("error", errorText(err));
    line.write();
    // Closes by the peer, by error or by reset skip the half-close and drain.
    if (reason != "peer" && reason != "error" && reason != "reset") {
        // Our own close: end our direction first and read what the peer already sent, so the
        // close is an orderly FIN and the peer still reads the data we sent before it.
        ::shutdown(conn.fd.get(), SHUT_WR);
        std::uint8_t sink[kReadSize];
        while (::recv(conn.fd.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    conn.fd.reset();
    conn.dead = true;
    if (conn.callIn >= 0) {
        CallInState& state = callIns_[static_cast<std::size_t>(conn.callIn)];
        state.active = false;
        state.retryAt = Clock::now() + std::chrono::milliseconds(opt_.callInRetryMs);
    }
}

}  // namespace devsim
