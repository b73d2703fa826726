// libFuzzer target: decoding of SAP response datagrams as the lookup and the listing read them.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/sap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t entries = 0;
    SapDecodeResponse(data, size, [&](const SapEntry& e) {
        // The name is always terminated within its field and holds only name characters.
        const std::size_t length = std::strlen(e.name);
        if (length > SAP_NAME_SIZE || std::strchr(e.name, '@') != nullptr) __builtin_trap();
        ++entries;
        return false;
    });
    if (entries > (size < 2 ? 0 : (size - 2) / SAP_ENTRY_SIZE)) __builtin_trap();
    return 0;
}
