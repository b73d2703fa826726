// IPX and SPX sockets over links to the hub of the emulated IPX network (see winsock_ipx.h and
// platform/ipxwire.h for the records). Each socket's own facts (its addresses, options and SPX
// state) live in a table by descriptor; the table's lock is never held across link I/O.
#include "winsock_ipx.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ipx_link.h"
#include "platform/ipxwire.h"
#include "platform/wsipx.h"
#include "socket_os.h"
#include "socket_watcher.h"
#include "winsock_internal.h"

namespace platform::winsock {
namespace {

namespace os = platform::sockos;
namespace link = platform::ipxlink;
using ipxwire::IpxAddr;

// An SPX socket moves from Open to Listening through listen, or from Open to Connecting through
// connect. From Connecting it moves to Connected or Failed through takeConnectAnswer. connect
// rejects a Failed socket with WSAEINVAL, so a failed socket cannot try again.
enum class SpxState { Open, Listening, Connecting, Connected, Failed };

// Per-socket facts, kept in the table by descriptor. Callers work on copies taken by lookup and
// write changes back through update.
struct IpxSocket {
    bool spx = false;
    SpxState state = SpxState::Open;
    IpxAddr local;  // network and node from the hub; socket once bound
    bool bound = false;
    IpxAddr peer;
    int packetType = 0;
    bool broadcast = false;
    bool reuse = false;
    int error = 0;  // SO_ERROR: the failure of a non-blocking connect, until read
};

// How long the hub may take to answer a request. It answers at once unless it is gone.
constexpr long kAnswerMs = 5000;

// Guards table. Each hold is short, so no link read or write ever happens while another thread
// waits on it.
std::mutex tableLock;
std::unordered_map<int, IpxSocket> table;

// Copies the entry so the caller can do link I/O without the lock. Returns false when the
// descriptor has no entry in the table.
bool lookup(int fd, IpxSocket* out) {
    std::lock_guard lock(tableLock);
    const auto it = table.find(fd);
    if (it == table.end()) return false;
    *out = it->second;
    return true;
}

// Applies the change under the lock. If forget removed the entry in the meantime, nothing is
// changed and nothing is reported.
template <class Change>
void update(int fd, Change change) {
    std::lock_guard lock(tableLock);
    const auto it = table.find(fd);
    if (it != table.end()) change(it->second);
}

// The bits in `on` are set before the bits in `off` are cleared, so a bit named in both ends up
// cleared. Descriptors without a slot are ignored.
void setFlags(int fd, std::uint32_t on, std::uint32_t off) {
    if (os::FdSlot* slot = os::fdSlot(fd)) {
        slot->flags.fetch_or(on);
        slot->flags.fetch_and(~off);
    }
}

// A link that failed or ended means the network is gone for this socket.
int linkFailure(long rc) {
    // A reset, broken pipe or timeout on the hub link is reported as WSAENETDOWN. Any other errno
    // goes through the general mapping.
    return fail(rc == -ECONNRESET || rc == -EPIPE || rc == -ETIMEDOUT
                    ? WSAENETDOWN
                    : wsaError(static_cast<int>(-rc)));
}

// Frames the body with ipxwire::record and writes it all. The result is negative when the write
// failed.
int sendRecord(int fd, ipxwire::Type type, std::span<const std::uint8_t> body) {
    const auto bytes = ipxwire::record(type, body);
    return link::writeAll(fd, bytes.data(), bytes.size());
}

// Reads the record of `type` and body size `size` that answers a request.
long readAnswer(int fd, ipxwire::Type type, std::uint8_t* body, std::size_t size,
                long timeoutMs = kAnswerMs) {
    // As read here, the header holds the type in byte 0 and a big-endian body length in bytes 1
    // and 2. For example, a header of {type, 0x00, 0x0A} announces a 10-byte body.
    std::uint8_t header[ipxwire::kHeaderSize];
    long rc = link::readExact(fd, header, sizeof header, timeoutMs);
    if (rc < 0) return rc;
    const std::size_t length = (std::size_t{header[1]} << 8) | header[2];
    // A record of another type or size is not skipped. The call returns -EPROTO once its header
    // has been taken, and its body is not read.
    if (header[0] != type || length != size) return -EPROTO;
    // The body is waited for with kAnswerMs even when the header wait was longer or unlimited. The
    // hub sends a record whole, so the body follows at once.
    rc = link::readExact(fd, body, size, kAnswerMs);
    return rc;
}

// Requires a whole sockaddr_ipx and copies it, so `name` need not be aligned. The network and node
// keep their wire byte order; only the socket number is turned from network to host order.
bool readIpxAddress(const sockaddr* name, int length, IpxAddr* out, int* error) {
    if (name == nullptr || length < static_cast<int>(sizeof(sockaddr_ipx))) {
        *error = WSAEFAULT;
        return false;
    }
    sockaddr_ipx sa;
    std::memcpy(&sa, name, sizeof sa);
    if (sa.sa_family != AF_IPX) {
        *error = WSAEAFNOSUPPORT;
        return false;
    }
    std::memcpy(out->network.data(), sa.sa_netnum, 4);
    std::memcpy(out->node.data(), sa.sa_nodenum, 6);
    out->socket = ntohs(sa.sa_socket);
    return true;
}

// Writes nothing when `name` is null. Otherwise it writes a full sockaddr_ipx without checking the
// buffer's size, so callers check first with ipxAddressFits.
void writeIpxAddress(const IpxAddr& address, sockaddr* name, int* length) {
    if (name == nullptr) return;
    sockaddr_ipx sa{};
    sa.sa_family = AF_IPX;
    std::memcpy(sa.sa_netnum, address.network.data(), 4);
    std::memcpy(sa.sa_nodenum, address.node.data(), 6);
    sa.sa_socket = htons(address.socket);
    std::memcpy(name, &sa, sizeof sa);
    *length = sizeof sa;
}

// A null `name` fits, meaning the caller does not want the address. Otherwise `length` must be
// present and large enough.
bool ipxAddressFits(const sockaddr* name, const int* length) {
    return name == nullptr ||
           (length != nullptr && *length >= static_cast<int>(sizeof(sockaddr_ipx)));
}

// Binds the socket at the hub (socket 0: a dynamic number). 0 or a Windows Sockets code.
int bindAtHub(int fd, std::uint16_t socket, bool reuse) {
    // The request body is the socket number, big-endian, followed by the reuse flag. For example,
    // socket 0x4000 with reuse gives {0x40, 0x00, 1}.
    const std::uint8_t request[3] = {static_cast<std::uint8_t>(socket >> 8),
                                     static_cast<std::uint8_t>(socket),
                                     reuse ? std::uint8_t{1} : std::uint8_t{0}};
    // Any failure to talk to the hub, in either direction, counts as the network being down.
    if (sendRecord(fd, ipxwire::Bind, request) < 0) return WSAENETDOWN;
    std::uint8_t answer[ipxwire::kBoundBody];
    if (readAnswer(fd, ipxwire::Bound, answer, sizeof answer) < 0) return WSAENETDOWN;
    if (answer[0] == ipxwire::InUse) return WSAEADDRINUSE;
    if (answer[0] != ipxwire::Ok) return WSAEINVAL;
    // The answer is a status byte followed by the bound socket number, big-endian. This is where a
    // request for socket 0 learns its dynamic number.
    const std::uint16_t bound = static_cast<std::uint16_t>((answer[1] << 8) | answer[2]);
    update(fd, [bound](IpxSocket& s) {
        s.local.socket = bound;
        s.bound = true;
    });
    return 0;
}

// Takes the answer to an SPX connect off the link and records the outcome. Returns 0 when
// connected, or the connect's Windows Sockets error.
int takeConnectAnswer(int fd, long timeoutMs) {
    std::uint8_t answer[ipxwire::kConnectedBody];
    const long rc = readAnswer(fd, ipxwire::Connected, answer, sizeof answer, timeoutMs);
    // A timeout gives WSAETIMEDOUT and any other link failure gives WSAENETDOWN. A Refused status
    // gives WSAECONNREFUSED, any other non-Ok status gives WSAEINVAL, and Ok gives 0.
    const int error = rc == -ETIMEDOUT                ? WSAETIMEDOUT
                      : rc < 0                        ? WSAENETDOWN
                      : answer[0] == ipxwire::Refused ? WSAECONNREFUSED
                      : answer[0] != ipxwire::Ok      ? WSAEINVAL
                                                      : 0;
    update(fd, [&](IpxSocket& s) {
        s.state = error ? SpxState::Failed : SpxState::Connected;
        // The peer's address follows the status byte and is stored only on success.
        if (!error) s.peer = ipxwire::getAddress(answer + 1);
    });
    // On success this adds kConnectCalled and clears both kSpxConnecting and kIpxFramed, since
    // from then on the link carries the stream's raw bytes. On failure it clears only
    // kSpxConnecting.
    setFlags(fd, error ? 0 : os::kConnectCalled, os::kSpxConnecting | (error ? 0 : os::kIpxFramed));
    return error;
}

// Takes (or with `peek` only copies) the next datagram record off the link into `record`
// (header and body). Records of other types are dropped. Returns 1 with a record, 0 when none is
// whole yet on a non-blocking link, or a -errno when the link failed.
long nextDatagram(int fd, bool peek, std::vector<std::uint8_t>* record) {
    // Only a result of 0 counts as blocking. A negative answer from isNonBlocking is handled as
    // non-blocking.
    const bool blocking = os::isNonBlocking(fd) == 0;
    for (;;) {
        // A blocking read that consumes the record waits without limit for the header, then reads
        // exactly the body length the header announces.
        if (blocking && !peek) {
            record->resize(ipxwire::kHeaderSize);
            long rc = link::readExact(fd, record->data(), ipxwire::kHeaderSize, -1);
            if (rc < 0) return rc;
            const std::size_t length = (std::size_t{(*record)[1]} << 8) | (*record)[2];
            record->resize(ipxwire::kHeaderSize + length);
            rc = link::readExact(fd, record->data() + ipxwire::kHeaderSize, length, kAnswerMs);
            if (rc < 0) return rc;
        } else {
            // In every other case the link is peeked for up to one maximal record, and nextRecord
            // decides whether a whole record is present. Nothing is consumed until the record is
            // known to be whole.
            record->resize(ipxwire::kHeaderSize + ipxwire::kMaxBody);
            const long n = link::peek(fd, record->data(), record->size());
            if (n < 0) return n;
            const auto r =
                ipxwire::nextRecord(std::span(record->data(), static_cast<std::size_t>(n)));
            if (!r) {
                // On a non-blocking link a partial record gives 0, which recvFrom reports as
                // WSAEWOULDBLOCK.
                if (!blocking) return 0;
                // A record comes whole from the hub; what is missing follows at once.
                if (const int rc = link::waitReadable(fd, -1); rc < 0) return rc;
                continue;
            }
            record->resize(r->size);
            if (!peek) {
                const long rc = link::readExact(fd, record->data(), r->size, kAnswerMs);
                if (rc < 0) return rc;
            }
        }
        // A datagram is returned only if its body holds at least the datagram header. Shorter
        // datagrams, and records of any other type, fall through and are dropped.
        if ((*record)[0] == ipxwire::Datagram &&
            record->size() >= ipxwire::kHeaderSize + ipxwire::kDatagramHeader)
            return 1;
        // In read mode the stray record has already been consumed. In peek mode it must be read
        // off here, or the next pass would peek the same record forever.
        if (peek) {
            // Drop the stray record, then look at what follows.
            std::vector<std::uint8_t> sink(record->size());
            if (const long rc = link::readExact(fd, sink.data(), sink.size(), kAnswerMs); rc < 0)
                return rc;
        }
    }
}

}  // namespace

SOCKET openIpxSocket(int type, int protocol) {
    const bool datagram = type == SOCK_DGRAM;
    if (type != SOCK_DGRAM && type != SOCK_STREAM) return fail(WSAESOCKTNOSUPPORT), INVALID_SOCKET;
    // A datagram protocol may range from NSPROTO_IPX to NSPROTO_IPX + 255, and the offset becomes
    // the packet type; for example, NSPROTO_IPX + 4 gives type 4. A stream socket takes only SPX
    // or SPXII.
    const bool protocolFits = datagram ? protocol >= NSPROTO_IPX && protocol <= NSPROTO_IPX + 255
                                       : protocol == NSPROTO_SPX || protocol == NSPROTO_SPXII;
    if (!protocolFits) return fail(WSAEPROTONOSUPPORT), INVALID_SOCKET;
    // Every socket is its own link to the hub. A result of -EAFNOSUPPORT maps to WSAEAFNOSUPPORT;
    // any other failure maps to WSAENETDOWN.
    const int fd = link::openHub();
    if (fd == -EAFNOSUPPORT) return fail(WSAEAFNOSUPPORT), INVALID_SOCKET;
    if (fd < 0) return fail(WSAENETDOWN), INVALID_SOCKET;
    // The Hello body is a role byte followed by the process id. The hub's Address answer carries
    // the network in its first 4 bytes and the node in the next 6.
    std::vector<std::uint8_t> hello{datagram ? ipxwire::RoleDatagram : ipxwire::RoleSpx};
    ipxwire::putU32(hello, link::processId());
    std::uint8_t address[ipxwire::kAddressBody];
    if (sendRecord(fd, ipxwire::Hello, hello) < 0 ||
        readAnswer(fd, ipxwire::Address, address, sizeof address) < 0) {
        // The link is closed when the handshake fails, so the descriptor does not outlive the
        // failed call.
        os::close(fd);
        return fail(WSAENETDOWN), INVALID_SOCKET;
    }
    IpxSocket socket;
    socket.spx = !datagram;
    socket.packetType = datagram ? protocol - NSPROTO_IPX : 0;
    std::memcpy(socket.local.network.data(), address, 4);
    std::memcpy(socket.local.node.data(), address + 4, 6);
    {
        std::lock_guard lock(tableLock);
        table[fd] = socket;
    }
    // store replaces whatever flags the slot held before. Every new socket starts out framed.
    if (os::FdSlot* slot = os::fdSlot(fd)) slot->flags.store(os::kIpx | os::kIpxFramed);
    return static_cast<SOCKET>(fd);
}

namespace ipx {

// When the descriptor has a slot, its kIpx flag decides. Only descriptors without a slot fall back
// to the table.
bool isIpx(int fd) {
    const os::FdSlot* slot = os::fdSlot(fd);
    if (slot) return slot->flags.load() & os::kIpx;
    std::lock_guard lock(tableLock);
    return table.contains(fd);
}

bool isFramed(int fd) {
    const os::FdSlot* slot = os::fdSlot(fd);
    return slot && (slot->flags.load() & os::kIpxFramed);
}

// Returns true only for a connected SPX socket. For a pending non-blocking connect whose answer
// spxConnectAnswer reports as arrived, it first takes that answer and, on failure, keeps the error
// for SO_ERROR.
bool settle(int fd) {
    IpxSocket s;
    if (!lookup(fd, &s) || !s.spx) return false;
    if (s.state == SpxState::Connected) return true;
    if (s.state != SpxState::Connecting || link::spxConnectAnswer(fd) == 0) return false;
    const int error = takeConnectAnswer(fd, kAnswerMs);
    if (error) update(fd, [error](IpxSocket& x) { x.error = error; });
    return error == 0;
}

// Every failure here goes through fail. bindAtHub records both the bound number and the bound
// state in the table.
int bind(int fd, const sockaddr* name, int length) {
    IpxAddr address;
    int error = 0;
    if (!readIpxAddress(name, length, &address, &error)) return fail(error);
    IpxSocket s;
    if (!lookup(fd, &s)) return fail(WSAENOTSOCK);
    // A second bind fails. So does a bind after connect or sendTo, since both of those bind the
    // socket implicitly.
    if (s.bound) return fail(WSAEINVAL);
    if (const int rc = bindAtHub(fd, address.socket, s.reuse)) return fail(rc);
    return 0;
}

int listen(int fd) {
    IpxSocket s;
    if (!lookup(fd, &s)) return fail(WSAENOTSOCK);
    if (!s.spx) return fail(WSAEOPNOTSUPP);
    // The socket must be bound and still Open, so calling listen twice fails with WSAEINVAL.
    if (!s.bound || s.state != SpxState::Open) return fail(WSAEINVAL);
    std::uint8_t status = ipxwire::Invalid;
    if (sendRecord(fd, ipxwire::Listen, {}) < 0 ||
        readAnswer(fd, ipxwire::Listening, &status, 1) < 0)
        return fail(WSAENETDOWN);
    if (status != ipxwire::Ok) return fail(WSAEINVAL);
    update(fd, [](IpxSocket& x) { x.state = SpxState::Listening; });
    setFlags(fd, os::kListening, 0);
    return 0;
}

SOCKET accept(int fd, sockaddr* address, int* length) {
    IpxSocket listener;
    if (!lookup(fd, &listener)) return fail(WSAENOTSOCK), INVALID_SOCKET;
    if (listener.state != SpxState::Listening) return fail(WSAEINVAL), INVALID_SOCKET;
    // The address buffer is checked before any read, so a bad buffer does not consume a waiting
    // connection.
    if (!ipxAddressFits(address, length)) return fail(WSAEFAULT), INVALID_SOCKET;
    constexpr std::size_t kSize = ipxwire::kHeaderSize + ipxwire::kIncomingBody;
    std::uint8_t incoming[kSize];
    const bool blocking = os::isNonBlocking(fd) == 0;
    long rc = link::peek(fd, incoming, kSize);
    // A non-blocking listener without a whole Incoming record gives WSAEWOULDBLOCK.
    // sockwatch::noteAccept is called on this path and again after the read below.
    if (rc >= 0 && rc < static_cast<long>(kSize) && !blocking) {
        sockwatch::noteAccept(fd);
        return fail(WSAEWOULDBLOCK), INVALID_SOCKET;
    }
    // A blocking listener waits without limit for the whole record. If the peek failed, rc keeps
    // that error.
    if (rc >= 0) rc = link::readExact(fd, incoming, kSize, -1);
    sockwatch::noteAccept(fd);
    if (rc < 0) return linkFailure(rc), INVALID_SOCKET;
    // Any record other than Incoming is reported as the network being down.
    if (incoming[0] != ipxwire::Incoming) return fail(WSAENETDOWN), INVALID_SOCKET;

    // The accepting end is a link of its own, joined to the connecting socket by the hub.
    const int joined = link::openHub();
    if (joined < 0) return fail(WSAENETDOWN), INVALID_SOCKET;
    // The join Hello is the join role byte and the process id, followed by the first four body
    // bytes of the Incoming record.
    std::vector<std::uint8_t> hello{ipxwire::RoleJoin};
    ipxwire::putU32(hello, link::processId());
    hello.insert(hello.end(), incoming + ipxwire::kHeaderSize, incoming + ipxwire::kHeaderSize + 4);
    std::uint8_t node[ipxwire::kAddressBody];
    std::uint8_t answer[ipxwire::kConnectedBody];
    // The hub answers a join with an Address record and then a Connected record. A link failure at
    // any of these steps closes the new link.
    if (sendRecord(joined, ipxwire::Hello, hello) < 0 ||
        readAnswer(joined, ipxwire::Address, node, sizeof node) < 0 ||
        readAnswer(joined, ipxwire::Connected, answer, sizeof answer) < 0) {
        os::close(joined);
        return fail(WSAENETDOWN), INVALID_SOCKET;
    }
    // A non-Ok status means the connection was lost before it was joined, which is reported as
    // WSAECONNRESET.
    if (answer[0] != ipxwire::Ok) {
        os::close(joined);
        return fail(WSAECONNRESET), INVALID_SOCKET;
    }
    IpxSocket socket;
    socket.spx = true;
    socket.state = SpxState::Connected;
    // The accepted socket reports the listener's local address, socket number included.
    socket.local = listener.local;
    socket.bound = true;
    socket.peer = ipxwire::getAddress(answer + 1);
    {
        std::lock_guard lock(tableLock);
        table[joined] = socket;
    }
    // The slot gets no kIpxFramed flag, because the joined link carries raw stream bytes like a
    // connected SPX socket.
    if (os::FdSlot* slot = os::fdSlot(joined)) slot->flags.store(os::kIpx | os::kConnectCalled);
    // The new socket takes the listener's blocking mode. The descriptor pair is then handed to
    // sockwatch::inherit.
    if (!blocking) os::setNonBlocking(joined, true);
    sockwatch::inherit(fd, joined);
    // The peer's address is written last, so it is written only when the accept succeeded.
    writeIpxAddress(socket.peer, address, length);
    return static_cast<SOCKET>(joined);
}

int connect(int fd, const sockaddr* name, int length) {
    IpxAddr to;
    int error = 0;
    if (!readIpxAddress(name, length, &to, &error)) return fail(error);
    IpxSocket s;
    if (!lookup(fd, &s)) return fail(WSAENOTSOCK);
    if (!s.spx) return fail(WSAEOPNOTSUPP);
    // Connecting gives WSAEALREADY and Connected gives WSAEISCONN. A Listening or Failed socket
    // cannot connect at all.
    switch (s.state) {
        case SpxState::Connected:
            return fail(WSAEISCONN);
        case SpxState::Connecting:
            return fail(WSAEALREADY);
        case SpxState::Listening:
        case SpxState::Failed:
            return fail(WSAEINVAL);
        case SpxState::Open:
            break;
    }
    // An unbound socket is first given a dynamic socket number at the hub.
    if (!s.bound)
        if (const int rc = bindAtHub(fd, 0, s.reuse)) return fail(rc);
    std::vector<std::uint8_t> request;
    ipxwire::putAddress(request, to);
    // The state becomes Connecting before the request is sent, so a later settle can take the
    // answer off the link.
    update(fd, [](IpxSocket& x) { x.state = SpxState::Connecting; });
    setFlags(fd, os::kSpxConnecting, 0);
    if (sendRecord(fd, ipxwire::Connect, request) < 0) {
        update(fd, [](IpxSocket& x) { x.state = SpxState::Failed; });
        setFlags(fd, 0, os::kSpxConnecting);
        return fail(WSAENETDOWN);
    }
    // A non-blocking socket returns once the request is sent. settle, reached from send, recv, the
    // readable count, SO_ERROR and getpeername, takes the answer later.
    if (os::isNonBlocking(fd) == 1) return fail(WSAEWOULDBLOCK);
    // A blocking socket waits without limit for the hub's answer.
    if (const int rc = takeConnectAnswer(fd, -1)) return fail(rc);
    return 0;
}

int sendTo(int fd, const char* buffer, int length, const sockaddr* to, int toLength) {
    if (length < 0 || (buffer == nullptr && length > 0)) return fail(WSAEFAULT);
    IpxSocket s;
    if (!lookup(fd, &s)) return fail(WSAENOTSOCK);
    if (s.spx) {
        // An SPX socket that is connected, or that settle has just connected, sends raw bytes on
        // its link, and `to` is ignored. Otherwise it gives WSAENOTCONN.
        if (s.state == SpxState::Connected || settle(fd)) {
            const long n = os::send(fd, buffer, static_cast<std::size_t>(length), 0);
            return n >= 0 ? static_cast<int>(n) : failErrno(static_cast<int>(n));
        }
        return fail(WSAENOTCONN);
    }
    // A datagram socket keeps no default peer, so every send needs `to`.
    if (to == nullptr) return fail(WSAENOTCONN);
    IpxAddr address;
    int error = 0;
    if (!readIpxAddress(to, toLength, &address, &error)) return fail(error);
    if (static_cast<std::size_t>(length) > ipxwire::kMaxDatagram) return fail(WSAEMSGSIZE);
    // A broadcast destination needs SO_BROADCAST to be set first, or the send fails with
    // WSAEACCES.
    if (address.broadcastNode() && !s.broadcast) return fail(WSAEACCES);
    if (!s.bound)
        if (const int rc = bindAtHub(fd, 0, s.reuse)) return fail(rc);
    // The body is the destination address, then one packet-type byte, then the data.
    std::vector<std::uint8_t> body;
    ipxwire::putAddress(body, address);
    body.push_back(static_cast<std::uint8_t>(s.packetType));
    body.insert(body.end(), buffer, buffer + length);
    if (const int rc = sendRecord(fd, ipxwire::Datagram, body); rc < 0) return linkFailure(rc);
    // Once the whole record is written, the full length counts as sent.
    return length;
}

int recvFrom(int fd, char* buffer, int length, int flags, sockaddr* from, int* fromLength) {
    if (length < 0 || (buffer == nullptr && length > 0)) return fail(WSAEFAULT);
    IpxSocket s;
    if (!lookup(fd, &s)) return fail(WSAENOTSOCK);
    // The address buffer is checked before reading, so a datagram is not taken off the link and
    // then lost to a bad `from`.
    if (!ipxAddressFits(from, fromLength)) return fail(WSAEFAULT);
    if (s.spx) {
        if (s.state == SpxState::Connected || settle(fd)) {
            const long n = os::recv(fd, buffer, static_cast<std::size_t>(length), flags);
            sockwatch::noteRecv(fd);
            return n >= 0 ? static_cast<int>(n) : failErrno(static_cast<int>(n));
        }
        return fail(WSAENOTCONN);
    }
    // An unbound datagram socket cannot receive and fails with WSAEINVAL.
    if (!s.bound) return fail(WSAEINVAL);
    std::vector<std::uint8_t> record;
    // With MSG_PEEK the datagram stays on the link for the next call.
    const long rc = nextDatagram(fd, (flags & MSG_PEEK) != 0, &record);
    sockwatch::noteRecv(fd);
    if (rc < 0) return linkFailure(rc);
    if (rc == 0) return fail(WSAEWOULDBLOCK);
    const std::uint8_t* body = record.data() + ipxwire::kHeaderSize;
    // The data follows the datagram header, and the sender's address starts the body.
    const std::size_t dataSize = record.size() - ipxwire::kHeaderSize - ipxwire::kDatagramHeader;
    // For example, a 100-byte datagram read into a 64-byte buffer copies 64 bytes and then fails
    // with WSAEMSGSIZE.
    const std::size_t copied = std::min(dataSize, static_cast<std::size_t>(length));
    if (copied > 0) std::memcpy(buffer, body + ipxwire::kDatagramHeader, copied);
    // The sender's address is written even when the datagram was cut short.
    writeIpxAddress(ipxwire::getAddress(body), from, fromLength);
    // As on Windows, a datagram larger than the buffer fills it and the rest is lost.
    if (copied < dataSize) return fail(WSAEMSGSIZE);
    return static_cast<int>(copied);
}

int bytesReadable(int fd, u_long* count) {
    IpxSocket s;
    if (!lookup(fd, &s)) return fail(WSAENOTSOCK);
    *count = 0;
    if (s.spx) {
        if (s.state == SpxState::Connected || settle(fd)) {
            // For SPX the count is whatever bytes the link holds, since a connected link carries
            // raw data.
            const long n = link::waiting(fd);
            if (n < 0) return failErrno(static_cast<int>(n));
            *count = static_cast<u_long>(n);
        }
        return 0;
    }
    // The data bytes of the whole datagrams waiting, as Windows counts a datagram socket's queue.
    const long waiting = link::waiting(fd);
    if (waiting <= 0) return 0;
    // The peek is capped at 64 KiB. A record cut by the cap is not whole, so counting stops there.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(waiting, 1L << 16)));
    const long n = link::peek(fd, bytes.data(), bytes.size());
    if (n <= 0) return 0;
    std::span<const std::uint8_t> rest(bytes.data(), static_cast<std::size_t>(n));
    // Only whole datagram records count, each by its data bytes. For example, two datagrams of 10
    // and 20 data bytes give 30.
    while (const auto r = ipxwire::nextRecord(rest)) {
        if (r->type == ipxwire::Datagram && r->body.size() >= ipxwire::kDatagramHeader)
            *count += static_cast<u_long>(r->body.size() - ipxwire::kDatagramHeader);
        rest = rest.subspan(r->size);
    }
    return 0;
}

// Setting *handled to false tells the caller to treat the option as an ordinary socket option.
int setOption(int fd, int level, int name, const char* value, int length, bool* handled) {
    *handled = true;
    const bool ours = (level == NSPROTO_IPX && name == IPX_PTYPE) ||
                      (level == SOL_SOCKET && (name == SO_BROADCAST || name == SO_REUSEADDR));
    if (!ours) {
        // An unknown option at the IPX level is an error here rather than being passed on.
        if (level == NSPROTO_IPX) return fail(WSAENOPROTOOPT);
        *handled = false;
        return 0;
    }
    if (value == nullptr || length < 1) return fail(WSAEFAULT);
    // A value shorter than an int is read as one unsigned byte. For example, a length of 1 with a
    // value of 0x01 gives 1.
    int v = 0;
    if (length >= static_cast<int>(sizeof v))
        std::memcpy(&v, value, sizeof v);
    else
        v = static_cast<unsigned char>(value[0]);
    IpxSocket s;
    if (!lookup(fd, &s)) return fail(WSAENOTSOCK);
    // SO_BROADCAST applies only to datagram sockets.
    if (name == SO_BROADCAST && s.spx) return fail(WSAENOPROTOOPT);
    update(fd, [&](IpxSocket& x) {
        // The packet type keeps only the low 8 bits, so 0x104 is stored as 4.
        if (level == NSPROTO_IPX)
            x.packetType = v & 0xFF;
        else if (name == SO_BROADCAST)
            x.broadcast = v != 0;
        else
            x.reuse = v != 0;
    });
    return 0;
}

int getOption(int fd, int level, int name, char* value, int* length, bool* handled) {
    *handled = true;
    IpxSocket s;
    if (!lookup(fd, &s)) return fail(WSAENOTSOCK);
    int v = 0;
    if (level == NSPROTO_IPX && name == IPX_PTYPE) {
        v = s.packetType;
    } else if (level == SOL_SOCKET && name == SO_BROADCAST) {
        v = s.broadcast;
    } else if (level == SOL_SOCKET && name == SO_REUSEADDR) {
        v = s.reuse;
    } else if (level == SOL_SOCKET && name == SO_TYPE) {
        v = s.spx ? SOCK_STREAM : SOCK_DGRAM;
    } else if (level == SOL_SOCKET && name == SO_ERROR && s.spx && s.state != SpxState::Connected) {
        settle(fd);
        update(fd, [&v](IpxSocket& x) { v = std::exchange(x.error, 0); });
    } else if (level == NSPROTO_IPX) {
        return fail(WSAENOPROTOOPT);
    } else {
        *handled = false;
        return 0;
    }
    if (value == nullptr || length == nullptr || *length < static_cast<int>(sizeof v))
        return fail(WSAEFAULT);
    std::memcpy(value, &v, sizeof v);
    *length = sizeof v;
    return 0;
}

int localName(int fd, sockaddr* name, int* length) {
    IpxSocket s;
    if (!lookup(fd, &s)) return fail(WSAENOTSOCK);
    // Unlike accept, this call rejects a null `name`.
    if (name == nullptr || !ipxAddressFits(name, length)) return fail(WSAEFAULT);
    // A socket that was never bound, explicitly or implicitly, has no local name.
    if (!s.bound) return fail(WSAEINVAL);
    writeIpxAddress(s.local, name, length);
    return 0;
}

int peerName(int fd, sockaddr* name, int* length) {
    // settle is true only for a connected SPX socket. Any other socket that is in the table,
    // datagram sockets included, gets WSAENOTCONN.
    if (!settle(fd)) {
        IpxSocket s;
        return fail(lookup(fd, &s) ? WSAENOTCONN : WSAENOTSOCK);
    }
    IpxSocket s;
    lookup(fd, &s);
    if (name == nullptr || !ipxAddressFits(name, length)) return fail(WSAEFAULT);
    writeIpxAddress(s.peer, name, length);
    return 0;
}

// Removes the entry so that a later socket reusing the descriptor starts without it.
void forget(int fd) {
    std::lock_guard lock(tableLock);
    table.erase(fd);
}

}  // namespace ipx
}  // namespace platform::winsock
