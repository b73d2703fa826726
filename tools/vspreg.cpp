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
// .reg files are version 5 text ("Windows Registry Editor Version 5.00"), written with "\n" line
// ends and read with either. A REG_SZ that is not exactly text plus one terminating zero (no
// terminator, inner zeros, line breaks) is exported as hex(1): so that importing it gives back
// the same bytes. Import checks the whole file before it changes anything.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace {

// Gives type 11 a name in query output; export writes such values as hex(b).
constexpr DWORD kRegQword = 11;

// Writes the message with the vspreg prefix and returns exit status 1, so callers can return
// fail(...) directly.
int fail(const std::string& message) {
    std::cerr << "vspreg: " << message << "\n";
    return 1;
}

// Puts the codes a user most often meets into words; any other code is shown as its number.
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

// Upper-cases ASCII letters only; every other byte is kept, so non-ASCII names compare byte for
// byte.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// A key named on the command line or in a .reg file: root and path below it.
struct KeyName {
    HKEY root;
    std::string rootName;  // as printed: HKEY_LOCAL_MACHINE or HKEY_DYN_DATA
    std::string path;      // may be empty (the root itself)
    // E.g. root HKEY_LOCAL_MACHINE with path Software\X gives HKEY_LOCAL_MACHINE\Software\X; with
    // an empty path, only the root name.
    std::string full() const { return path.empty() ? rootName : rootName + "\\" + path; }
};

// The root matches in any case, while the path keeps its case and loses trailing backslashes, so
// "hklm\Software\" gives path "Software". Without a backslash the whole text is the root and the
// path is empty.
std::optional<KeyName> parseKey(std::string_view text) {
    const auto slash = text.find('\\');
    const std::string root = upper(text.substr(0, slash));
    std::string path(slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1));
    while (!path.empty() && path.back() == '\\') path.pop_back();
    if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE")
        return KeyName{HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", path};
    if (root == "HKEY_DYN_DATA") return KeyName{HKEY_DYN_DATA, "HKEY_DYN_DATA", path};
    return std::nullopt;
}

int badKey(std::string_view text) {
    return fail("invalid key name \"" + std::string(text) +
                "\": it must begin with HKLM\\, HKEY_LOCAL_MACHINE\\ or HKEY_DYN_DATA\\");
}

