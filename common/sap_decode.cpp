// Decoding of SAP responses: pure code, shared by the lookup, the listing and the fuzz target.
#include <cstring>

#include "common/sap.h"

namespace {

bool isNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

void SapDecodeResponse(const BYTE* data, std::size_t size,
                       const std::function<bool(const SapEntry&)>& onEntry) {
    if (size < SAP_MIN_RESPONSE) return;
    // The response type is not checked.
    for (std::size_t at = 2; at + SAP_ENTRY_SIZE <= size; at += SAP_ENTRY_SIZE) {
        const BYTE* e = data + at;
        SapEntry entry{};
        entry.type = static_cast<USHORT>((e[0] << 8) | e[1]);
        std::memcpy(entry.name, e + 2, SAP_NAME_SIZE);  // entry.name[48] stays the terminator
        if (std::strchr(entry.name, '@') != nullptr) continue;
        SapTrimName(entry.name);
        std::memcpy(entry.network, e + 50, 4);
        std::memcpy(entry.node, e + 54, 6);
        std::memcpy(entry.socket, e + 60, 2);
        if (onEntry(entry)) return;
    }
}

void SapTrimName(char* name) {
    while (isNameChar(*name)) ++name;
    *name = '\0';
}
