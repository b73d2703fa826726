// The text of vspreg: key names as users write them, and the .reg file format (version 5,
// "Windows Registry Editor Version 5.00"; REGEDIT4 files are read too). Pure code, no registry
// calls: keys are named by their root's text, and the commands map roots to handles.
//
// .reg files are written with "\n" line ends and read with either. A REG_SZ that is not exactly
// text plus one terminating zero (no terminator, inner zeros, line breaks) is written as hex(1):
// so that importing it gives back the same bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace vspreg {

inline constexpr const char kRegFileHeader[] = "Windows Registry Editor Version 5.00";
constexpr DWORD kRegQword = 11;

// A key named on the command line or in a .reg file: root and path below it.
struct KeyName {
    std::string rootName;  // canonical: HKEY_LOCAL_MACHINE or HKEY_DYN_DATA
    std::string path;      // may be empty (the root itself); no trailing backslash
    std::string full() const { return path.empty() ? rootName : rootName + "\\" + path; }
    bool operator==(const KeyName&) const = default;
};

// Accepts HKLM, HKEY_LOCAL_MACHINE and HKEY_DYN_DATA (any case) followed by an optional path.
std::optional<KeyName> parseKeyName(std::string_view text);

struct Value {
    std::string name;  // empty: the key's default value
    DWORD type = REG_NONE;
    std::string data;
    bool operator==(const Value&) const = default;
};

// Two hex digits per byte, lower case, with separator between bytes.
std::string hexBytes(std::string_view data, const char* separator);
// A .reg quoted string: backslash and double quote escaped with a backslash.
std::string quoted(std::string_view text);
// One value line of an exported key, without the line end; long hex data goes on over further
// lines ending in ",\" as regedit writes it.
std::string exportLine(const Value& value);

// One change an imported file asks for.
struct ImportStep {
    KeyName key;
    bool deleteKey = false;      // [-KEY]
    std::optional<Value> value;  // none: only create (or delete) the key
    bool deleteValue = false;    // "NAME"=-
    bool operator==(const ImportStep&) const = default;
};

// Reads a whole .reg file into steps, in file order. On error returns false and sets *error to
// a message naming the line ("line 5: bad dword data"); steps may then hold a part.
bool parseRegFile(const std::string& text, std::vector<ImportStep>* steps, std::string* error);

}  // namespace vspreg