// Owns an open key.
class Key {
  public:
    Key() = default;
    // Closes only a handle that an open or create call actually filled in.
    ~Key() {
        if (h_) RegCloseKey(h_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // Handed to the Reg*Ex calls that store the handle; the destructor then owns and closes it.
    HKEY* out() { return &h_; }
    HKEY get() const { return h_; }

  private:
    HKEY h_ = nullptr;
};

// data holds the raw bytes exactly as stored, type the registry type number.
struct Value {
    std::string name;
    DWORD type = REG_NONE;
    std::string data;
};

// Walks value indexes from 0 until a call fails. The first call asks only for the name and the
// data size, so the data buffer can be sized before RegQueryValueExA reads the bytes. If the read
// fails, the values gathered so far are returned.
std::vector<Value> readValues(HKEY key) {
    std::vector<Value> values;
    for (DWORD i = 0;; ++i) {
        std::string name(16384, '\0');
        DWORD nameSize = static_cast<DWORD>(name.size());
        DWORD type = 0, dataSize = 0;
        if (RegEnumValueA(key, i, name.data(), &nameSize, nullptr, &type, nullptr, &dataSize) !=
            ERROR_SUCCESS)
            break;
        // nameSize comes back as the name's length, without the zero.
        name.resize(nameSize);
        std::string data(dataSize, '\0');
        if (RegQueryValueExA(key, name.c_str(), nullptr, &type,
                             reinterpret_cast<BYTE*>(data.data()), &dataSize) != ERROR_SUCCESS)
            break;
        // The read may report fewer bytes than were asked for.
        data.resize(dataSize);
        values.push_back({name, type, data});
    }
    return values;
}

// Same index walk for subkey names; it ends at the first index whose call fails.
std::vector<std::string> readSubkeys(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[1024];
        if (RegEnumKeyA(key, i, name, sizeof(name)) != ERROR_SUCCESS) break;
        names.emplace_back(name);
    }
    return names;
}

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

std::string hexBytes(std::string_view data, const char* separator) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i) out += separator;
        const auto b = static_cast<unsigned char>(data[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// --- query ---

std::string shownData(const Value& v) {
    // Only the text before the first zero is shown, so the terminator and anything after an inner
    // zero are hidden.
    if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) return v.data.substr(0, v.data.find('\0'));
    // DWORD bytes are read as little-endian: 78 56 34 12 are assembled from the last byte to the
    // first into 0x12345678. Any other size or type is shown as upper-case hex.
    if (v.type == REG_DWORD && v.data.size() == 4) {
        DWORD n = 0;
        for (int i = 3; i >= 0; --i)
            n = (n << 8) | static_cast<unsigned char>(v.data[static_cast<std::size_t>(i)]);
        char text[16];
        std::snprintf(text, sizeof(text), "0x%x", n);
        return text;
    }
    return upper(hexBytes(v.data, ""));
}

void printValue(const Value& v) {
    std::cout << "    " << (v.name.empty() ? "(Default)" : v.name) << "    " << typeName(v.type)
              << "    " << shownData(v) << "\n";
}

// Prints the key, its values and a blank line. Without recurse only the names of the direct
// subkeys follow; with recurse each subkey is opened and printed the same way, depth first. A
// subkey that cannot be opened is skipped, and the result is always 0.
int queryTree(const KeyName& name, HKEY key, bool recurse) {
    std::cout << name.full() << "\n";
    for (const auto& v : readValues(key)) printValue(v);
    std::cout << "\n";
    for (const auto& sub : readSubkeys(key)) {
        // The child's path is built from the root, so printed names are always full.
        KeyName child{name.root, name.rootName, name.path.empty() ? sub : name.path + "\\" + sub};
        if (!recurse) {
            std::cout << child.full() << "\n";
            continue;
        }
        Key k;
        if (RegOpenKeyExA(key, sub.c_str(), 0, KEY_READ, k.out()) != ERROR_SUCCESS) continue;
        queryTree(child, k.get(), true);
    }
    return 0;
}

// --- .reg text ---

std::string quoted(std::string_view text) {
    // Backslash and quote get a backslash before them, the form parseQuoted reads back.
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A REG_SZ that a quoted string gives back exactly: printable text plus one terminating zero.
bool plainString(const std::string& data) {
    // Empty data, data without a final zero, and any byte below 0x20 before it (inner zeros, tabs,
    // line breaks) cannot round-trip through a quoted string, so they make this false.
    if (data.empty() || data.back() != '\0') return false;
    for (std::size_t i = 0; i + 1 < data.size(); ++i)
        if (static_cast<unsigned char>(data[i]) < 0x20) return false;
    return true;
}

// Hex data wrapped as regedit does: lines of at most 80 characters ending in ",\".
std::string wrappedHex(std::size_t prefixLength, std::string_view data) {
    // column counts the characters already on the line. A byte is moved to a new,
    // two-space-indented line when it would pass column 78, and the last byte never starts a line.
    // With an 8-character prefix the first line takes 23 bytes, and each later line takes 25.
    std::string out;
    std::size_t column = prefixLength;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::string byte = hexBytes(data.substr(i, 1), "");
        const bool last = i + 1 == data.size();
        if (column + 3 > 78 && !last) {
            out += "\\\n  ";
            column = 2;
        }
        out += byte;
        column += 2;
        if (!last) {
            out += ',';
            ++column;
        }
    }
    return out;
}

// The default value is written as @. A plain REG_SZ becomes a quoted string without its zero; a
// 4-byte DWORD becomes dword:%08x. Everything else is hex, with the type in parentheses unless it
// is REG_BINARY: e.g. type 2 gives hex(2):, and a REG_SZ that fails plainString gives hex(1):.
std::string exportLine(const Value& v) {
    const std::string name = v.name.empty() ? "@" : quoted(v.name);
    if (v.type == REG_SZ && plainString(v.data))
        return name + "=" + quoted(std::string_view(v.data).substr(0, v.data.size() - 1));
    if (v.type == REG_DWORD && v.data.size() == 4) {
        // Same little-endian assembly as shownData.
        DWORD n = 0;
        for (int i = 3; i >= 0; --i)
            n = (n << 8) | static_cast<unsigned char>(v.data[static_cast<std::size_t>(i)]);
        char text[16];
        std::snprintf(text, sizeof(text), "%08x", n);
        return name + "=dword:" + text;
    }
    std::string prefix = name + "=hex";
    if (v.type != REG_BINARY) {
        char t[16];
        std::snprintf(t, sizeof(t), "(%x)", v.type);
        prefix += t;
    }
    prefix += ":";
    return prefix + wrappedHex(prefix.size(), v.data);
}

// A parent section is written before its children, so importing the file creates keys from the top
// down.
void exportTree(const KeyName& name, HKEY key, std::ostream& out) {
    out << "[" << name.full() << "]\n";
    for (const auto& v : readValues(key)) out << exportLine(v) << "\n";
    out << "\n";
    for (const auto& sub : readSubkeys(key)) {
        Key k;
        if (RegOpenKeyExA(key, sub.c_str(), 0, KEY_READ, k.out()) != ERROR_SUCCESS) continue;
        exportTree({name.root, name.rootName, name.path.empty() ? sub : name.path + "\\" + sub},
                   k.get(), out);
    }
}

// One change an imported file asks for.
struct ImportStep {
    KeyName key;
    // Set by a [-KEY] section, which removes the key and everything below it.
    bool deleteKey = false;
    std::optional<Value> value;  // none: only create the key
    // Set by "name"=-; value then carries only the name.
    bool deleteValue = false;
};

// Reads comma-separated bytes of one or two hex digits, with spaces or tabs allowed around them:
// "0a, ff,1" gives 0x0A 0xFF 0x01. An empty list gives no bytes, and a trailing comma adds none;
// three digits or any other character fails.
bool parseHexList(std::string_view text, std::string* out) {
    out->clear();
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i == text.size()) break;
        std::size_t j = i;
        while (j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j]))) ++j;
        if (j == i || j - i > 2) return false;
        out->push_back(
            static_cast<char>(std::stoi(std::string(text.substr(i, j - i)), nullptr, 16)));
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
        // After a byte only a comma or the end may follow; i = j + 1 steps past the comma.
        if (j < text.size() && text[j] != ',') return false;
        i = j + 1;
    }
    return true;
}

