// vspreg: edits the registry store from a shell, in the manner of reg.exe.
//
//   vspreg add KEY [/v NAME | /ve] [/t REG_SZ|REG_DWORD|REG_BINARY] [/d DATA] [/f]
//   vspreg query KEY [/v NAME | /ve] [/s]
//   vspreg delete KEY [/v NAME | /ve | /va] [/f]
//   vspreg import FILE.reg
//   vspreg export KEY FILE.reg
//
// KEY begins with HKLM\, HKEY_LOCAL_MACHINE\ or HKEY_DYN_DATA\. Exit status 0 on success, 1 with
// a message on standard error otherwise. As reg.exe does, a REG_SZ given with /d is stored with
// its terminating zero, and overwriting a value or deleting asks for confirmation on standard
// input unless /f is given.
//
// The .reg text (version 5) is read and written by reg_text; this file holds the commands and
// the registry access. Import checks the whole file before it changes anything.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "reg_text.h"

namespace {

using vspreg::ImportStep;
using vspreg::KeyName;
using vspreg::kRegQword;
using vspreg::Value;

// Writes the message to standard error with the "vspreg: " prefix and returns 1, so every caller
// can end with return fail(...) as the exit status.
int fail(const std::string& message) {
    std::cerr << "vspreg: " << message << "\n";
    return 1;
}

// Turns a registry status code into text for messages; a code not named here comes out as "error "
// followed by its decimal value.
std::string errorText(LONG code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
            return "the key or value does not exist";
        case ERROR_ACCESS_DENIED:
            return "access denied";
        case ERROR_CANTOPEN:
            return "the registry database cannot be opened";
        case ERROR_BADDB:
            return "the registry file is not a registry database";
        default:
            return "error " + std::to_string(code);
    }
}

// Changes only the ASCII letters a to z, leaving every other byte as it is; commands, options,
// type names and value names are compared through this, which makes them case-insensitive.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The handle of a parsed key's root: parseKeyName names only these two.
HKEY rootKey(const KeyName& name) {
    return name.rootName == "HKEY_DYN_DATA" ? HKEY_DYN_DATA : HKEY_LOCAL_MACHINE;
}

int badKey(std::string_view text) {
    return fail("invalid key name \"" + std::string(text) +
                "\": it must begin with HKLM\\, HKEY_LOCAL_MACHINE\\ or HKEY_DYN_DATA\\");
}

// Owns an open key.
class Key {
  public:
    Key() = default;
    ~Key() {
        if (h_) RegCloseKey(h_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // Hands the address of the handle to RegOpenKeyExA or RegCreateKeyExA; use it only on a Key
    // that holds no handle yet, because the destructor closes just the last handle stored.
    HKEY* out() { return &h_; }
    HKEY get() const { return h_; }

  private:
    HKEY h_ = nullptr;
};

// Enumerates values by index until a call fails; each value takes two calls, one for its name,
// type and data size and one for its data. Whichever call fails first ends the list, so any values
// after that index are left out.
std::vector<Value> readValues(HKEY key) {
    std::vector<Value> values;
    for (DWORD i = 0;; ++i) {
        // Rebuilt on each pass, because RegEnumValueA replaces nameSize with the length of the
        // name it returned.
        std::string name(16384, '\0');
        DWORD nameSize = static_cast<DWORD>(name.size());
        DWORD type = 0, dataSize = 0;
        if (RegEnumValueA(key, i, name.data(), &nameSize, nullptr, &type, nullptr, &dataSize) !=
            ERROR_SUCCESS)
            break;
        name.resize(nameSize);
        std::string data(dataSize, '\0');
        if (RegQueryValueExA(key, name.c_str(), nullptr, &type,
                             reinterpret_cast<BYTE*>(data.data()), &dataSize) != ERROR_SUCCESS)
            break;
        // The second call may return fewer bytes than the first reported, so the data is trimmed
        // to the size actually read.
        data.resize(dataSize);
        values.push_back({name, type, data});
    }
    return values;
}

// Names longer than the 1024-byte buffer allows make RegEnumKeyA fail, and the list ends at that
// subkey.
std::vector<std::string> readSubkeys(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[1024];
        if (RegEnumKeyA(key, i, name, sizeof(name)) != ERROR_SUCCESS) break;
        names.emplace_back(name);
    }
    return names;
}

// Any type not listed here, such as a user-defined number, prints as REG_UNKNOWN.
const char* typeName(DWORD type) {
    switch (type) {
        case REG_NONE:
            return "REG_NONE";
        case REG_SZ:
            return "REG_SZ";
        case REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case REG_BINARY:
            return "REG_BINARY";
        case REG_DWORD:
            return "REG_DWORD";
        case REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        case kRegQword:
            return "REG_QWORD";
        default:
            return "REG_UNKNOWN";
    }
}

// --- query ---

std::string shownData(const Value& v) {
    // String data is cut at its first zero byte, so the stored terminator does not show; with no
    // zero, find gives npos and the whole text is kept.
    if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) return v.data.substr(0, v.data.find('\0'));
    if (v.type == REG_DWORD && v.data.size() == 4) {
        DWORD n = 0;
        // The DWORD is read as little-endian, from the most significant byte down: bytes 78 56 34
        // 12 give 0x12345678.
        for (int i = 3; i >= 0; --i)
            n = (n << 8) | static_cast<unsigned char>(v.data[static_cast<std::size_t>(i)]);
        char text[16];
        std::snprintf(text, sizeof(text), "0x%x", n);
        return text;
    }
    // Every other type, including a REG_DWORD whose size is not 4, is shown as unseparated
    // hexadecimal in upper case.
    return upper(vspreg::hexBytes(v.data, ""));
}

