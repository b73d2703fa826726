// The emulated IPX network: the protocol between the hub (tools/ipxhub) and the processes that
// attach to it (the sockets stand-in, devsim, tests). Pure encoding; no I/O.
//
// The hub listens on a loopback TCP address (VSP_IPX_HUB, "127.x.y.z:port"). Every IPX or SPX
// socket of a process is one TCP connection to the hub. The connection carries records:
//
//     type(1)  length(2, big-endian, of the body)  body(length)
//
// until an SPX connection is established on it; from then on it carries the SPX stream's bytes
// unframed, and the hub copies them to and from the connection of the other end.
//
// Addresses are 12 bytes: network(4) node(6) socket(2), all in network byte order. Network 0
// in a destination means the hub's own network. Node FF-FF-FF-FF-FF-FF is broadcast.
//
// Client to hub                              Hub to client
//   Hello   role(1) pid(4) [connId(4)]         Address  network(4) node(6)       (always first)
//   Bind    socket(2) reuse(1)                 Bound    status(1) socket(2)
//   Datagram to(12) packetType(1) data         Datagram from(12) packetType(1) data
//   Listen                                     Listening status(1)
//   Connect to(12)                             Connected status(1) peer(12)     then unframed
//                                              Incoming connId(4) from(12)      (to a listener)
//
// Roles: 'D' an IPX datagram socket, 'S' an SPX socket, 'J' the accepting end of an SPX
// connection announced by Incoming (the hello carries its connId; the hub answers Address, then
// Connected). Each process (by pid) gets one node address for all its sockets. Socket 0 in Bind
// asks for a dynamic socket number (0x4000-0x7FFF). A socket number may be bound twice on a node
// only when both binds ask for reuse; a datagram then reaches every socket bound to it.
// Broadcast datagrams reach every datagram socket bound to the destination socket number except
// the sender. Datagrams to nowhere are dropped, as on a real network.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace ipxwire {

constexpr std::size_t kHeaderSize = 3;
constexpr std::size_t kAddressSize = 12;
constexpr std::size_t kMaxDatagram = 546;                  // data bytes of one IPX packet
constexpr std::size_t kMaxBody = kAddressSize + 1 + 1024;  // larger bodies break the link
constexpr std::uint16_t kDynamicFirst = 0x4000;
constexpr std::uint16_t kDynamicLast = 0x7FFF;

enum Type : std::uint8_t {
    Hello = 'H',
    Address = 'A',
    Bind = 'B',
    Bound = 'b',
    Datagram = 'D',
    Listen = 'L',
    Listening = 'l',
    Connect = 'K',
    Connected = 'k',
    Incoming = 'I',
};

enum Role : std::uint8_t { RoleDatagram = 'D', RoleSpx = 'S', RoleJoin = 'J' };

// Status of Bound, Listening and Connected.
enum Status : std::uint8_t {
    Ok = 0,
    InUse = 1,    // Bound: the socket number is taken
    Refused = 2,  // Connected: no SPX listener at that address
    Invalid = 3,  // the request does not fit the connection's state
};

struct IpxAddr {
    std::array<std::uint8_t, 4> network{};
    std::array<std::uint8_t, 6> node{};
    std::uint16_t socket = 0;  // host byte order here; big-endian on the wire

    bool broadcastNode() const {
        for (auto b : node)
            if (b != 0xFF) return false;
        return true;
    }
    bool operator==(const IpxAddr&) const = default;
};

inline void putAddress(std::vector<std::uint8_t>& out, const IpxAddr& a) {
    out.insert(out.end(), a.network.begin(), a.network.end());
    out.insert(out.end(), a.node.begin(), a.node.end());
    out.push_back(static_cast<std::uint8_t>(a.socket >> 8));
    out.push_back(static_cast<std::uint8_t>(a.socket));
}

inline IpxAddr getAddress(const std::uint8_t* p) {
    IpxAddr a;
    std::memcpy(a.network.data(), p, 4);
    std::memcpy(a.node.data(), p + 4, 6);
    a.socket = static_cast<std::uint16_t>((p[10] << 8) | p[11]);
    return a;
}

inline void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline std::uint32_t getU32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

// One whole record: header and body.
inline std::vector<std::uint8_t> record(Type type, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize + body.size());
    out.push_back(type);
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The record at the start of `bytes`, when it is whole.
struct RecordView {
    Type type;
    std::span<const std::uint8_t> body;
    std::size_t size;  // header and body
};
inline std::optional<RecordView> nextRecord(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderSize) return std::nullopt;
    const std::size_t length = (std::size_t{bytes[1]} << 8) | bytes[2];
    if (bytes.size() < kHeaderSize + length) return std::nullopt;
    return RecordView{static_cast<Type>(bytes[0]), bytes.subspan(kHeaderSize, length),
                      kHeaderSize + length};
}

// Body sizes of the fixed records.
constexpr std::size_t kAddressBody = 10;
constexpr std::size_t kBoundBody = 3;
constexpr std::size_t kConnectedBody = 1 + kAddressSize;
constexpr std::size_t kIncomingBody = 4 + kAddressSize;
constexpr std::size_t kDatagramHeader = kAddressSize + 1;  // before the data

}  // namespace ipxwire