// Reads a quoted string starting at text[*pos] == '"'; *pos moves past the closing quote.
std::optional<std::string> parseQuoted(std::string_view text, std::size_t* pos) {
    std::string out;
    std::size_t i = *pos + 1;
    for (; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') {
            if (++i == text.size()) return std::nullopt;
        }
        out += text[i];
    }
    if (i == text.size()) return std::nullopt;
    *pos = i + 1;
    return out;
}

// Parses one value line of a section; an error message on failure.
std::optional<std::string> parseValueLine(std::string_view line, ImportStep* step) {
    std::size_t pos = 0;
    Value v;
    // @ names the default value, which has an empty name.
    if (line[0] == '@') {
        pos = 1;
    } else {
        auto name = parseQuoted(line, &pos);
        if (!name) return "unterminated value name";
        v.name = *name;
    }
    if (pos >= line.size() || line[pos] != '=') return "expected = after the value name";
    const std::string_view data = line.substr(pos + 1);
    // "name"=- asks for the value's removal instead of a new value.
    if (data == "-") {
        step->deleteValue = true;
        step->value = v;
        return std::nullopt;
    }
    // The string must end exactly at the end of the line; the terminating zero is added, as cmdAdd
    // does for REG_SZ.
    if (!data.empty() && data[0] == '"') {
        std::size_t p = 0;
        auto text = parseQuoted(data, &p);
        if (!text || p != data.size()) return "bad string data";
        v.type = REG_SZ;
        v.data = *text + '\0';
    } else if (data.rfind("dword:", 0) == 0) {
        // At most 8 hex digits, so the number fits a DWORD. Its bytes are copied in host order;
        // shownData and exportLine read them back as little-endian.
        const std::string digits(data.substr(6));
        if (digits.empty() || digits.size() > 8 ||
            digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return "bad dword data";
        const DWORD n = static_cast<DWORD>(std::stoul(digits, nullptr, 16));
        v.type = REG_DWORD;
        v.data.assign(reinterpret_cast<const char*>(&n), 4);
    } else if (data.rfind("hex", 0) == 0) {
        // Plain hex: is REG_BINARY; hex(N): takes N as a hex type number, so hex(2): gives type 2
        // and hex(b): type 11.
        std::size_t p = 3;
        v.type = REG_BINARY;
        if (p < data.size() && data[p] == '(') {
            const auto close = data.find(')', p);
            const std::string t(
                data.substr(p + 1, close == std::string_view::npos ? 0 : close - p - 1));
            if (close == std::string_view::npos || t.empty() || t.size() > 8 ||
                t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return "bad hex type";
            v.type = static_cast<DWORD>(std::stoul(t, nullptr, 16));
            p = close + 1;
        }
        if (p >= data.size() || data[p] != ':') return "expected : after hex";
        if (!parseHexList(data.substr(p + 1), &v.data)) return "bad hex data";
    } else {
        return "unknown data format";
    }
    step->value = v;
    return std::nullopt;
}

// Reads a whole .reg file into steps; false with a message naming the line on error.
bool parseRegFile(const std::string& text, std::vector<ImportStep>* steps, std::string* error) {
    // A UTF-16LE file, marked by FF FE, is narrowed by keeping every even byte after the mark, so
    // only ASCII text comes through intact. A UTF-8 mark is simply removed.
    std::string body = text;
    if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0xFF &&
        static_cast<unsigned char>(body[1]) == 0xFE) {
        // UTF-16LE, as regedit writes it: keep the low bytes of ASCII text.
        std::string narrow;
        for (std::size_t i = 2; i + 1 < body.size(); i += 2) narrow += body[i];
        body = narrow;
    } else if (body.rfind("\xEF\xBB\xBF", 0) == 0) {
        body.erase(0, 3);
    }
    std::istringstream in(body);
    std::string line;
    int number = 0;
    bool header = false;
    std::optional<KeyName> current;
    // number counts physical lines; first keeps the line a joined line began on, so error messages
    // name that line.
    while (std::getline(in, line)) {
        ++number;
        const int first = number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A line ending in a backslash goes on in the next one (long hex data).
        while (!line.empty() && line.back() == '\\' && line.find('=') != std::string::npos &&
               line.find("\"", line.find('=')) == std::string::npos) {
            line.pop_back();
            std::string next;
            if (!std::getline(in, next)) break;
            ++number;
            if (!next.empty() && next.back() == '\r') next.pop_back();
            line += next.substr(next.find_first_not_of(" \t") == std::string::npos
                                    ? next.size()
                                    : next.find_first_not_of(" \t"));
        }
        const auto start = line.find_first_not_of(" \t");
        // Blank lines and lines starting with ; are skipped everywhere, even before the header.
        if (start == std::string::npos || line[start] == ';') continue;
        line.erase(0, start);
        auto where = [&](const std::string& what) {
            *error = "line " + std::to_string(first) + ": " + what;
            return false;
        };
        // The first remaining line must be the version 5 header or REGEDIT4.
        if (!header) {
            if (line != "Windows Registry Editor Version 5.00" && line != "REGEDIT4")
                return where("not a .reg file (expected \"Windows Registry Editor Version 5.00\")");
            header = true;
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']') return where("unterminated key name");
            const bool remove = line.size() > 1 && line[1] == '-';
            // Removes the brackets and any leading -, so [-HKLM\A] gives inner HKLM\A with
            // deleteKey set.
            const std::string inner = line.substr(remove ? 2 : 1, line.size() - (remove ? 3 : 2));
            auto key = parseKey(inner);
            if (!key) return where("invalid key name \"" + inner + "\"");
            ImportStep step;
            step.key = *key;
            step.deleteKey = remove;
            // Each section is a step of its own, so an empty section still creates its key.
            steps->push_back(step);
            // After a deletion section there is no current key, so a value line below it is an
            // error.
            current = remove ? std::nullopt : key;
            continue;
        }
        if (!current) return where("value outside a key section");
        ImportStep step;
        step.key = *current;
        if (auto problem = parseValueLine(line, &step)) return where(*problem);
        steps->push_back(step);
    }
    // A file of only blank and comment lines counts as empty.
    if (!header) {
        *error = "empty file";
        return false;
    }
    return true;
}