void printValue(const Value& v) {
    std::cout << "    " << (v.name.empty() ? "(Default)" : v.name) << "    " << typeName(v.type)
              << "    " << shownData(v) << "\n";
}

// Prints the key, its values and a blank line, then the subkeys. Without recursion only their full
// names are listed; with recursion each is opened and printed the same way, depth first. A subkey
// that cannot be opened is skipped silently, and the result is always 0.
int queryTree(const KeyName& name, HKEY key, bool recurse) {
    std::cout << name.full() << "\n";
    for (const auto& v : readValues(key)) printValue(v);
    std::cout << "\n";
    for (const auto& sub : readSubkeys(key)) {
        // At a root the path is empty, so the child gets no leading backslash.
        KeyName child{name.rootName, name.path.empty() ? sub : name.path + "\\" + sub};
        if (!recurse) {
            std::cout << child.full() << "\n";
            continue;
        }
        Key k;
        // k is closed at the end of each pass, after its subtree is printed, so only one handle
        // per level is open at a time.
        if (RegOpenKeyExA(key, sub.c_str(), 0, KEY_READ, k.out()) != ERROR_SUCCESS) continue;
        queryTree(child, k.get(), true);
    }
    return 0;
}

// --- export ---

void exportTree(const KeyName& name, HKEY key, std::ostream& out) {
    // Writes the bracketed key name, one line per value from exportLine and a blank line, then
    // each subkey depth first in the same layout; subkeys that cannot be opened are left out of
    // the file.
    out << "[" << name.full() << "]\n";
    for (const auto& v : readValues(key)) out << vspreg::exportLine(v) << "\n";
    out << "\n";
    for (const auto& sub : readSubkeys(key)) {
        Key k;
        if (RegOpenKeyExA(key, sub.c_str(), 0, KEY_READ, k.out()) != ERROR_SUCCESS) continue;
        exportTree({name.rootName, name.path.empty() ? sub : name.path + "\\" + sub}, k.get(), out);
    }
}

// --- commands ---

