/*
 * Relays emulated IPX traffic between local processes, each of which talks to the hub over its own
 * stream connection using framed records. A new client must first send Hello, which carries a role
 * and a process id. It gets back a node number that is shared by every connection of that process,
 * followed by an Address record. Datagram clients bind a socket and have their datagrams routed to
 * matching bound sockets. SPX clients bind, then either listen or connect. A Connect is announced
 * to the listener as Incoming with a fresh id, and the listener's process answers by opening a new
 * connection that joins with that id. From then on the two connections are spliced and pass
 * unframed bytes to each other. Everything runs in one poll loop. A dropped client is only marked
 * dead and is erased at the top of the next turn.
 */
#include "tools/ipxhub/hub.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace ipxhub {

using namespace ipxwire;

namespace {

// Above this much unsent output for a connection, its SPX partner is not read, so a reader that
// stalls cannot make the hub buffer without limit.
constexpr std::size_t kMaxPending = 1 << 20;
// Bytes taken per readable event; longer input is read over several poll turns.
constexpr std::size_t kReadSize = 4096;

}  // namespace

// One stream connection from a process. The state decides whether incoming bytes are parsed as
// records or forwarded raw to `peer`.
struct Hub::Client {
    enum class State {
        Hello,       // nothing received yet
        Datagram,    // an IPX datagram socket
        Spx,         // an SPX socket, neither listening nor connected
        Listening,   // an SPX listener: gets Incoming records
        Connecting,  // sent Connect; waits for the listener's process to join
        Spliced,     // an established SPX connection: unframed bytes to and from `peer`
    };

