// devsim's side of the emulated IPX network: links to the hub (protocol in platform/ipxwire.h)
// opened and set up with blocking requests, which the hub answers at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ipxwire.h"
#include "tools/devsim/net.h"

namespace devsim {

struct IpxLink {
    Fd fd;
    ipxwire::IpxAddr local;  // network and node from the hub; socket once bound
};

// Opens a link with role 'D' or 'S' and binds it to `socket` (0: dynamic). For role 'S' with
// `listen`, makes it an SPX listener. On failure returns an invalid fd and a message.
IpxLink ipxOpen(ipxwire::Role role, std::uint16_t socket, bool reuse, bool listen,
                std::string* error);

// Joins the SPX connection `connId` that the hub announced to a listener. Returns the
// connected link (its stream bytes unframed from now on) and the peer's address.
IpxLink ipxJoin(std::uint32_t connId, ipxwire::IpxAddr* peer, std::string* error);

// Sends one record (blocking).
bool ipxSend(int fd, ipxwire::Type type, const std::vector<std::uint8_t>& body);

// "NNNNNNNN:NN-NN-NN-NN-NN-NN:SSSS".
std::string ipxText(const ipxwire::IpxAddr& address);

}  // namespace devsim