bool confirm(const std::string& question) {
    // The flush makes the prompt appear before the program waits for input.
    std::cout << question << " (Yes/No)? " << std::flush;
    std::string answer;
    // End of input or a read error counts as No; the newline ends the prompt line.
    if (!std::getline(std::cin, answer)) {
        std::cout << "\n";
        return false;
    }
    // Any answer that starts with y or Y is a Yes, so "yes" and "yeah" both confirm and an empty
    // line refuses.
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

struct Options {
    std::optional<std::string> value;  // /v NAME, or "" for /ve
    bool allValues = false;            // /va
    std::optional<std::string> type;   // /t
    std::optional<std::string> data;   // /d
    bool force = false;                // /f
    bool recurse = false;              // /s
};

// Reads options from index from onward. Each must be at least two characters long and start with /
// or -, and it is matched in upper case, so -v and /V are the same. When an option is repeated,
// the later one wins. The first bad argument stops parsing, with its text in error.
bool parseOptions(const std::vector<std::string>& args, std::size_t from, Options* o,
                  std::string* error) {
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string a = upper(args[i]);
        // A lone "/" or "-" is not an option and is reported as an unexpected argument.
        const bool option = a.size() >= 2 && (a[0] == '/' || a[0] == '-');
        const std::string flag = option ? a.substr(1) : a;
        // Takes the next argument unchanged and advances i past it, even if it looks like an
        // option: "/d /f" stores "/f" as the data.
        auto takeArg = [&](std::optional<std::string>* into) {
            if (i + 1 >= args.size()) {
                *error = "option " + args[i] + " needs an argument";
                return false;
            }
            *into = args[++i];
            return true;
        };
        if (!option) {
            *error = "unexpected argument \"" + args[i] + "\"";
            return false;
        }
        if (flag == "V") {
            if (!takeArg(&o->value)) return false;
        } else if (flag == "VE") {
            o->value = "";
        } else if (flag == "VA") {
            o->allValues = true;
        } else if (flag == "T") {
            if (!takeArg(&o->type)) return false;
        } else if (flag == "D") {
            if (!takeArg(&o->data)) return false;
        } else if (flag == "F") {
            o->force = true;
        } else if (flag == "S") {
            o->recurse = true;
        } else {
            *error = "unknown option " + args[i];
            return false;
        }
    }
    return true;
}

std::optional<std::string> encodeData(const std::string& type, const std::string& text,
                                      DWORD* regType, std::string* error) {
    if (type == "REG_SZ") {
        *regType = REG_SZ;
        // The terminator is part of the stored data: "abc" becomes four bytes.
        return text + '\0';
    }
    if (type == "REG_DWORD") {
        *regType = REG_DWORD;
        // A hexadecimal value needs at least one digit after 0x; "0x" alone is not treated as hex,
        // and its digits then fail the decimal check.
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const std::string digits = hex ? text.substr(2) : text;
        const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
        // stoull is reached only when digits is non-empty and all allowed, so it cannot throw for
        // bad text. Parsing at most 12 digits keeps it in range, and the size test rejects more
        // than 10. For example, "4294967296" has 10 digits but exceeds 0xFFFFFFFF, while
        // "0x00000000ff" has 10 hex digits and is accepted as 255.
        if (text.empty() || digits.empty() ||
            digits.find_first_not_of(allowed) != std::string::npos ||
            std::stoull(digits.substr(0, 12), nullptr, hex ? 16 : 10) > 0xFFFFFFFFull ||
            digits.size() > 10) {
            *error = "invalid REG_DWORD data \"" + text +
                     "\": give a number from 0 to 4294967295 or 0x0 to 0xffffffff";
            return std::nullopt;
        }
        const DWORD n = static_cast<DWORD>(std::stoull(digits, nullptr, hex ? 16 : 10));
        // Stores the four bytes of n in host order; shownData reads them back as little-endian.
        return std::string(reinterpret_cast<const char*>(&n), 4);
    }
    if (type == "REG_BINARY") {
        *regType = REG_BINARY;
        // Empty text passes and gives zero bytes of data.
        if (text.size() % 2 ||
            text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            *error = "invalid REG_BINARY data \"" + text + "\": give pairs of hexadecimal digits";
            return std::nullopt;
        }
        std::string out;
        for (std::size_t i = 0; i < text.size(); i += 2)
            out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
        return out;
    }
    *error = "invalid type \"" + type + "\": use REG_SZ, REG_DWORD or REG_BINARY";
    return std::nullopt;
}

