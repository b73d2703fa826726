// The IPX service of a port's slot, as the connection manager connects to it: the SPX address of
// a service given by name (found with a SAP lookup) or by a literal address, and the write-back
// of a cached address that the lookup found changed.
#pragma once

#include "common/settings.h"
#include "platform/wsipx.h"

// The SPX socket of a service is its advertised socket number plus this (modulo 0x10000).
constexpr USHORT SPX_SOCKET_OFFSET = 0x1000;

// Reads a literal IPX address "NNNNNNNN:HHHHHHHHHHHH:SSSS" (network, node, socket; hexadecimal,
// two digits a byte, high nibble first). Returns false for any other text.
bool ParseIpxLiteral(const char* text, IpxAddress* out);

// Resolves a kind 2 slot to the SPX address to connect to. A text with ':' is a literal address,
// used without a lookup. Otherwise the name is looked up without a window, starting from (and
// directed at, when its network number is not 0) a copy of the slot's cached address; *found
// receives what the lookup found and *changed tells whether its network or node differs from
// the cache. Returns 0, or -1 when the literal is malformed or the lookup finds nothing.
int ResolveIpxService(const ServiceEntry& entry, sockaddr_ipx* spx, IpxAddress* found,
                      bool* changed);

// The engine's step before an SPX connect: resolves slot `slot` of `port`; when the lookup found
// a changed address, stores it in the table and writes the settings of ports 0 to count-1 back
// to the registry. When the lookup of a name with a cached network fails, the network is
// cleared in the table and in that slot's registry value alone, so the next lookup broadcasts.
// Returns 0 with *spx filled, or -1.
int ResolveIpxServiceForPort(PortTable& table, int port, int slot, int count, sockaddr_ipx* spx);
