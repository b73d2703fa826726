// Key names and the .reg text format (see reg_text.h).
#include "reg_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace vspreg {

namespace {

// Only ASCII letters are changed, so "hklm" and "Hklm" both match in parseKeyName.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// A REG_SZ that a quoted string gives back exactly: printable text plus one terminating zero.
bool plainString(const std::string& data) {
    // The last byte must be the zero terminator: "ab\0" passes, while "ab" and "" fail. Every byte
    // before it must be 0x20 or above, so an inner zero or a line break sends the value to hex(1).
    if (data.empty() || data.back() != '\0') return false;
    for (std::size_t i = 0; i + 1 < data.size(); ++i)
        if (static_cast<unsigned char>(data[i]) < 0x20) return false;
    return true;
}

// Hex data wrapped as regedit does: lines of at most 80 characters ending in ",\".
std::string wrappedHex(std::size_t prefixLength, std::string_view data) {
    // column counts the characters on the current output line, starting at the prefix length
    // because the prefix shares the first line. A byte and its comma take three characters. Before
    // any byte but the last, the line is broken when column + 3 > 78. With "@=hex:" (6
    // characters), the first line holds 24 bytes and each later line holds 25. The last byte never
    // causes a break.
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

// Reads comma-separated groups of one or two hex digits, with spaces or tabs allowed around each
// group. For example "0a, b ,ff" gives bytes 0a 0b ff. Empty text and a trailing comma ("01,") are
// accepted, but an empty field ("01,,02") is not. Limiting a group to two digits keeps each byte
// within one char, and std::stoi only sees checked digits.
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
        if (j < text.size() && text[j] != ',') return false;
        // i skips the comma. At the end of the text i becomes size + 1, which ends the loop.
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

// Whether a line is a value line whose data is not a quoted string, the only kind that
// exportLine wraps. The value name is skipped as a quoted string: it may hold '=' and '"'.
bool unquotedValueLine(std::string_view line) {
    std::size_t pos = line.find_first_not_of(" \t");
    if (pos == std::string_view::npos) return false;
    if (line[pos] == '@') {
        ++pos;
    } else if (line[pos] != '"' || !parseQuoted(line, &pos)) {
        return false;
    }
    // Key lines, comments and lines without a quoted name or '@' are rejected above. For example
    // `@=hex:01,\` is true, but a string value ending in a backslash is false, so it is never
    // joined to the next line.
    return pos < line.size() && line[pos] == '=' && line.substr(pos + 1, 1) != "\"";
}

// Parses one value line of a section; an error message on failure.
std::optional<std::string> parseValueLine(std::string_view line, ImportStep* step) {
    // The caller passes a line that is non-empty and starts with a non-blank character, so line[0]
    // can be read.
    std::size_t pos = 0;
    Value v;
    if (line[0] == '@') {
        pos = 1;
    } else {
        auto name = parseQuoted(line, &pos);
        if (!name) return "unterminated value name";
        // Names are C strings in the registry: one cut at a NUL would be another value's name.
        if (name->find('\0') != std::string::npos) return "value name holds a NUL character";
        v.name = *name;
    }
    if (pos >= line.size() || line[pos] != '=') return "expected = after the value name";
    const std::string_view data = line.substr(pos + 1);
    // A deletion carries only the value's name: its type stays REG_NONE and its data stays empty.
    if (data == "-") {
        step->deleteValue = true;
        step->value = v;
        return std::nullopt;
    }
    if (!data.empty() && data[0] == '"') {
        std::size_t p = 0;
        auto text = parseQuoted(data, &p);
        // Text after the closing quote is refused, so "a"x is bad data.
        if (!text || p != data.size()) return "bad string data";
        v.type = REG_SZ;
        // The terminator is added back here, so plainString accepts the value and exportLine
        // writes the same line again.
        v.data = *text + '\0';
    } else if (data.rfind("dword:", 0) == 0) {
        const std::string digits(data.substr(6));
        // At most eight hex digits fit a 32-bit DWORD, so std::stoul below cannot fail.
        if (digits.empty() || digits.size() > 8 ||
            digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return "bad dword data";
        const DWORD n = static_cast<DWORD>(std::stoul(digits, nullptr, 16));
        v.type = REG_DWORD;
        v.data.assign(reinterpret_cast<const char*>(&n), 4);
    } else if (data.rfind("hex", 0) == 0) {
        std::size_t p = 3;
        v.type = REG_BINARY;
        // For example "hex(7):" gives type 7, while "hex:" keeps REG_BINARY.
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

}  // namespace

std::optional<KeyName> parseKeyName(std::string_view text) {
    // The root is the text before the first backslash. When there is none, all the text is the
    // root and the path is empty. For example "hklm\Software\\" gives {HKEY_LOCAL_MACHINE,
    // "Software"}. A leading backslash leaves an empty root, which is refused.
    const auto slash = text.find('\\');
    const std::string root = upper(text.substr(0, slash));
    std::string path(slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1));
    while (!path.empty() && path.back() == '\\') path.pop_back();
    if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") return KeyName{"HKEY_LOCAL_MACHINE", path};
    if (root == "HKEY_DYN_DATA") return KeyName{"HKEY_DYN_DATA", path};
    return std::nullopt;
}

// For example bytes 0a ff with "," give "0a,ff"; empty data gives "".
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

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string exportLine(const Value& v) {
    // Picks the first form that parseValueLine reads back to the same Value: a quoted string, then
    // dword, then hex.
    const std::string name = v.name.empty() ? "@" : quoted(v.name);
    if (v.type == REG_SZ && plainString(v.data))
        return name + "=" + quoted(std::string_view(v.data).substr(0, v.data.size() - 1));
    if (v.type == REG_DWORD && v.data.size() == 4) {
        DWORD n = 0;
        // Byte 0 is taken as the least significant. Bytes 78 56 34 12 give "dword:12345678". A
        // REG_DWORD that is not four bytes long is written as hex(4).
        for (int i = 3; i >= 0; --i)
            n = (n << 8) | static_cast<unsigned char>(v.data[static_cast<std::size_t>(i)]);
        char text[16];
        std::snprintf(text, sizeof(text), "%08x", n);
        return name + "=dword:" + text;
    }
    std::string prefix = name + "=hex";
    // The type is written in hex, so REG_MULTI_SZ (7) gives "hex(7):" and kRegQword (11) gives
    // "hex(b):".
    if (v.type != REG_BINARY) {
        char t[16];
        std::snprintf(t, sizeof(t), "(%x)", v.type);
        prefix += t;
    }
    prefix += ":";
    return prefix + wrappedHex(prefix.size(), v.data);
}

bool parseRegFile(const std::string& text, std::vector<ImportStep>* steps, std::string* error) {
    std::string body = text;
    if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0xFF &&
        static_cast<unsigned char>(body[1]) == 0xFE) {
        // UTF-16LE, as regedit writes it: 8-bit text. A wider character has no byte of its own,
        // and dropping its high byte would turn it into another, so such a file is refused.
        std::string narrow;
        // A final odd byte is ignored. The line number in an error counts the newlines converted
        // so far.
        for (std::size_t i = 2; i + 1 < body.size(); i += 2) {
            if (body[i + 1] != '\0') {
                const auto line = std::count(narrow.begin(), narrow.end(), '\n') + 1;
                *error = "line " + std::to_string(line) + ": a character beyond 8-bit text";
                return false;
            }
            narrow += body[i];
        }
        body = narrow;
    } else if (body.rfind("\xEF\xBB\xBF", 0) == 0) {
        body.erase(0, 3);
    }
    std::istringstream in(body);
    std::string line;
    int number = 0;
    bool header = false;
    std::optional<KeyName> current;
    while (std::getline(in, line)) {
        ++number;
        // number counts physical lines, while first keeps the line where a joined value began, for
        // error messages.
        const int first = number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A value line with unquoted (hex) data that ends in a backslash goes on in the next one.
        const bool hexData = unquotedValueLine(line);
        while (hexData && !line.empty() && line.back() == '\\') {
            line.pop_back();
            std::string next;
            if (!std::getline(in, next)) {
                *error =
                    "line " + std::to_string(first) + ": hex data goes on past the end of the file";
                return false;
            }
            ++number;
            if (!next.empty() && next.back() == '\r') next.pop_back();
            // The backslash is removed and the next line is appended without its leading blanks,
            // so "...=hex:01,02,\" followed by "  03" gives "...=hex:01,02,03".
            line += next.substr(next.find_first_not_of(" \t") == std::string::npos
                                    ? next.size()
                                    : next.find_first_not_of(" \t"));
        }
        const auto start = line.find_first_not_of(" \t");
        // Blank lines and ';' comments are skipped everywhere, even before the header.
        if (start == std::string::npos || line[start] == ';') continue;
        line.erase(0, start);
        auto where = [&](const std::string& what) {
            *error = "line " + std::to_string(first) + ": " + what;
            return false;
        };
        if (!header) {
            if (line != kRegFileHeader && line != "REGEDIT4")
                return where("not a .reg file (expected \"Windows Registry Editor Version 5.00\")");
            header = true;
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']') return where("unterminated key name");
            const bool remove = line.size() > 1 && line[1] == '-';
            // For "[-HKLM\X]" the two leading and one trailing characters are cut away. "[]" and
            // "[-]" give an empty name, which parseKeyName refuses.
            const std::string inner = line.substr(remove ? 2 : 1, line.size() - (remove ? 3 : 2));
            if (inner.find('\0') != std::string::npos)
                return where("key name holds a NUL character");
            auto key = parseKeyName(inner);
            if (!key) return where("invalid key name \"" + inner + "\"");
            ImportStep step;
            step.key = *key;
            step.deleteKey = remove;
            steps->push_back(step);
            // After a deletion section there is no current key, so any value lines that follow
            // fail.
            current = remove ? std::nullopt : key;
            continue;
        }
        if (!current) return where("value outside a key section");
        ImportStep step;
        step.key = *current;
        if (auto problem = parseValueLine(line, &step)) return where(*problem);
        steps->push_back(step);
    }
    // A file of only blank or comment lines ends here with no header found.
    if (!header) {
        *error = "empty file";
        return false;
    }
    return true;
}

}  // namespace vspreg
