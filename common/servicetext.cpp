/*
 * Converts a service slot to and from its registry text. ParseServiceText picks the form by
 * prefix: an IP text is split at its last colon into addr and note, while an IPX text hands its
 * 27-character address part to ParseIpxAddressText and keeps what follows as the name in addr.
 * FormatServiceText builds the same texts back, using FormatIpxAddressText for the address part.
 * CopyIfFits refuses a text too long for a fixed field; CopyTruncated cuts it.
 */
#include "common/servicetext.h"

#include <cstdio>
#include <cstring>

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

namespace {

// The value of the leading hexadecimal digits of a field; 0 when it starts with something else.
std::uint32_t HexField(std::string_view field) {
    std::uint32_t value = 0;
    for (char c : field) {
        const int digit = HexDigit(c);
        if (digit < 0) break;
        // Each digit shifts the value one nibble left, so "0ABC" gives 0xABC; the callers pass at
        // most 8 digits, which fit in 32 bits.
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
}

constexpr std::string_view IP_PREFIX = "IP:";
// Only these three characters are compared; the fourth, skipped by IPX_TEXT_START, may be any
// character.
constexpr std::string_view IPX_PREFIX = "IPX";
constexpr std::size_t IPX_TEXT_START = 4;  // "IPX:"
constexpr std::size_t NET_DIGITS = 8;
// Node byte i starts at 9 + 3*i: byte 5 starts at 24, and its two digits and separator end at 27,
// the length of the address part.
constexpr std::size_t NODE_START = 9;   // past the network number and its separator
constexpr std::size_t NODE_STRIDE = 3;  // two digits and a separator

}  // namespace

bool CopyIfFits(char* field, std::size_t size, std::string_view text) {
    // The terminator needs a byte: a 48-byte field takes 47 characters and refuses 48.
    if (size == 0 || text.size() >= size) return false;
    std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
    return true;
}

void CopyTruncated(char* field, std::size_t size, std::string_view text) {
    if (size == 0) return;
    const std::size_t n = text.size() < size ? text.size() : size - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

const char* ParseIpxAddressText(std::string_view text, ServiceEntry* entry) {
    if (text.size() < IPX_ADDR_TEXT_LEN) return nullptr;
    const std::uint32_t net = HexField(text.substr(0, NET_DIGITS));
    // Highest byte first, so network "0000ABCD" becomes 00 00 AB CD.
    entry->ipxAddr.netnum[0] = static_cast<BYTE>(net >> 24);
    entry->ipxAddr.netnum[1] = static_cast<BYTE>(net >> 16);
    entry->ipxAddr.netnum[2] = static_cast<BYTE>(net >> 8);
    entry->ipxAddr.netnum[3] = static_cast<BYTE>(net);
    for (std::size_t i = 0; i < 6; ++i)
        entry->ipxAddr.nodenum[i] =
            static_cast<BYTE>(HexField(text.substr(NODE_START + i * NODE_STRIDE, 2)));
    return text.data() + IPX_ADDR_TEXT_LEN;
}

char* FormatIpxAddressText(char* out, std::size_t size, const ServiceEntry& entry) {
    if (size < IPX_ADDR_TEXT_LEN + 1) return nullptr;
    const BYTE* net = entry.ipxAddr.netnum;
    const BYTE* node = entry.ipxAddr.nodenum;
    const unsigned long number = static_cast<unsigned long>(net[0]) << 24 |
                                 static_cast<unsigned long>(net[1]) << 16 |
                                 static_cast<unsigned long>(net[2]) << 8 | net[3];
    const int n = std::snprintf(out, size, "%08lX:%02X-%02X-%02X-%02X-%02X-%02X:", number, node[0],
                                node[1], node[2], node[3], node[4], node[5]);
    // snprintf returns the length of the formatted text; any length but 27 gives nullptr.
    return n == static_cast<int>(IPX_ADDR_TEXT_LEN) ? out + n : nullptr;
}

bool ParseServiceText(std::string_view text, ServiceEntry* entry) {
    if (text.empty() || text.size() > SERVICE_TEXT_MAX) return false;

    if (text.starts_with(IP_PREFIX)) {
        const std::string_view rest = text.substr(IP_PREFIX.size());
        const std::size_t colon = rest.rfind(':');
        const std::string_view addr =
            colon == std::string_view::npos ? rest : rest.substr(0, colon);
        const std::string_view note =
            colon == std::string_view::npos ? rest : rest.substr(colon + 1);
        // A cut "host:port" would name another host or lose the port, so an addr that does not
        // fit leaves the slot alone. The note is only shown to the user: cut it.
        if (!CopyIfFits(entry->addr, sizeof entry->addr, addr)) return false;
        CopyTruncated(entry->note, sizeof entry->note, note);
        entry->kind = SERV_IP;
        return true;
    }

    if (text.starts_with(IPX_PREFIX)) {
        // "IPX:" and the address part take 31 characters; a shorter text has no whole address.
        if (text.size() < IPX_TEXT_START + IPX_ADDR_TEXT_LEN) return false;
        const std::string_view rest = text.substr(IPX_TEXT_START);
        const std::string_view name = rest.substr(IPX_ADDR_TEXT_LEN);
        // A cut name could match another service that shares its beginning: leave the slot.
        if (name.size() >= sizeof entry->addr) return false;
        // The length check above means this cannot return nullptr, and the name check means
        // CopyIfFits below succeeds.
        ParseIpxAddressText(rest, entry);
        CopyIfFits(entry->addr, sizeof entry->addr, name);
        entry->kind = SERV_IPX;
        return true;
    }
    return false;
}

std::string FormatServiceText(const ServiceEntry& entry) {
    const std::string_view addr = FieldText(entry.addr);
    if (addr.empty()) return {};
    if (entry.kind == SERV_IP) {
        std::string text = "IP:";
        text.append(addr).append(":").append(FieldText(entry.note));
        return text;
    }
    if (entry.kind == SERV_IPX) {
        char part[IPX_ADDR_TEXT_LEN + 1];
        // The address part ends in a colon, so the name follows it directly.
        FormatIpxAddressText(part, sizeof part, entry);
        std::string text = "IPX:";
        text.append(part).append(addr);
        return text;
    }
    return {};
}
