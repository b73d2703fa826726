// IPX and SPX over Windows Sockets (address family 6): the names the system uses.
//
// On this platform IPX runs over an emulated network reached through VSP_IPX_HUB (a loopback
// address and port of the hub, tools/ipxhub). Without it, socket(AF_IPX, ...) fails with
// WSAEAFNOSUPPORT, as on a machine without IPX. Each process has one node address on that
// network; the hub's network number is the network's.
//
// What is given: datagram sockets (SOCK_DGRAM, NSPROTO_IPX to NSPROTO_IPX + 255: the packet
// type) with bind (socket 0: a dynamic number), sendto (directed, or broadcast to node
// FF-FF-FF-FF-FF-FF when SO_BROADCAST is on), recvfrom, FIONREAD (the data bytes of the whole
// datagrams waiting), IPX_PTYPE, SO_REUSEADDR, getsockname; SPX stream sockets (SOCK_STREAM,
// NSPROTO_SPX or NSPROTO_SPXII) with bind, listen, accept, connect (blocking, or non-blocking and
// completed through select: writable once connected, in the exception set and SO_ERROR when
// refused), send, recv, shutdown, getpeername. A connected SPX socket is a byte stream, as SPX
// is used here (no message boundaries).
// Left out: connect on datagram sockets, SOCK_SEQPACKET, FD_CONNECT of WSAAsyncSelect for SPX,
// the IPX option set beyond IPX_PTYPE. A connect to an address where no SPX socket listens is
// refused at once rather than timing out. An SPX connect completes when the listening process
// accepts it, so a blocking connect waits for that accept.
#pragma once

#include "platform/winsock.h"

constexpr int NSPROTO_IPX = 1000;
constexpr int NSPROTO_SPX = 1256;
constexpr int NSPROTO_SPXII = 1257;

// Socket option at level NSPROTO_IPX: the IPX packet type of what the socket sends (int).
constexpr int IPX_PTYPE = 0x4000;

// The IPX socket address (14 bytes).
struct sockaddr_ipx {
    short sa_family;     // AF_IPX
    char sa_netnum[4];   // network number, network byte order
    char sa_nodenum[6];  // node address
    u_short sa_socket;   // socket number, network byte order
};
static_assert(sizeof(sockaddr_ipx) == 14);
