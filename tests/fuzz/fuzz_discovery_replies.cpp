// libFuzzer target: the decoders of the three discovery replies (discover, TCP ports, names),
// each given the same datagram, as a device or anyone on the network may send it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "config/discovery/discovery_wire.h"

using namespace discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> reply(data, size);

    DiscoverReply found;
    const bool listed = DecodeDiscoverReply(reply, &found);
    if (listed == IsIgnoredProduct(found.productId[0], found.productId[1])) __builtin_trap();

    std::uint16_t ports[2] = {0, 0};
    if (DecodePortsReply(reply, ports) != (size > 3 && data[3] == kPortsReply)) __builtin_trap();

    NamesReply names;
    if (DecodeNamesReply(reply, &names)) {
        // A name is at most 32 characters, none of them a zero byte, and never starts with 0xFF.
        for (const std::string* name :
             {&names.portNames[0], &names.portNames[1], &names.deviceName}) {
            if (name->size() > kNameField - 1) __builtin_trap();
            if (std::memchr(name->data(), 0, name->size()) != nullptr) __builtin_trap();
            if (!name->empty() && static_cast<std::uint8_t>((*name)[0]) == 0xFF) __builtin_trap();
        }
    }
    return 0;
}
