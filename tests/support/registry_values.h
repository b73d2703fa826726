// Reading and seeding registry keys and values in tests, under any root key, with the exact
// type and bytes a value holds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace vsptest {

struct RegValue {
    DWORD type;
    std::string bytes;
    bool operator==(const RegValue&) const = default;
};

// A REG_SZ as stored with or without its terminating zero, and a REG_DWORD.
RegValue textValue(const std::string& text, bool withZero);
RegValue dwordValue(DWORD value);
RegValue binaryValue(std::initializer_list<int> bytes);

bool regKeyExists(HKEY root, const std::string& path);
// The value, or nullopt when the key or value is missing.
std::optional<RegValue> regValue(HKEY root, const std::string& path, const std::string& name);
// Names of the values (in order) or subkeys of a key; empty when it is missing.
std::vector<std::string> regValueNames(HKEY root, const std::string& path);
std::vector<std::string> regSubkeys(HKEY root, const std::string& path);
// Creates the key (and those above it) and, with a name, writes the value.
void regSet(HKEY root, const std::string& path, const std::string& name = {},
            const std::optional<RegValue>& value = std::nullopt);

}  // namespace vsptest
