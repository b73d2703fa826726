// The IPX service of a slot: literal addresses, lookups and the write-back of a changed cache.
#include "common/ipxservice.h"

#include <cstring>

#include "common/sap.h"
#include "common/servicetext.h"

namespace {

// Reads `count` bytes of two hexadecimal digits each from *text; advances it.
bool readHexBytes(const char** text, BYTE* out, int count) {
    for (int i = 0; i < count; ++i) {
        const int high = HexDigit((*text)[0]);
        const int low = high < 0 ? -1 : HexDigit((*text)[1]);
        if (low < 0) return false;
        out[i] = static_cast<BYTE>((high << 4) | low);
        *text += 2;
    }
    return true;
}

}  // namespace

bool ParseIpxLiteral(const char* text, IpxAddress* out) {
    IpxAddress a{};
    a.family = AF_IPX_FAMILY;
    BYTE socket[2];
    if (!readHexBytes(&text, a.netnum, 4) || *text++ != ':' || !readHexBytes(&text, a.nodenum, 6) ||
        *text++ != ':' || !readHexBytes(&text, socket, 2) || *text != '\0')
        return false;
    std::memcpy(&a.socket, socket, 2);
    *out = a;
    return true;
}

int ResolveIpxService(const ServiceEntry& entry, sockaddr_ipx* spx, IpxAddress* found,
                      bool* changed) {
    *changed = false;
    char name[SERV_ADDR_SIZE];
    CopyTruncated(name, sizeof name, FieldText(entry.addr));
    IpxAddress address = entry.ipxAddr;
    if (std::strchr(name, ':') != nullptr) {
        if (!ParseIpxLiteral(name, &address)) return -1;
    } else {
        int wasFound = 0;
        nwFindService(nullptr, nullptr, name, &address, &wasFound);
        if (!wasFound) return -1;
        *changed = std::memcmp(address.netnum, entry.ipxAddr.netnum, 4) != 0 ||
                   std::memcmp(address.nodenum, entry.ipxAddr.nodenum, 6) != 0;
    }
    *found = address;
    *spx = sockaddr_ipx{};
    spx->sa_family = AF_IPX;
    std::memcpy(spx->sa_netnum, address.netnum, 4);
    std::memcpy(spx->sa_nodenum, address.nodenum, 6);
    spx->sa_socket = htons(static_cast<u_short>(ntohs(address.socket) + SPX_SOCKET_OFFSET));
    return 0;
}

int ResolveIpxServiceForPort(PortTable& table, int port, int slot, int count, sockaddr_ipx* spx) {
    if (slot < 0 || slot >= NUM_SERVICES) return -1;
    const PortSettings settings = GetPortSettings(table, port);
    IpxAddress found;
    bool changed = false;
    const ServiceEntry& entry = settings.serv[slot];
    if (ResolveIpxService(entry, spx, &found, &changed) != 0) {
        // A failed lookup ends with network 0 in its address, so that the next one broadcasts;
        // but the lookup ran on a copy, and every attempt reloads the cache from the registry.
        // Without this, a device that moved to another node would be asked for at its old node
        // at every attempt and never found again: forget the cached network, here for the
        // passes still to come and in the registry for the attempts after them. Only that one
        // value is written: the table is the engine's copy of a moment ago, and saving all of it
        // would undo whatever the user has saved since.
        static constexpr BYTE kNoNetwork[4] = {};
        const bool literal = FieldText(entry.addr).find(':') != std::string_view::npos;
        if (!literal && std::memcmp(entry.ipxAddr.netnum, kNoNetwork, 4) != 0) {
            IpxAddress forgotten = entry.ipxAddr;
            std::memset(forgotten.netnum, 0, 4);
            SetServiceIpxAddress(table, port, slot, forgotten);
            ForgetServiceIpxNetwork(FieldText(settings.name), slot, entry);
        }
        return -1;
    }
    if (changed) {
        SetServiceIpxAddress(table, port, slot, found);
        SavePortTable(table, count, nullptr);
    }
    return 0;
}

void RefreshIpxServiceAddress(ServiceEntry* entry, HWND owner) {
    // A literal address names itself; only a service name is looked up. A name that is not
    // found leaves network 0 in the cache, so the next lookup starts with a broadcast.
    if (FieldText(entry->addr).find(':') != std::string_view::npos) return;
    char name[SERV_ADDR_SIZE];
    CopyTruncated(name, sizeof name, FieldText(entry->addr));
    int found = 0;
    nwFindService(owner, nullptr, name, &entry->ipxAddr, &found);
}