    explicit Client(int fd) : fd(fd) {}
    ~Client() {
        if (fd >= 0) ::close(fd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Taken from nextClientId_ on accept. Peers and pending connects refer to clients by id, so an
    // end that has gone is seen as null by find() instead of as a stale pointer.
    int id = 0;
    int fd;
    State state = State::Hello;
    std::array<std::uint8_t, 6> node{};
    std::uint16_t socket = 0;  // host order; 0 while unbound
    bool holdsSocket = false;  // bound by this connection (an accepted end shares its listener's)
    // Set from Bind's third byte. Two holders may share a socket number only when both asked for
    // reuse.
    bool reuse = false;
    int peer = 0;  // Spliced: the other end's id (0 once it is gone)
    // Record bytes not yet parsed; a connector also keeps its early stream bytes here until the
    // join.
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    bool readEof = false;        // the process ended its sending direction
    bool shutWrPending = false;  // end our sending direction once `out` is empty
    bool writeShut = false;
    bool dead = false;
};

Hub::Hub(std::array<std::uint8_t, 4> network, int listenFd)
    : network_(network), listenFd_(listenFd) {}

Hub::~Hub() = default;

// Dead clients count as absent, so a client dropped earlier in this turn already reads as gone
// before it is erased.
Hub::Client* Hub::find(int id) {
    for (auto& c : clients_)
        if (c->id == id && !c->dead) return c.get();
    return nullptr;
}

IpxAddr Hub::addressOf(const Client& c) const {
    IpxAddr a;
    a.network = network_;
    a.node = c.node;
    a.socket = c.socket;
    return a;
}

int Hub::run(int stopFd) {
    for (;;) {
        // Dead clients are erased only here, so the pointers in `polled` stay valid for the whole
        // turn even when drop() runs in the middle of it.
        std::erase_if(clients_, [](const auto& c) { return c->dead; });
        std::vector<pollfd> fds;
        fds.push_back({stopFd, POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        std::vector<Client*> polled;
        for (auto& c : clients_) {
            short events = 0;
            const Client* partner = c->state == Client::State::Spliced ? find(c->peer) : nullptr;
            // Backpressure: a spliced end is not read while its partner holds more than
            // kMaxPending unsent bytes.
            const bool partnerFull = partner && partner->out.size() > kMaxPending;
            if (!c->readEof && !partnerFull) events |= POLLIN;
            if (!c->out.empty()) events |= POLLOUT;
            fds.push_back({c->fd, events, 0});
            polled.push_back(c.get());
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            std::perror("ipxhub: poll");
            return 1;
        }
        // A stop request returns at once; queued output is not flushed.
        if (fds[0].revents & POLLIN) return 0;
        if (fds[1].revents & POLLIN) acceptAll();
        for (std::size_t i = 0; i < polled.size(); ++i) {
            Client& c = *polled[i];
            const short revents = fds[2 + i].revents;
            // A client can be dropped by an earlier client's handling in the same turn, so its
            // revents are ignored.
            if (c.dead || revents == 0) continue;
            if (revents & POLLOUT) flush(c);
            // POLLHUP and POLLERR also go to onReadable, where recv reports the end of stream or
            // the error.
            if (!c.dead && (revents & (POLLIN | POLLHUP | POLLERR))) onReadable(c);
        }
        // An SPX end whose partner is gone gets the end of stream once its output has left;
        // an end that has finished both ways is closed.
        for (auto& c : clients_) {
            if (c->dead || c->state != Client::State::Spliced) continue;
            // Clearing `peer` stops this case from firing again; the end is half-closed once its
            // output has drained.
            if (c->peer && !find(c->peer)) {
                c->peer = 0;
                c->shutWrPending = true;
            }
            flush(*c);
            if (!c->dead && c->readEof && c->writeShut) drop(*c);
        }
    }
}

// Accepts until accept4 fails, whether from an empty queue or an error. Each new client starts in
// Hello with the next id.
void Hub::acceptAll() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        auto client = std::make_unique<Client>(fd);
        client->id = nextClientId_++;
        clients_.push_back(std::move(client));
    }
}

void Hub::onReadable(Client& c) {
    std::uint8_t buf[kReadSize];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) drop(c);
        return;
    }
    // End of stream closes a client that is not spliced. A spliced end only half-closes: its
    // partner's sending direction is shut once the partner's output drains.
    if (n == 0) {
        if (c.state != Client::State::Spliced) return drop(c);
        c.readEof = true;
        if (Client* p = find(c.peer)) p->shutWrPending = true;
        return;
    }
    // Spliced bytes go unframed to the partner; they are discarded if the partner has gone.
    if (c.state == Client::State::Spliced) {
        if (Client* p = find(c.peer)) queue(*p, std::span(buf, static_cast<std::size_t>(n)));
        return;
    }
    c.in.insert(c.in.end(), buf, buf + n);
    std::size_t used = 0;
    // Parsing stops at Connecting or Spliced, because any bytes after the Connect record are
    // stream data rather than records.
    while (!c.dead && c.state != Client::State::Connecting && c.state != Client::State::Spliced) {
        const auto r = nextRecord(std::span(c.in).subspan(used));
        if (!r) break;
        // A record larger than kMaxBody ends the client.
        if (r->body.size() > kMaxBody) return drop(c);
        used += r->size;
        onRecord(c, *r);
    }
    if (c.dead) return;
    // Only consumed records are removed; a partial record waits for more bytes.
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(used));
    if (c.state == Client::State::Spliced && !c.in.empty()) {
        // Stream bytes that came right behind the record that joined the connection.
        if (Client* p = find(c.peer)) queue(*p, c.in);
        c.in.clear();
    }
    // Caps unparsed bytes at one maximal record, which also bounds a connector's early stream data
    // while it waits in Connecting.
    if (c.in.size() > kHeaderSize + kMaxBody) drop(c);
}

void Hub::onRecord(Client& c, const RecordView& r) {
    // The first record must be Hello. Any later record of an unknown type drops the client.
    if (c.state == Client::State::Hello) {
        if (r.type != Hello) return drop(c);
        return onHello(c, r.body);
    }
    switch (r.type) {
        case Bind:
            return onBind(c, r.body);
        case Datagram:
            return onDatagram(c, r.body);
        case Listen:
            return onListen(c);
        case Connect:
            return onConnect(c, r.body);
        default:
            return drop(c);
    }
}