// --- commands ---

bool confirm(const std::string& question) {
    // Only an answer starting with y or Y means yes; end of input counts as no.
    std::cout << question << " (Yes/No)? " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        std::cout << "\n";
        return false;
    }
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

// Options begin with / or - and match in any case; a bare word is an error. A repeated option
// overrides the earlier one, and /ve after /v NAME selects the default value.
bool parseOptions(const std::vector<std::string>& args, std::size_t from, Options* o,
                  std::string* error) {
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string a = upper(args[i]);
        const bool option = a.size() >= 2 && (a[0] == '/' || a[0] == '-');
        const std::string flag = option ? a.substr(1) : a;
        // Takes the following argument verbatim, not upper-cased, even when it looks like an
        // option.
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

// Turns the /d text into the stored bytes by type name. REG_SZ gets its terminating zero, so empty
// text gives one zero byte.
std::optional<std::string> encodeData(const std::string& type, const std::string& text,
                                      DWORD* regType, std::string* error) {
    if (type == "REG_SZ") {
        *regType = REG_SZ;
        return text + '\0';
    }
    if (type == "REG_DWORD") {
        *regType = REG_DWORD;
        // 0x selects hex only when digits follow, so "0x" alone is tried as decimal and refused.
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const std::string digits = hex ? text.substr(2) : text;
        const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
        // stoull reads at most the first 12 digits, which cannot overflow in either base, so long
        // input is refused by the checks instead of making stoull throw. E.g. 4294967296 is
        // refused as too large, and any text of more than 10 digits is refused even with leading
        // zeros.
        if (text.empty() || digits.empty() ||
            digits.find_first_not_of(allowed) != std::string::npos ||
            std::stoull(digits.substr(0, 12), nullptr, hex ? 16 : 10) > 0xFFFFFFFFull ||
            digits.size() > 10) {
            *error = "invalid REG_DWORD data \"" + text +
                     "\": give a number from 0 to 4294967295 or 0x0 to 0xffffffff";
            return std::nullopt;
        }
        const DWORD n = static_cast<DWORD>(std::stoull(digits, nullptr, hex ? 16 : 10));
        // The DWORD's bytes in host order, as parseValueLine stores them.
        return std::string(reinterpret_cast<const char*>(&n), 4);
    }
    if (type == "REG_BINARY") {
        *regType = REG_BINARY;
        // An odd number of digits or any non-hex character fails; empty text gives an empty binary
        // value.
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

// Data is encoded before the key is touched, so bad /t or /d fails without creating anything.
// Without /v or /ve only the key is created.
int cmdAdd(const KeyName& name, const Options& o) {
    DWORD regType = REG_SZ;
    std::string error;
    const auto data =
        encodeData(o.type ? upper(*o.type) : "REG_SZ", o.data.value_or(""), &regType, &error);
    if (!data) return fail(error);
    Key key;
    const LONG r = RegCreateKeyExA(name.root, name.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                   nullptr, key.out(), nullptr);
    if (r != ERROR_SUCCESS) return fail("cannot create " + name.full() + ": " + errorText(r));
    if (!o.value) return 0;
    const char* valueName = o.value->c_str();
    // RegQueryValueExA with no buffers only tests whether the value exists; the question is asked
    // only for an existing value.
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

// Without /v or /ve it prints the key listing. Otherwise the name matches regardless of ASCII
// case, and /ve matches the default value through its empty name.
int cmdQuery(const KeyName& name, const Options& o) {
    Key key;
    const LONG r = RegOpenKeyExA(name.root, name.path.c_str(), 0, KEY_READ, key.out());
    if (r != ERROR_SUCCESS) return fail("cannot open " + name.full() + ": " + errorText(r));
    if (!o.value) return queryTree(name, key.get(), o.recurse);
    for (const auto& v : readValues(key.get())) {
        if (upper(v.name) != upper(*o.value)) continue;
        std::cout << name.full() << "\n";
        printValue(v);
        std::cout << "\n";
        return 0;
    }
    return fail("value \"" + *o.value + "\" not found in " + name.full());
}

int cmdDelete(const KeyName& name, const Options& o) {
    // Without /v, /ve or /va the whole key goes, subkeys included; a root key is refused.
    if (!o.value && !o.allValues) {
        if (name.path.empty()) return fail("a root key cannot be deleted");
        if (!o.force && !confirm("Permanently delete the registry key " + name.full()))
            return fail("the key was not deleted");
        const LONG r = SHDeleteKeyA(name.root, name.path.c_str());
        return r == ERROR_SUCCESS ? 0 : fail("cannot delete " + name.full() + ": " + errorText(r));
    }
    Key key;
    const LONG r =
        RegOpenKeyExA(name.root, name.path.c_str(), 0, KEY_READ | KEY_SET_VALUE, key.out());
    if (r != ERROR_SUCCESS) return fail("cannot open " + name.full() + ": " + errorText(r));
    // One question covers /v, /ve and /va alike.
    if (!o.force && !confirm("Delete the registry value(s) of " + name.full()))
        return fail("nothing was deleted");
    if (o.value) {
        const LONG d = RegDeleteValueA(key.get(), o.value->c_str());
        return d == ERROR_SUCCESS
                   ? 0
                   : fail("cannot delete value \"" + *o.value + "\": " + errorText(d));
    }
    // /va deletes each value present now and keeps subkeys; it stops at the first failure, and
    // values already deleted stay deleted.
    for (const auto& v : readValues(key.get())) {
        const LONG d = RegDeleteValueA(key.get(), v.name.c_str());
        if (d != ERROR_SUCCESS)
            return fail("cannot delete value \"" + v.name + "\": " + errorText(d));
    }
    return 0;
}

// The whole file is parsed before anything changes; the steps then run in file order. A failure
// part-way leaves the earlier steps applied. Deleting a key or value that is absent is not an
// error.
int cmdImport(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot read " + file);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<ImportStep> steps;
    std::string error;
    if (!parseRegFile(text.str(), &steps, &error)) return fail(file + ": " + error);
    for (const auto& s : steps) {
        if (s.deleteKey) {
            const LONG r = SHDeleteKeyA(s.key.root, s.key.path.c_str());
            if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
                return fail("cannot delete " + s.key.full() + ": " + errorText(r));
            continue;
        }
        Key key;
        // Every non-deletion step creates or opens its key, so a value line also creates a missing
        // key.
        const LONG r = RegCreateKeyExA(s.key.root, s.key.path.c_str(), 0, nullptr, 0,
                                       KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
        if (r != ERROR_SUCCESS) return fail("cannot create " + s.key.full() + ": " + errorText(r));
        if (!s.value) continue;
        const LONG w = s.deleteValue
                           ? RegDeleteValueA(key.get(), s.value->name.c_str())
                           : RegSetValueExA(key.get(), s.value->name.c_str(), 0, s.value->type,
                                            reinterpret_cast<const BYTE*>(s.value->data.data()),
                                            static_cast<DWORD>(s.value->data.size()));
        if (w != ERROR_SUCCESS && !(s.deleteValue && w == ERROR_FILE_NOT_FOUND))
            return fail("cannot write value \"" + s.value->name + "\" of " + s.key.full() + ": " +
                        errorText(w));
    }
    return 0;
}

// The key is opened and the text built before the output file is opened and truncated, so a key
// that cannot be opened leaves the file untouched.
int cmdExport(const KeyName& name, const std::string& file) {
    Key key;
    const LONG r = RegOpenKeyExA(name.root, name.path.c_str(), 0, KEY_READ, key.out());
    if (r != ERROR_SUCCESS) return fail("cannot open " + name.full() + ": " + errorText(r));
    std::ostringstream text;
    text << "Windows Registry Editor Version 5.00\n\n";
    exportTree(name, key.get(), text);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // Both the write and the flush must succeed for success.
    if (!(out << text.str()) || !out.flush()) return fail("cannot write " + file);
    return 0;
}

int usage() {
    return fail(
        "usage:\n"
        "  vspreg add KEY [/v NAME | /ve] [/t REG_SZ|REG_DWORD|REG_BINARY] [/d DATA] [/f]\n"
        "  vspreg query KEY [/v NAME | /ve] [/s]\n"
        "  vspreg delete KEY [/v NAME | /ve | /va] [/f]\n"
        "  vspreg import FILE.reg\n"
        "  vspreg export KEY FILE.reg");
}

}  // namespace

// IMPORT takes only a file name. Every other command needs a valid key as its second argument; the
// key is checked before the command name, so an unknown command with a bad key reports the key.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    const std::string command = upper(args[0]);
    if (command == "IMPORT") {
        if (args.size() != 2) return usage();
        return cmdImport(args[1]);
    }
    if (args.size() < 2) return usage();
    const auto key = parseKey(args[1]);
    if (!key) return badKey(args[1]);
    if (command == "EXPORT") {
        if (args.size() != 3) return usage();
        return cmdExport(*key, args[2]);
    }
    Options o;
    std::string error;
    // Options are read from the third argument on; EXPORT returned earlier and takes none.
    if (!parseOptions(args, 2, &o, &error)) return fail(error);
    // /v and /ve both set value, so only a mix with /va can be caught here.
    if (o.value && o.allValues) return fail("give either /v, /ve or /va");
    if (command == "ADD") return cmdAdd(*key, o);
    if (command == "QUERY") return cmdQuery(*key, o);
    if (command == "DELETE") return cmdDelete(*key, o);
    // Prints the error, then the usage, and exits with 1.
    fail("unknown command \"" + args[0] + "\"");
    return usage();
}
