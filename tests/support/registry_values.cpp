/*
 * Builds typed registry values as raw byte strings, and reads or writes them through the Win32
 * registry API, so tests can compare stored data byte for byte. The readers return nullopt or an
 * empty list when the key cannot be opened. regSet creates the key path first and writes only when
 * a value is given.
 */
#include "support/registry_values.h"

#include <gtest/gtest.h>

namespace vsptest {

RegValue textValue(const std::string& text, bool withZero) {
    // withZero appends one NUL, e.g. "abc" becomes 4 bytes. Without it the REG_SZ is stored
    // unterminated.
    return {REG_SZ, withZero ? text + std::string(1, '\0') : text};
}

RegValue dwordValue(DWORD value) {
    // The four bytes of the DWORD in memory order.
    return {REG_DWORD, std::string(reinterpret_cast<const char*>(&value), sizeof value)};
}

RegValue binaryValue(std::initializer_list<int> bytes) {
    RegValue value{REG_BINARY, {}};
    // Each int is cut to a char, so 255 and -1 give the same byte.
    for (const int b : bytes) value.bytes.push_back(static_cast<char>(b));
    return value;
}

bool regKeyExists(HKEY root, const std::string& path) {
    HKEY key = nullptr;
    // KEY_QUERY_VALUE is enough to prove the key opens.
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

std::optional<RegValue> regValue(HKEY root, const std::string& path, const std::string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0, size = 0;
    std::optional<RegValue> value;
    // The first query, with no buffer, returns only the type and size. The second fills a buffer
    // of that size.
    if (RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        std::string bytes(size, '\0');
        RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()),
                         &size);
        // Trimmed to the size the second call reports.
        bytes.resize(size);
        // A value name that does not exist gives nullopt even when the key exists.
        value = RegValue{type, bytes};
    }
    RegCloseKey(key);
    return value;
}

std::vector<std::string> regValueNames(HKEY root, const std::string& path) {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
        char name[256];
        // size is reset on each pass because RegEnumValueA overwrites it with the name length. A
        // name that does not fit in 256 bytes makes the call fail and ends the list there.
        DWORD size = sizeof name;
        // The list ends at the first failure, normally ERROR_NO_MORE_ITEMS.
        if (RegEnumValueA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name);
    }
    RegCloseKey(key);
    return names;
}

std::vector<std::string> regSubkeys(HKEY root, const std::string& path) {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_ENUMERATE_SUB_KEYS, &key) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        char name[256];
        // Index-based enumeration that ends the same way, at the first failure.
        if (RegEnumKeyA(key, i, name, sizeof name) != ERROR_SUCCESS) break;
        names.emplace_back(name);
    }
    RegCloseKey(key);
    return names;
}

void regSet(HKEY root, const std::string& path, const std::string& name,
            const std::optional<RegValue>& value) {
    HKEY key = nullptr;
    // ASSERT_EQ returns from regSet on failure, so no write is tried on a key that was not opened.
    ASSERT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS)
        << path;
    // With nullopt the key is only created; an existing value of that name is left as it is.
    if (value) {
        EXPECT_EQ(RegSetValueExA(key, name.c_str(), 0, value->type,
                                 reinterpret_cast<const BYTE*>(value->bytes.data()),
                                 static_cast<DWORD>(value->bytes.size())),
                  ERROR_SUCCESS)
            << path << " " << name;
    }
    RegCloseKey(key);
}

}  // namespace vsptest
