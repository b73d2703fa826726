// Loading the product file from disk; the parsing is in product_info.cpp.
#include <fstream>
#include <sstream>

#include "config/discovery/product_info.h"

namespace discovery {

int LoadProductInfo(const std::string& path, ProductInfoTable* table) {
    table->clear();
    std::ifstream file(path, std::ios::binary);
    if (!file) return -1;
    std::ostringstream text;
    text << file.rdbuf();
    ParseProductFile(text.str(), table);
    return 0;
}

}  // namespace discovery
