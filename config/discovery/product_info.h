// The product information table: which product a device's two-character identifier names, and
// how many serial ports it has. Read from the product file "Halvane.pib".
//
// File format: lines ending in CR LF (a bare LF is accepted). Only lines beginning with a double
// quote are records; fields are separated by commas, a run of commas counting as one. Field 1
// holds the identifier after its opening quote, field 2 the quoted product name, fields 3 and 4
// are not used, field 5 the quoted number of serial ports. For example:
//   "X1","Halvane DS-1 Device Server","DS-1","1.0","1"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace discovery {

constexpr char kProductFileName[] = "Halvane.pib";
// Shown (as ConfigInfo, with kProductFileName) when the product file cannot be opened.
constexpr char kProductFileNotFound[] = "Product Information file [%s] not found";

constexpr std::size_t kMaxProductName = 79;
constexpr std::size_t kMaxProductLine = 399;  // the rest of a longer line is not read

struct ProductInfo {
    char id[2] = {0, 0};
    std::string name;  // at most kMaxProductName characters
    int numPorts = 0;  // 0 when the record has no fifth field
};

// In file order; lookups take the first record whose identifier matches.
using ProductInfoTable = std::vector<ProductInfo>;

// Reads one line (without its line end). False when it is not a record.
bool ParseProductLine(std::string_view line, ProductInfo* out);
// Reads the whole text of a product file, appending one record per record line.
void ParseProductFile(std::string_view text, ProductInfoTable* table);
// Loads the file at `path` into *table (emptied first). 0, or -1 when it cannot be opened.
int LoadProductInfo(const std::string& path, ProductInfoTable* table);

// numPorts of the first match; 1 when the identifier is not listed.
int ProductPortCount(const ProductInfoTable& table, const char (&id)[2]);
// name of the first match; empty when the identifier is not listed.
std::string ProductName(const ProductInfoTable& table, const char (&id)[2]);

}  // namespace discovery
