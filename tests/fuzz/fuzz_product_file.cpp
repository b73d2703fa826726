// libFuzzer target: the product file reader ("Halvane.pib"), given any file content.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/discovery/product_info.h"

using namespace discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ProductInfoTable table;
    ParseProductFile(text, &table);
    std::size_t quotes = 0;  // every record comes from a line that begins with a quote
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] == '"' && (i == 0 || data[i - 1] == '\n')) ++quotes;
    if (table.size() > quotes) __builtin_trap();
    for (const auto& p : table) {
        if (p.name.size() > kMaxProductName) __builtin_trap();
        (void)ProductPortCount(table, p.id);
        if (ProductName(table, p.id).size() > kMaxProductName) __builtin_trap();
    }
    return 0;
}
