// What one device search is asked to do.
#pragma once

#include <optional>
#include <vector>

#include "config/discovery/discovery_wire.h"
#include "config/discovery/interfaces.h"
#include "config/discovery/product_info.h"
#include "platform/wintypes.h"

namespace discovery {

struct SearchRequest {
    // T: seconds of silence that end the collection on an interface, and the longest wait for
    // each reply to a device query.
    int timeoutSeconds = 1;
    // The interfaces to search from; nullopt: the machine's interface list.
    std::optional<std::vector<NetInterface>> interfaces;
    // The product table the port counts come from (a copy: the search's threads read it).
    ProductInfoTable products;
    // Where the discover query goes: the limited broadcast on the device port. Tests on loopback
    // name a device's own address instead, so that nothing is broadcast outside a network of
    // their own.
    ULONG discoverAddr = 0xFFFFFFFFU;  // network order
    USHORT devicePort = kDevicePort;   // host order
};

}  // namespace discovery