void Hub::onHello(Client& c, std::span<const std::uint8_t> body) {
    // Body: byte 0 is the role, bytes 1–4 the process id, and for a join bytes 5–8 the connection
    // id.
    if (body.size() < 5) return drop(c);
    const std::uint32_t pid = getU32(body.data() + 1);
    // One node per process id. For example, with nextNode_ at 5 the node is 02 00 00 00 00 05, and
    // later connections from that process reuse it.
    auto [it, added] = nodes_.try_emplace(pid);
    if (added) {
        // Locally administered node numbers, one per process in order of arrival.
        it->second = {0x02,
                      0x00,
                      static_cast<std::uint8_t>(nextNode_ >> 24),
                      static_cast<std::uint8_t>(nextNode_ >> 16),
                      static_cast<std::uint8_t>(nextNode_ >> 8),
                      static_cast<std::uint8_t>(nextNode_)};
        ++nextNode_;
    }
    c.node = it->second;
    std::vector<std::uint8_t> address(network_.begin(), network_.end());
    address.insert(address.end(), c.node.begin(), c.node.end());
    send(c, Address, address);
    switch (body[0]) {
        case RoleDatagram:
            c.state = Client::State::Datagram;
            return;
        case RoleSpx:
            c.state = Client::State::Spx;
            return;
        case RoleJoin:
            break;
        default:
            return drop(c);
    }
    // The accepting end of an announced connection.
    const std::uint32_t connId = body.size() >= 9 ? getU32(body.data() + 5) : 0;
    const auto p = pending_.find(connId);
    Client* connector = p == pending_.end() ? nullptr : find(p->second.connector);
    const Client* listener = p == pending_.end() ? nullptr : find(p->second.listener);
    // The pending entry is consumed even when one end has gone, so each connection id can join
    // only once.
    if (p != pending_.end()) pending_.erase(p);
    c.state = Client::State::Spx;
    // A failed join leaves this end in Spx with a Refused status.
    if (!connector || !listener) {
        const std::uint8_t status[kConnectedBody] = {Refused};
        send(c, Connected, status);
        return;
    }
    // The accepting end takes the listener's socket number but not holdsSocket, so socketFree
    // ignores it and it never blocks binds.
    c.socket = listener->socket;
    c.state = Client::State::Spliced;
    c.peer = connector->id;
    connector->peer = c.id;
    // Each end is told the other end's full address.
    connected(c, Ok, addressOf(*connector));
    connected(*connector, Ok, addressOf(c));
    connector->state = Client::State::Spliced;
    // Anything the connector sent early is stream data for the accepting end.
    if (!connector->in.empty()) {
        queue(c, connector->in);
        connector->in.clear();
    }
}

// Connected body: a status byte followed by an address.
void Hub::connected(Client& c, std::uint8_t status, const IpxAddr& peer) {
    std::vector<std::uint8_t> body{status};
    putAddress(body, peer);
    send(c, Connected, body);
}

// Two bindings of a socket number on the same node conflict unless both set reuse.
bool Hub::socketFree(const std::array<std::uint8_t, 6>& node, std::uint16_t socket,
                     bool reuse) const {
    for (const auto& o : clients_) {
        if (o->dead || !o->holdsSocket || o->node != node || o->socket != socket) continue;
        if (!(reuse && o->reuse)) return false;
    }
    return true;
}

void Hub::onBind(Client& c, std::span<const std::uint8_t> body) {
    // The reply stays Invalid with socket 0 for a short body, a second bind, or a state other than
    // Datagram or Spx.
    std::uint8_t answer[kBoundBody] = {Invalid, 0, 0};
    if (body.size() >= 3 && !c.holdsSocket &&
        (c.state == Client::State::Datagram || c.state == Client::State::Spx)) {
        std::uint16_t socket = static_cast<std::uint16_t>((body[0] << 8) | body[1]);
        const bool reuse = body[2] != 0;
        if (socket == 0) {
            // Dynamic numbers go round their range, skipping those in use on this node.
            for (int tries = 0; tries <= kDynamicLast - kDynamicFirst; ++tries) {
                const std::uint16_t candidate = nextDynamic_;
                nextDynamic_ = nextDynamic_ == kDynamicLast ? kDynamicFirst : nextDynamic_ + 1;
                if (socketFree(c.node, candidate, false)) {
                    socket = candidate;
                    break;
                }
            }
        }
        // An explicit number is checked with the reuse flag the client asked for.
        if (socket == 0 || !socketFree(c.node, socket, reuse)) {
            answer[0] = InUse;
        } else {
            c.socket = socket;
            c.holdsSocket = true;
            c.reuse = reuse;
            answer[0] = Ok;
            answer[1] = static_cast<std::uint8_t>(socket >> 8);
            answer[2] = static_cast<std::uint8_t>(socket);
        }
    }
    send(c, Bound, answer);
}

