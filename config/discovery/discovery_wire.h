// The device servers' discovery datagrams on UDP port 30718: the three queries and the decoders
// of their replies. Pure code without I/O, so the decoders are tested with tables of replies and
// fuzzed.
//
// Every query is 18 bytes: three zero bytes, the command, fourteen zero bytes. A reply is read
// as if into a zeroed buffer of 512 bytes: bytes beyond the datagram (or beyond 512) read as 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace discovery {

constexpr std::uint16_t kDevicePort = 30718;
constexpr std::size_t kQueryLength = 18;
constexpr std::size_t kReplyBuffer = 512;

constexpr std::uint8_t kDiscover = 0xF6;
constexpr std::uint8_t kGetPorts = 0xF8;
constexpr std::uint8_t kGetNames = 0xE2;
constexpr std::uint8_t kPortsReply = 0xF9;  // byte 3 of a good answer to kGetPorts
constexpr std::uint8_t kNamesReply = 0xD2;  // byte 3 of a good answer to kGetNames

// Offsets of the fields the search reads.
constexpr std::size_t kCommandOffset = 3;
constexpr std::size_t kProductIdOffset = 8;           // two characters
constexpr std::size_t kMacOffset = 24;                // six bytes
constexpr std::size_t kTcpPortOffsets[2] = {24, 72};  // little-endian u16 each
constexpr std::size_t kPortNameOffsets[2] = {31, 64};
constexpr std::size_t kDeviceNameOffset = 97;
constexpr std::size_t kNameField = 33;  // a name holds at most 32 characters and its terminator

std::array<std::uint8_t, kQueryLength> MakeQuery(std::uint8_t command);

struct DiscoverReply {
    char productId[2] = {0, 0};
    std::array<std::uint8_t, 6> mac{};
};
// Decodes an answer to kDiscover (its command byte is not checked). False when the product id
// marks a device the search does not list: one beginning with S or M, or with A and a digit.
bool DecodeDiscoverReply(std::span<const std::uint8_t> reply, DiscoverReply* out);
bool IsIgnoredProduct(char first, char second);

// Decodes an answer to kGetPorts: false unless byte 3 is kPortsReply. A port of 0 was not given.
bool DecodePortsReply(std::span<const std::uint8_t> reply, std::uint16_t (&ports)[2]);

struct NamesReply {
    std::string portNames[2];  // empty: not given
    std::string deviceName;
};
// Decodes an answer to kGetNames: false unless byte 3 is kNamesReply. A name counts only when its
// first byte is neither 0 nor 0xFF and a zero byte ends it within its 33 bytes.
bool DecodeNamesReply(std::span<const std::uint8_t> reply, NamesReply* out);

}  // namespace discovery