// Data is encoded before the key is touched, so bad /t or /d input changes nothing. Without /d the
// text is empty: REG_SZ stores a single zero byte, REG_BINARY stores no bytes and REG_DWORD is
// rejected.
int cmdAdd(const KeyName& name, const Options& o) {
    DWORD regType = REG_SZ;
    std::string error;
    const auto data =
        encodeData(o.type ? upper(*o.type) : "REG_SZ", o.data.value_or(""), &regType, &error);
    if (!data) return fail(error);
    Key key;
    const LONG r = RegCreateKeyExA(rootKey(name), name.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                   nullptr, key.out(), nullptr);
    if (r != ERROR_SUCCESS) return fail("cannot create " + name.full() + ": " + errorText(r));
    // Without /v or /ve the command only creates the key or leaves an existing one, and the data
    // is not written.
    if (!o.value) return 0;
    const char* valueName = o.value->c_str();
    // Asks only when the value already exists; a missing value makes the query fail and is written
    // without a prompt.
    if (!o.force &&
        RegQueryValueExA(key.get(), valueName, nullptr, nullptr, nullptr, nullptr) ==
            ERROR_SUCCESS &&
        !confirm("Value " + (o.value->empty() ? std::string("(Default)") : *o.value) +
                 " exists, overwrite"))
        return fail("the value was not overwritten");
    const LONG w = RegSetValueExA(key.get(), valueName, 0, regType,
                                  reinterpret_cast<const BYTE*>(data->data()),
                                  static_cast<DWORD>(data->size()));
    if (w != ERROR_SUCCESS)
        return fail("cannot write the value to " + name.full() + ": " + errorText(w));
    return 0;
}

int cmdQuery(const KeyName& name, const Options& o) {
    Key key;
    const LONG r = RegOpenKeyExA(rootKey(name), name.path.c_str(), 0, KEY_READ, key.out());
    if (r != ERROR_SUCCESS) return fail("cannot open " + name.full() + ": " + errorText(r));
    // /s applies only when no value is named; with /v or /ve a single value is printed.
    if (!o.value) return queryTree(name, key.get(), o.recurse);
    for (const auto& v : readValues(key.get())) {
        // Value names are matched case-insensitively, and the first match is printed; /ve matches
        // the value with the empty name.
        if (upper(v.name) != upper(*o.value)) continue;
        std::cout << name.full() << "\n";
        printValue(v);
        std::cout << "\n";
        return 0;
    }
    return fail("value \"" + *o.value + "\" not found in " + name.full());
}

int cmdDelete(const KeyName& name, const Options& o) {
    // Without /v, /ve or /va the key is deleted together with its whole subtree.
    if (!o.value && !o.allValues) {
        if (name.path.empty()) return fail("a root key cannot be deleted");
        if (!o.force && !confirm("Permanently delete the registry key " + name.full()))
            return fail("the key was not deleted");
        const LONG r = SHDeleteKeyA(rootKey(name), name.path.c_str());
        return r == ERROR_SUCCESS ? 0 : fail("cannot delete " + name.full() + ": " + errorText(r));
    }
    Key key;
    // KEY_READ is needed for the enumeration that /va does, and KEY_SET_VALUE for the deletions.
    const LONG r =
        RegOpenKeyExA(rootKey(name), name.path.c_str(), 0, KEY_READ | KEY_SET_VALUE, key.out());
    if (r != ERROR_SUCCESS) return fail("cannot open " + name.full() + ": " + errorText(r));
    if (!o.force && !confirm("Delete the registry value(s) of " + name.full()))
        return fail("nothing was deleted");
    if (o.value) {
        const LONG d = RegDeleteValueA(key.get(), o.value->c_str());
        return d == ERROR_SUCCESS
                   ? 0
                   : fail("cannot delete value \"" + *o.value + "\": " + errorText(d));
    }
    // readValues takes the full list before anything is deleted, so removing values does not
    // disturb the enumeration. The first failure stops the loop, and the values deleted before it
    // stay deleted.
    for (const auto& v : readValues(key.get())) {
        const LONG d = RegDeleteValueA(key.get(), v.name.c_str());
        if (d != ERROR_SUCCESS)
            return fail("cannot delete value \"" + v.name + "\": " + errorText(d));
    }
    return 0;
}

