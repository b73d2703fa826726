/*
 * Searches a fixed list of folders, in order, for a named data file and returns the first path
 * that exists. The help folder falls back to a bare relative name.
 */
#include "config/datafiles.h"

#include <filesystem>
#include <system_error>

namespace {

constexpr char INSTALLED_DATA_DIR[] = "/usr/share/vsp";

bool Exists(const std::filesystem::path& path) {
    std::error_code error;
    // The error_code overload makes an unreadable path count as missing instead of throwing.
    return std::filesystem::exists(path, error);
}

}  // namespace

std::vector<std::string> DataDirectories() {
    return {".", INSTALLED_DATA_DIR, VSPCFG_SOURCE_DATA_DIR};
}

std::string FindDataFile(const std::string& name) {
    for (const std::string& dir : DataDirectories()) {
        const std::filesystem::path path = std::filesystem::path(dir) / name;
        if (Exists(path)) return path.string();
    }
    return {};
}

std::string HelpFolder() {
    const std::string found = FindDataFile("help");
    // Falls back to the relative "help", so callers always get a folder name.
    return found.empty() ? std::string("help") : found;
}
