/*
 * Builds the 18-byte queries and decodes the three kinds of reply from raw datagrams. Every field
 * is read through byteAt, so a short reply or an offset past 512 reads as zero instead of leaving
 * the buffer. Names come out of fixed 33-byte fields through nameAt, and ports come out as
 * little-endian byte pairs.
 */
#include "config/discovery/discovery_wire.h"

#include <algorithm>

namespace discovery {
namespace {

// The byte at `offset` of the zeroed receive buffer the reply was read into.
std::uint8_t byteAt(std::span<const std::uint8_t> reply, std::size_t offset) {
    // For example, a 30-byte reply read at offset 31 gives 0, so a name cut off by the datagram's
    // end reads as terminated there.
    return offset < reply.size() && offset < kReplyBuffer ? reply[offset] : 0;
}

std::string nameAt(std::span<const std::uint8_t> reply, std::size_t offset) {
    const std::uint8_t first = byteAt(reply, offset);
    if (first == 0 || first == 0xFF) return {};
    std::string name;
    // With offset 97, bytes 97 to 129 are scanned: 32 characters followed by a zero at 129 make a
    // name, while 33 non-zero bytes give an empty string.
    for (std::size_t i = 0; i < kNameField; ++i) {
        const std::uint8_t c = byteAt(reply, offset + i);
        if (c == 0) return name;
        name.push_back(static_cast<char>(c));
    }
    return {};  // no terminator within the field: not a name
}

}  // namespace

std::array<std::uint8_t, kQueryLength> MakeQuery(std::uint8_t command) {
    std::array<std::uint8_t, kQueryLength> query{};
    query[kCommandOffset] = command;
    return query;
}

bool IsIgnoredProduct(char first, char second) {
    // For example, 'A','7' is ignored, while 'A','B' and 'X','1' are listed.
    return first == 'S' || first == 'M' || (first == 'A' && second >= '0' && second <= '9');
}

bool DecodeDiscoverReply(std::span<const std::uint8_t> reply, DiscoverReply* out) {
    out->productId[0] = static_cast<char>(byteAt(reply, kProductIdOffset));
    out->productId[1] = static_cast<char>(byteAt(reply, kProductIdOffset + 1));
    for (std::size_t i = 0; i < out->mac.size(); ++i) out->mac[i] = byteAt(reply, kMacOffset + i);
    // The product id and MAC are filled in even when the product is ignored.
    return !IsIgnoredProduct(out->productId[0], out->productId[1]);
}

bool DecodePortsReply(std::span<const std::uint8_t> reply, std::uint16_t (&ports)[2]) {
    if (byteAt(reply, kCommandOffset) != kPortsReply) return false;
    for (int k = 0; k < 2; ++k) {
        const std::size_t at = kTcpPortOffsets[k];
        // Bytes 0x39 then 0x30 give 0x3039, that is 12345.
        ports[k] = static_cast<std::uint16_t>(byteAt(reply, at) | (byteAt(reply, at + 1) << 8));
    }
    return true;
}

bool DecodeNamesReply(std::span<const std::uint8_t> reply, NamesReply* out) {
    if (byteAt(reply, kCommandOffset) != kNamesReply) return false;
    for (int k = 0; k < 2; ++k) out->portNames[k] = nameAt(reply, kPortNameOffsets[k]);
    out->deviceName = nameAt(reply, kDeviceNameOffset);
    return true;
}

}  // namespace discovery
