// The text forms of a service slot, as stored in the registry values "<COM name>.Service<n>":
//   IP service:  "IP:" addr ":" note          e.g. "IP:10.0.0.5:3001:" (empty note)
//   IPX service: "IPX:" 27-character address part, then the service name
//                e.g. "IPX:0000ABCD:00-11-22-01-02-03:PRINTSRV"
//   empty slot:  ""
// Pure functions, no I/O: the loader and saver of settings.cpp call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/portconfig.h"

constexpr std::size_t SERVICE_TEXT_MAX = 119;  // longest service text the loader accepts
constexpr std::size_t IPX_ADDR_TEXT_LEN = 27;  // "%08X:" network, then six "%02X-" node bytes

// Reads the address part at the start of `text` (the text after "IPX:"): the first 8 characters
// as the hexadecimal network number, then after 9 characters six node bytes of 2 hexadecimal
// characters each, 3 characters apart. Separators are skipped whatever they are; a field stops at
// its first character that is not a hexadecimal digit. Fills network (network byte order) and
// node of entry->ipxAddr and returns the position 27 characters on. A text shorter than that
// leaves the entry as it was and gives nullptr.
const char* ParseIpxAddressText(std::string_view text, ServiceEntry* entry);

// Writes the 27-character address part of entry->ipxAddr and a terminator into out. Returns a
// pointer to the terminator, or nullptr (nothing written) when size is below 28.
char* FormatIpxAddressText(char* out, std::size_t size, const ServiceEntry& entry);

// Fills a slot from a registry text, recognised by its first three characters case-sensitively:
// "IP:" makes kind 1, split at the last colon into addr and note (no colon: both get the whole
// rest); "IPX" makes kind 2 with the address part and the name in addr. Returns true when the
// slot was set; false (slot unchanged) for an empty or other text, a text longer than 119
// characters, an addr that does not fit its 47 characters, or an IPX text without a whole
// address part. A note longer than 89 characters is cut.
bool ParseServiceText(std::string_view text, ServiceEntry* entry);

// The registry text of a slot: "" when addr is empty or the kind is unknown, "IP:%s:%s" of addr
// and note, or "IPX:" with the address part and addr. The saver refreshes an IPX slot's address
// before it calls this.
std::string FormatServiceText(const ServiceEntry& entry);

// The value of a hexadecimal digit (either case); -1 for any other character.
int HexDigit(char c);

// Copies text into a fixed field of `size` bytes, always terminated; returns false (field
// untouched) when the text does not fit.
bool CopyIfFits(char* field, std::size_t size, std::string_view text);
// Copies at most size-1 characters of text into a fixed field, always terminated.
void CopyTruncated(char* field, std::size_t size, std::string_view text);

// The text held in a fixed field, up to its terminator or its end when it has none.
template <std::size_t N>
std::string_view FieldText(const char (&field)[N]) {
    std::size_t n = 0;
    while (n < N && field[n] != '\0') ++n;
    return std::string_view(field, n);
}