void Hub::onDatagram(Client& c, std::span<const std::uint8_t> body) {
    // Malformed or out-of-state datagrams are ignored without any reply.
    if (c.state != Client::State::Datagram || !c.holdsSocket || body.size() < kDatagramHeader ||
        body.size() > kDatagramHeader + kMaxDatagram)
        return;
    const IpxAddr to = getAddress(body.data());
    // Network zero means this network and all-FF means every network; both are delivered locally.
    const bool ourNetwork = to.network == network_ || to.network == std::array<std::uint8_t, 4>{} ||
                            to.network == std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF};
    if (!ourNetwork) return;  // no router to other networks: the packet is lost
    std::vector<std::uint8_t> out;
    // The destination address is replaced by the sender's full address, so receivers see where the
    // datagram came from.
    putAddress(out, addressOf(c));
    out.insert(out.end(), body.begin() + kAddressSize, body.end());
    const bool broadcast = to.broadcastNode();
    // Goes to every other bound datagram client on the destination socket, whether on the
    // addressed node or on all nodes for a broadcast. The sender never gets its own copy.
    for (auto& o : clients_) {
        if (o.get() == &c || o->dead || o->state != Client::State::Datagram || !o->holdsSocket ||
            o->socket != to.socket)
            continue;
        if (broadcast || o->node == to.node) send(*o, Datagram, out);
    }
}

void Hub::onListen(Client& c) {
    const bool ok = c.state == Client::State::Spx && c.holdsSocket;
    if (ok) c.state = Client::State::Listening;
    const std::uint8_t status = ok ? Ok : Invalid;
    send(c, Listening, std::span(&status, 1));
}

void Hub::onConnect(Client& c, std::span<const std::uint8_t> body) {
    // Broadcast networks are not accepted here. If several listeners match, the last one in
    // clients_ is chosen.
    if (c.state != Client::State::Spx || !c.holdsSocket || body.size() < kAddressSize) {
        return connected(c, Invalid, IpxAddr{});
    }
    const IpxAddr to = getAddress(body.data());
    const bool ourNetwork = to.network == network_ || to.network == std::array<std::uint8_t, 4>{};
    Client* listener = nullptr;
    for (auto& o : clients_) {
        if (!o->dead && o->state == Client::State::Listening && o->node == to.node &&
            o->socket == to.socket)
            listener = o.get();
    }
    if (!ourNetwork || !listener) return connected(c, Refused, to);
    const std::uint32_t connId = nextConnId_++;
    pending_[connId] = Pending{c.id, listener->id};
    // The connector stops parsing records until a join splices it or a drop refuses it.
    c.state = Client::State::Connecting;
    std::vector<std::uint8_t> incoming;
    putU32(incoming, connId);
    putAddress(incoming, addressOf(c));
    send(*listener, Incoming, incoming);
}

void Hub::send(Client& c, Type type, std::span<const std::uint8_t> body) {
    queue(c, record(type, body));
}

// Bytes for a dead or write-shut client are silently dropped. Otherwise output is attempted right
// away.
void Hub::queue(Client& c, std::span<const std::uint8_t> bytes) {
    if (c.dead || c.writeShut) return;
    c.out.insert(c.out.end(), bytes.begin(), bytes.end());
    flush(c);
}

void Hub::flush(Client& c) {
    while (!c.dead && !c.out.empty()) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
        const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) drop(c);
            return;
        }
        c.out.erase(c.out.begin(), c.out.begin() + n);
    }
    // A pending half-close happens only after all queued bytes have left.
    if (!c.dead && c.out.empty() && c.shutWrPending && !c.writeShut) {
        ::shutdown(c.fd, SHUT_WR);
        c.writeShut = true;
    }
}

void Hub::drop(Client& c) {
    if (c.dead) return;
    c.dead = true;
    ::close(c.fd);
    c.fd = -1;
    if (Client* p = c.peer ? find(c.peer) : nullptr) p->shutWrPending = true;
    // Connects announced to a listener that is gone, or made by a socket that is gone.
    for (auto it = pending_.begin(); it != pending_.end();) {
        // A connector waiting on a vanished listener goes back to Spx with Refused. If the
        // connector vanishes instead, a later join carrying its id gets Refused.
        if (it->second.listener == c.id) {
            if (Client* connector = find(it->second.connector)) {
                connector->state = Client::State::Spx;
                connected(*connector, Refused, IpxAddr{});
            }
            it = pending_.erase(it);
        } else if (it->second.connector == c.id) {
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace ipxhub
