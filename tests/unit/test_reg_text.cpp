// The .reg text of vspreg without a registry: escaping, continued lines, the hex(n) forms and
// the line each mistake is reported on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/vspreg/reg_text.h"

namespace {

using vspreg::ImportStep;
using vspreg::parseRegFile;
using vspreg::Value;

// Each step as one line of text, so that whole files compare at once:
//   "+KEY" create, "-KEY" delete, "KEY|NAME=TYPE:HEX" a value, "KEY|NAME=-" a value deleted.
std::string describe(const ImportStep& s) {
    // Key-only steps print "+" or "-" before the full key name, which spells HKLM out as
    // HKEY_LOCAL_MACHINE. Value steps print the type in decimal and the data as hex with no
    // separator. Example: dword:1 becomes "4:01000000".
    if (!s.value) return (s.deleteKey ? "-" : "+") + s.key.full();
    const std::string head = s.key.full() + "|" + s.value->name + "=";
    if (s.deleteValue) return head + "-";
    return head + std::to_string(s.value->type) + ":" + vspreg::hexBytes(s.value->data, "");
}

// The error text is cleared first, so a successful parse leaves it empty. On failure an empty list
// is returned. A failure and a file with no steps therefore look the same here, and the tests tell
// them apart by the error text.
std::vector<std::string> parsed(const std::string& text, std::string* error) {
    std::vector<ImportStep> steps;
    error->clear();
    if (!parseRegFile(text, &steps, error)) return {};
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(describe(s));
    return out;
}

const std::string kHead = "Windows Registry Editor Version 5.00\n\n[HKLM\\S]\n";
// The full spelling the HKLM section in kHead expands to in the steps.
const std::string kKey = "HKEY_LOCAL_MACHINE\\S";

// REG_SZ data gains a terminating NUL: "d" gives 6400 and "" gives 00. A backslash before any
// character other than a quote or backslash yields that character, so "\x" gives 78 00. dword text
// is read as hex and stored little-endian, so FFFFfffe gives feffffff and 1 is padded to 01000000.
// hex(b) is type 11 because the number in hex(n) is hexadecimal.
TEST(RegText, ValueLinesGiveTheirTypeAndBytes) {
    struct Case {
        const char* what;
        std::string lines;  // after kHead
        std::vector<std::string> values;
    } cases[] = {
        {"escaped quote and backslash",
         "\"a\\\\b\\\"c\"=\"C:\\\\dir \\\"q\\\"\"\n",
         {kKey + "|a\\b\"c=1:433a5c6469722022712200"}},
        {"any other escaped character is itself", "\"\\n\"=\"\\x\"\n", {kKey + "|n=1:7800"}},
        {"default value", "@=\"d\"\n", {kKey + "|=1:6400"}},
        {"empty string", "\"e\"=\"\"\n", {kKey + "|e=1:00"}},
        {"dword", "\"d\"=dword:FFFFfffe\n", {kKey + "|d=4:feffffff"}},
        {"short dword", "\"d\"=dword:1\n", {kKey + "|d=4:01000000"}},
        {"hex is binary", "\"b\"=hex:0,a, FF ,\t10\n", {kKey + "|b=3:000aff10"}},
        {"empty hex", "\"b\"=hex:\n", {kKey + "|b=3:"}},
        {"hex(n) names the type", "\"x\"=hex(2):41,00\n", {kKey + "|x=2:4100"}},
        {"hex(0)", "\"x\"=hex(0):\n", {kKey + "|x=0:"}},
        {"hex(b) is a qword",
         "\"q\"=hex(b):01,00,00,00,00,00,00,00\n",
         {kKey + "|q=11:0100000000000000"}},
        {"hex(n) of eight digits", "\"x\"=hex(FfFfFfFf):01\n", {kKey + "|x=4294967295:01"}},
        {"value deleted", "\"gone\"=-\n@=-\n", {kKey + "|gone=-", kKey + "|=-"}},
        {"continued hex with CRLF and indents",
         "\"b\"=hex:01,02,\\\r\n    03,\\\r\n\t04\r\n",
         {kKey + "|b=3:01020304"}},
        {"continued hex(n)", "\"m\"=hex(7):61,00,\\\n  00,00\n", {kKey + "|m=7:61000000"}},
        {"continued hex after a name holding = and quotes",
         "\"a=\\\"b\"=hex:01,\\\n  02\n@=hex:03,\\\n  04\n",
         {kKey + "|a=\"b=3:0102", kKey + "|=3:0304"}},
        {"a comment ending in a backslash does not go on",
         "; a=b \\\n\"v\"=dword:1\n",
         {kKey + "|v=4:01000000"}},
        {"comments and blank lines between values",
         "; note\n\n   ; indented note\n\"a\"=dword:2\n",
         {kKey + "|a=4:02000000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        // Every expected list starts with the create step for the section in kHead.
        std::vector<std::string> expected = {"+" + kKey};
        expected.insert(expected.end(), c.values.begin(), c.values.end());
        EXPECT_EQ(parsed(kHead + c.lines, &error), expected);
        EXPECT_EQ(error, "");
    }
}

// Root names match without regard to case, and trailing backslashes are dropped, so "hklm\A\\"
// becomes HKEY_LOCAL_MACHINE\A. A [-KEY] section produces a delete step. Values may follow only a
// later normal section, as the error cases show.
TEST(RegText, FileFormsAndKeySections) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> steps;
    } cases[] = {
        {"REGEDIT4 and every root spelling",
         "REGEDIT4\n[hklm\\A\\\\]\n[HKEY_LOCAL_MACHINE]\n[hkey_dyn_data\\Config Manager]\n",
         {"+HKEY_LOCAL_MACHINE\\A", "+HKEY_LOCAL_MACHINE", "+HKEY_DYN_DATA\\Config Manager"}},
        {"key deleted, then a section again",
         kHead + "[-HKLM\\Old]\n[HKLM\\New]\n\"v\"=dword:1\n",
         {"+" + kKey, "-HKEY_LOCAL_MACHINE\\Old", "+HKEY_LOCAL_MACHINE\\New",
          "HKEY_LOCAL_MACHINE\\New|v=4:01000000"}},
        {"UTF-8 byte order mark", "\xEF\xBB\xBF" + kHead, {"+" + kKey}},
        {"UTF-16LE as regedit writes it",
         [] {
             // A UTF-16LE file is the FF FE byte order mark followed by each ASCII character with
             // a zero high byte.
             std::string wide = "\xFF\xFE";
             for (char c : kHead + "\"v\"=\"x\"\r\n") wide += std::string{c, '\0'};
             return wide;
         }(),
         {"+" + kKey, kKey + "|v=1:7800"}},
        {"comment before the header", "; exported\n" + kHead, {"+" + kKey}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_EQ(parsed(c.text, &error), c.steps);
        EXPECT_EQ(error, "");
    }
}

TEST(RegText, MistakesNameTheirLine) {
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"", "empty file"},
        {"; only a comment\n\n", "empty file"},
        {"\nhello\n", "line 2: not a .reg file"},
        {"Windows Registry Editor Version 4.00\n", "line 1: not a .reg file"},
        {kHead + "[HKLM\\S\n", "line 4: unterminated key name"},
        {kHead + "[HKCU\\Software]\n", "line 4: invalid key name \"HKCU\\Software\""},
        {kHead + "[-]\n", "line 4: invalid key name \"\""},
        {"REGEDIT4\n\"v\"=dword:1\n", "line 2: value outside a key section"},
        {kHead + "[-HKLM\\Old]\n\"v\"=dword:1\n", "line 5: value outside a key section"},
        {kHead + "\"v=dword:1\n", "line 4: unterminated value name"},
        {kHead + "\"v\\\"\n", "line 4: unterminated value name"},
        {kHead + "\"v\" = dword:1\n", "line 4: expected = after the value name"},
        {kHead + "@\n", "line 4: expected = after the value name"},
        {kHead + "\"v\"=\"open\n", "line 4: bad string data"},
        {kHead + "\"v\"=\"a\"b\n", "line 4: bad string data"},
        {kHead + "\"v\"=dword:\n", "line 4: bad dword data"},
        {kHead + "\"v\"=dword:123456789\n", "line 4: bad dword data"},
        {kHead + "\"v\"=dword:-1\n", "line 4: bad dword data"},
        {kHead + "\"v\"=hex():01\n", "line 4: bad hex type"},
        {kHead + "\"v\"=hex(123456789):01\n", "line 4: bad hex type"},
        {kHead + "\"v\"=hex(2:01\n", "line 4: bad hex type"},
        {kHead + "\"v\"=hex(g):01\n", "line 4: bad hex type"},
        {kHead + "\"v\"=hex(2)01\n", "line 4: expected : after hex"},
        {kHead + "\"v\"=hex:123\n", "line 4: bad hex data"},
        {kHead + "\"v\"=hex:01 02\n", "line 4: bad hex data"},
        {kHead + "\"v\"=hex:01,,02\n", "line 4: bad hex data"},
        {kHead + "\"v\"=hex:0g\n", "line 4: bad hex data"},
        {kHead + "\"v\"=binary:01\n", "line 4: unknown data format"},
        {kHead + "\"v\"=\n", "line 4: unknown data format"},
        // A continued value is reported on its first line, and the lines it took are counted.
        {kHead + "\"b\"=hex:01,\\\n  zz\n", "line 4: bad hex data"},
        {kHead + "\"b\"=hex:01,\\\n  02\n\"c\"=dword:x\n", "line 6: bad dword data"},
        {kHead + "; c\r\n\r\n\"c\"=dword:x\r\n", "line 6: bad dword data"},
        {kHead + "\"b\"=dword:1\n\"b\"=hex:01,\\", "line 5: hex data goes on past the end"},
        {kHead + "\"b\"=hex:01,\\\n", "line 4: hex data goes on past the end"},
        // A name cut at a NUL would change another value or key: refused, not truncated.
        {kHead + std::string("\"a\\\0b\"=dword:1\n", 15), "line 4: value name holds a NUL"},
        {kHead + std::string("\"a\0b\"=-\n", 8), "line 4: value name holds a NUL"},
        {kHead + std::string("[HKLM\\S\0x]\n", 11), "line 4: key name holds a NUL"},
        {[] {
             // The line's bytes are UTF-16LE pairs. The character between the quotes has low byte
             // 0x41 and high byte 0x01. The length is given explicitly because the literal holds
             // NULs, and sizeof - 1 drops the literal's own terminator.
             std::string wide = "\xFF\xFE";
             for (char c : kHead) wide += std::string{c, '\0'};
             const char line[] = "\"\0A\x01\"\0=\0-\0";  // "\u0141"=-
             return wide + std::string(line, sizeof line - 1);
         }(),
         "line 4: a character beyond 8-bit text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_EQ(parsed(c.text, &error), std::vector<std::string>{});
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

// What exportLine writes, parsed back, is the value it was given; long hex data is wrapped into
// lines of at most 80 characters.
TEST(RegText, ExportedLinesParseBackExactly) {
    // Holds every byte value 0 to 255 once, so the binary round trip covers each byte.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    const Value values[] = {
        {"plain", REG_SZ, std::string("IP:10.0.0.5:3001:\0", 18)},
        {"quote\"slash\\", REG_SZ, std::string("C:\\x \"y\"\0", 10)},
        {"", REG_SZ, std::string("\0", 1)},
        {"no terminator", REG_SZ, "abc"},
        {"inner zero", REG_SZ, std::string("a\0b\0", 4)},
        {"line break", REG_SZ, std::string("a\r\nb\0", 5)},
        {"empty sz", REG_SZ, ""},
        {"dword", REG_DWORD, "\x78\x56\x34\x12"},
        {"short dword", REG_DWORD, "\x01"},
        {"binary", REG_BINARY, all},
        {"empty binary", REG_BINARY, ""},
        {"multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
        {"odd type", 0xFFFFFFFF, all.substr(0, 100)},
        {"wrapped=name", REG_BINARY, all.substr(0, 100)},
        {"=\"", REG_MULTI_SZ, all.substr(0, 100)},
    };
    // Some values cannot be written as a plain quoted string without losing bytes: no terminator,
    // an inner NUL, a line break, an odd type. The test only requires that the value comes back
    // unchanged, whatever form exportLine picks. steps[0] is the section create, so the value is
    // steps[1].
    for (const auto& v : values) {
        SCOPED_TRACE(v.name);
        const std::string line = vspreg::exportLine(v);
        std::size_t from = 0;
        // end - from is the length of one physical line without its '\n'. Every line but the last
        // must end in the backslash that continues it.
        for (std::size_t end; (end = line.find('\n', from)) != std::string::npos; from = end + 1) {
            EXPECT_LE(end - from, 80u);
            EXPECT_EQ(line[end - 1], '\\');
        }
        EXPECT_LE(line.size() - from, 80u);
        std::vector<ImportStep> steps;
        std::string error;
        ASSERT_TRUE(parseRegFile(kHead + line + "\n", &steps, &error)) << error << "\n" << line;
        ASSERT_EQ(steps.size(), 2u);
        EXPECT_EQ(steps[1].value, v) << line;
    }
}

}  // namespace
