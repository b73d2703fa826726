#include "config/discovery/product_info.h"

#include <charconv>

namespace discovery {
namespace {

// The next field: commas before it are skipped (a run of them is one separator, so no field is
// empty). An empty view once the line is used up.
std::string_view nextField(std::string_view* rest) {
    const std::size_t start = rest->find_first_not_of(',');
    if (start == std::string_view::npos) {
        *rest = {};
        return {};
    }
    std::size_t end = rest->find(',', start);
    if (end == std::string_view::npos) end = rest->size();
    const std::string_view field = rest->substr(start, end - start);
    *rest = rest->substr(end);
    return field;
}

// A field without its first and last character (the quotes), when it is longer than one.
std::string_view unquoted(std::string_view field) {
    return field.size() > 1 ? field.substr(1, field.size() - 2) : std::string_view{};
}

// The leading decimal digits (after an optional sign), as atoi reads them; 0 when there are none.
int leadingNumber(std::string_view text) {
    int value = 0;
    const char* begin = text.data();
    if (!text.empty() && text.front() == '+') ++begin;
    std::from_chars(begin, text.data() + text.size(), value);
    return value;
}

}  // namespace

bool ParseProductLine(std::string_view line, ProductInfo* out) {
    if (line.size() > kMaxProductLine) line = line.substr(0, kMaxProductLine);
    if (line.empty() || line.front() != '"') return false;
    *out = ProductInfo{};
    std::string_view rest = line;
    const std::string_view id = nextField(&rest);
    // The identifier is the two characters after the opening quote; a shorter field has none,
    // and its record is skipped rather than read beyond the field.
    if (id.size() < 3) return false;
    out->id[0] = id[1];
    out->id[1] = id[2];
    const std::string_view name = unquoted(nextField(&rest));
    out->name = std::string(name.substr(0, kMaxProductName));
    nextField(&rest);
    nextField(&rest);
    const std::string_view ports = nextField(&rest);
    if (ports.size() > 1) out->numPorts = leadingNumber(unquoted(ports));
    return true;
}

void ParseProductFile(std::string_view text, ProductInfoTable* table) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Lines end in CR LF; only a carriage return that is there is taken off, so a line
        // ending in a bare LF keeps its last character.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ProductInfo record;
        if (ParseProductLine(line, &record)) table->push_back(std::move(record));
    }
}

int ProductPortCount(const ProductInfoTable& table, const char (&id)[2]) {
    for (const auto& p : table)
        if (p.id[0] == id[0] && p.id[1] == id[1]) return p.numPorts;
    return 1;
}

std::string ProductName(const ProductInfoTable& table, const char (&id)[2]) {
    for (const auto& p : table)
        if (p.id[0] == id[0] && p.id[1] == id[1]) return p.name;
    return {};
}

}  // namespace discovery