// The whole file is parsed into steps before anything is applied, so a syntax error changes
// nothing. Steps then run in file order, and a failure stops the import with the earlier steps
// already applied.
int cmdImport(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot read " + file);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<ImportStep> steps;
    std::string error;
    if (!vspreg::parseRegFile(text.str(), &steps, &error)) return fail(file + ": " + error);
    for (const auto& s : steps) {
        if (s.deleteKey) {
            const LONG r = SHDeleteKeyA(rootKey(s.key), s.key.path.c_str());
            // Deleting a key that does not exist is not an error.
            if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
                return fail("cannot delete " + s.key.full() + ": " + errorText(r));
            continue;
        }
        Key key;
        const LONG r = RegCreateKeyExA(rootKey(s.key), s.key.path.c_str(), 0, nullptr, 0,
                                       KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
        if (r != ERROR_SUCCESS) return fail("cannot create " + s.key.full() + ": " + errorText(r));
        // A step without a value only makes sure its key exists.
        if (!s.value) continue;
        const LONG w = s.deleteValue
                           ? RegDeleteValueA(key.get(), s.value->name.c_str())
                           : RegSetValueExA(key.get(), s.value->name.c_str(), 0, s.value->type,
                                            reinterpret_cast<const BYTE*>(s.value->data.data()),
                                            static_cast<DWORD>(s.value->data.size()));
        // Deleting a value that does not exist is also accepted.
        if (w != ERROR_SUCCESS && !(s.deleteValue && w == ERROR_FILE_NOT_FOUND))
            return fail("cannot write value \"" + s.value->name + "\" of " + s.key.full() + ": " +
                        errorText(w));
    }
    return 0;
}

// The whole tree is written to memory first, and the output file is opened and truncated only
// after that.
int cmdExport(const KeyName& name, const std::string& file) {
    Key key;
    const LONG r = RegOpenKeyExA(rootKey(name), name.path.c_str(), 0, KEY_READ, key.out());
    if (r != ERROR_SUCCESS) return fail("cannot open " + name.full() + ": " + errorText(r));
    std::ostringstream text;
    text << vspreg::kRegFileHeader << "\n\n";
    exportTree(name, key.get(), text);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // Checks both the write and the flush, so an error that shows up only when the data is flushed
    // still fails the command.
    if (!(out << text.str()) || !out.flush()) return fail("cannot write " + file);
    return 0;
}

constexpr char kUsage[] =
    "usage:\n"
    "  vspreg add KEY [/v NAME | /ve] [/t REG_SZ|REG_DWORD|REG_BINARY] [/d DATA] [/f]\n"
    "  vspreg query KEY [/v NAME | /ve] [/s]\n"
    "  vspreg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "  vspreg import FILE.reg\n"
    "  vspreg export KEY FILE.reg";

int usage() {
    return fail(kUsage);
}

int help() {
    std::cout
        << kUsage << "\n"
        << "KEY begins with HKLM\\, HKEY_LOCAL_MACHINE\\ or HKEY_DYN_DATA\\. /f overwrites or\n"
           "deletes without asking. The registry is VSP_REGISTRY, by default\n"
           "/var/lib/vsp/registry.db for root. Exit status: 0 on success, 1 otherwise.\n";
    return 0;
}

}  // namespace

// Command names are case-insensitive. IMPORT takes only a file, EXPORT takes a key and a file and
// no options, and the other commands read options from the third argument on. Help is given only
// when its flag is the sole argument.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "/?"))
        return help();
    const std::string command = upper(args[0]);
    if (command == "IMPORT") {
        if (args.size() != 2) return usage();
        return cmdImport(args[1]);
    }
    if (args.size() < 2) return usage();
    const auto key = vspreg::parseKeyName(args[1]);
    if (!key) return badKey(args[1]);
    if (command == "EXPORT") {
        if (args.size() != 3) return usage();
        return cmdExport(*key, args[2]);
    }
    Options o;
    std::string error;
    if (!parseOptions(args, 2, &o, &error)) return fail(error);
    // /v together with /ve is not rejected here; whichever comes later wins.
    if (o.value && o.allValues) return fail("give either /v, /ve or /va");
    if (command == "ADD") return cmdAdd(*key, o);
    if (command == "QUERY") return cmdQuery(*key, o);
    if (command == "DELETE") return cmdDelete(*key, o);
    // An unknown command prints its own message and then the usage, both to standard error, and
    // exits with 1.
    fail("unknown command \"" + args[0] + "\"");
    return usage();
}
