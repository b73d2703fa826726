// vspreg as a user runs it: adding, querying and deleting, .reg export and import round trips,
// and the messages and exit status of every kind of mistake.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/registry.h"
#include "support/test_env.h"

namespace {

// Exit code and captured standard output and error of one vspreg run.
struct Result {
    int code;
    std::string out;
    std::string err;
};

// The binary's path goes first as argv[0]. A run with no exit code becomes -1000, which no test
// expects, so it fails any code check.
Result vspreg(std::vector<std::string> args) {
    args.insert(args.begin(), vsptest::binPath("vspreg"));
    Result r{};
    const auto code = vsptest::runProgram(args, &r.out, &r.err);
    r.code = code.value_or(-1000);
    return r;
}

// Everything below a key: path -> value name -> (type, bytes), names as stored.
using Snapshot = std::map<std::string, std::map<std::string, std::pair<DWORD, std::string>>>;

// Records every value of key under path, then recurses into subkeys with backslash-joined paths,
// so each map key is a full path. An ASSERT failure on a subkey returns from this call only.
void snapshot(HKEY key, const std::string& path, Snapshot* out) {
    auto& values = (*out)[path];
    char name[256];
    for (DWORD i = 0;; ++i) {
        DWORD nameSize = sizeof(name), type = 0, size = 0;
        // The first call passes no data buffer, only to learn the type and size; the string is
        // then sized to fit for the second read.
        if (RegEnumValueA(key, i, name, &nameSize, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            break;
        std::string data(size, '\0');
        RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
        values[name] = {type, data};
    }
    for (DWORD i = 0; RegEnumKeyA(key, i, name, sizeof(name)) == ERROR_SUCCESS; ++i) {
        HKEY sub = nullptr;
        ASSERT_EQ(RegOpenKeyExA(key, name, 0, KEY_READ, &sub), ERROR_SUCCESS);
        snapshot(sub, path + "\\" + name, out);
        RegCloseKey(sub);
    }
}

// A missing key yields an empty map, which tests read as "key absent". An existing key always has
// at least its own entry: an existing Software\D with its subkey Deep gives size 2.
Snapshot snapshotOf(const char* path) {
    Snapshot s;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return s;
    snapshot(key, path, &s);
    RegCloseKey(key);
    return s;
}

// Raw bytes including any stored NULs. Type 0 with "<no key>" or "<no value>" lets tests compare
// .second against those markers.
std::pair<DWORD, std::string> readValue(const char* path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {0, "<no key>"};
    DWORD type = 0, size = 0;
    std::string data;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        data.resize(size);
        RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    } else {
        data = "<no value>";
    }
    RegCloseKey(key);
    return {type, data};
}

// Writes the bytes exactly as given, with no terminator added, so each test decides whether a
// REG_SZ ends in NUL.
void setValue(HKEY key, const char* name, DWORD type, const std::string& bytes) {
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
}

class Vspreg : public ::testing::Test {
  protected:
    vsptest::TempEnv env;
};

// Each case appends its arguments to "add HKLM\Software\Add". Text gains a NUL (17 characters
// become 18 bytes), a missing /d stores just the NUL, DWORDs are little-endian from decimal or 0x
// hex with a type name in any case, binary is hex pairs, and /ve writes the unnamed value.
TEST_F(Vspreg, AddStoresWhatRegExeWould) {
    struct Case {
        std::vector<std::string> args;
        const char* name;
        DWORD type;
        std::string bytes;
    };
    const Case cases[] = {
        {{"/v", "Text", "/d", "IP:10.0.0.5:3001:"},
         "Text",
         REG_SZ,
         std::string("IP:10.0.0.5:3001:\0", 18)},
        {{"/v", "Untyped"}, "Untyped", REG_SZ, std::string("\0", 1)},
        {{"/v", "Dec", "/t", "REG_DWORD", "/d", "4294967295"},
         "Dec",
         REG_DWORD,
         "\xff\xff\xff\xff"},
        {{"/v", "Hex", "/t", "reg_dword", "/d", "0x0A"},
         "Hex",
         REG_DWORD,
         std::string("\x0a\0\0\0", 4)},
        {{"/v", "Bin", "/t", "REG_BINARY", "/d", "00ff10"},
         "Bin",
         REG_BINARY,
         std::string("\0\xff\x10", 3)},
        {{"/ve", "/d", "dflt"}, "", REG_SZ, std::string("dflt\0", 5)},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"add", "HKLM\\Software\\Add"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = vspreg(args);
        ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
        EXPECT_EQ(readValue("Software\\Add", c.name), std::make_pair(c.type, c.bytes)) << c.name;
    }
    // Overwriting needs /f (or a yes on standard input, which is empty here).
    auto r = vspreg(
        {"add", "HKEY_LOCAL_MACHINE\\Software\\Add", "/v", "Dec", "/t", "REG_DWORD", "/d", "1"});
    // Without /f and with no answer on standard input, the add exits 1 and the old FF FF FF FF
    // stays.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(readValue("Software\\Add", "Dec").second, "\xff\xff\xff\xff");
    r = vspreg({"add", "HKLM\\Software\\Add", "/v", "Dec", "/t", "REG_DWORD", "/d", "1", "/f"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(readValue("Software\\Add", "Dec").second, std::string("\1\0\0\0", 4));
    // A key alone.
    EXPECT_EQ(vspreg({"add", "HKEY_DYN_DATA\\Config Manager\\Enum"}).code, 0);
    HKEY key = nullptr;
    // Opening the key confirms that add with only a path created it under HKEY_DYN_DATA, spaces in
    // the name included.
    EXPECT_EQ(RegOpenKeyExA(HKEY_DYN_DATA, "Config Manager\\Enum", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Without /s, query prints the full root name, each value indented four spaces with four-space
// gaps and DWORDs as 0x hex, a blank line, then subkey paths only. With /s, Sub's value appears
// too, and both paths and /v names match in any case.
TEST_F(Vspreg, QueryShowsValuesAndSubkeys) {
    ASSERT_EQ(
        vspreg({"add", "HKLM\\Software\\Q", "/v", "Port0", "/t", "REG_DWORD", "/d", "5"}).code, 0);
    ASSERT_EQ(vspreg({"add", "HKLM\\Software\\Q\\Sub", "/v", "Name", "/d", "COM5"}).code, 0);
    auto r = vspreg({"query", "HKLM\\Software\\Q"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "HKEY_LOCAL_MACHINE\\Software\\Q\n    Port0    REG_DWORD    0x5\n\n"
              "HKEY_LOCAL_MACHINE\\Software\\Q\\Sub\n");
    r = vspreg({"query", "hklm\\software\\q", "/s"});
    EXPECT_NE(r.out.find("    Name    REG_SZ    COM5\n"), std::string::npos) << r.out;
    r = vspreg({"query", "HKLM\\Software\\Q\\Sub", "/v", "name"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("COM5"), std::string::npos);
}

// /v removes one value and /va all of them while the key stays. Without /f the delete exits 1 and
// both D and D\Deep remain, hence size 2; with /f the whole tree goes.
TEST_F(Vspreg, DeleteValuesAndKeys) {
    for (const char* v : {"A", "B"})
        ASSERT_EQ(vspreg({"add", "HKLM\\Software\\D\\Deep", "/v", v, "/d", "x"}).code, 0);
    EXPECT_EQ(vspreg({"delete", "HKLM\\Software\\D\\Deep", "/v", "A", "/f"}).code, 0);
    EXPECT_EQ(readValue("Software\\D\\Deep", "A").second, "<no value>");
    EXPECT_EQ(readValue("Software\\D\\Deep", "B").second, std::string("x\0", 2));
    EXPECT_EQ(vspreg({"delete", "HKLM\\Software\\D\\Deep", "/va", "/f"}).code, 0);
    EXPECT_EQ(readValue("Software\\D\\Deep", "B").second, "<no value>");
    EXPECT_EQ(vspreg({"delete", "HKLM\\Software\\D"}).code, 1)
        << "no /f and no yes: nothing deleted";
    EXPECT_EQ(snapshotOf("Software\\D").size(), 2u);
    EXPECT_EQ(vspreg({"delete", "HKLM\\Software\\D", "/f"}).code, 0);
    EXPECT_TRUE(snapshotOf("Software\\D").empty());
}

// Every value kind, including the ones a quoted string cannot carry, comes back identical.
TEST_F(Vspreg, ExportImportRoundTripIsExact) {
    HKEY root = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Halvane\\Zaruvi Dirizodovu\\3.0", &root),
              ERROR_SUCCESS);
    setValue(root, "COM5.Service0", REG_SZ, std::string("IP:10.0.0.5:3001:Lab\0", 21));
    setValue(root, "COM5.AESKey", REG_SZ, "0123456789ABCDEF");  // stored without its terminator
    setValue(root, "Quote\"and\\slash", REG_SZ, std::string("C:\\dir \"q\"\0", 11));
    setValue(root, "Lines", REG_SZ, std::string("a\nb\0", 4));
    setValue(root, "Inner", REG_SZ, std::string("a\0b\0", 4));
    setValue(root, "EmptySz", REG_SZ, "");
    setValue(root, "COM5.CnTmo", REG_DWORD, std::string("\7\0\0\0", 4));
    setValue(root, "ShortDword", REG_DWORD, "\1\2");
    std::string longBinary;
    // char wraps, so the 300 bytes run 0 to 255 and then 0 to 43.
    for (int i = 0; i < 300; ++i) longBinary += static_cast<char>(i);
    setValue(root, "ForcedConfig", REG_BINARY, longBinary);
    setValue(root, "EmptyBin", REG_BINARY, "");
    setValue(root, "Multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5));
    setValue(root, nullptr, REG_SZ, std::string("default\0", 8));
    HKEY sub = nullptr;
    ASSERT_EQ(RegCreateKeyA(root, "Sub Key\\Deeper", &sub), ERROR_SUCCESS);
    setValue(sub, "PORTNAME", REG_SZ, std::string("COM7\0", 5));
    RegCloseKey(sub);
    RegCloseKey(root);

    const Snapshot before = snapshotOf("Software\\Halvane");
    const std::string file = env.path("export.reg");
    auto r = vspreg({"export", "HKLM\\Software\\Halvane", file});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string text = vsptest::readFile(file);
    // rfind from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(
        text.rfind(
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Halvane]\n", 0),
        0u)
        << text;
    EXPECT_NE(text.find("\"COM5.Service0\"=\"IP:10.0.0.5:3001:Lab\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"COM5.CnTmo\"=dword:00000007\n"), std::string::npos);
    // The name Quote"and\slash and the data C:\dir "q" come out with each quote and backslash
    // escaped by a backslash.
    EXPECT_NE(text.find("\"Quote\\\"and\\\\slash\"=\"C:\\\\dir \\\"q\\\"\"\n"), std::string::npos);
    // Sixteen bytes with no terminator are written as hex(1); 30 and 31 are the bytes of '0' and
    // '1'.
    EXPECT_NE(text.find("\"COM5.AESKey\"=hex(1):30,31,"), std::string::npos);
    EXPECT_NE(text.find("@=\"default\"\n"), std::string::npos);
    EXPECT_NE(text.find("\"ForcedConfig\"=hex:00,01,02,"), std::string::npos);

    // The whole tree is deleted, so the import has to recreate every key and value.
    ASSERT_EQ(SHDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Halvane"), ERROR_SUCCESS);
    r = vspreg({"import", file});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(snapshotOf("Software\\Halvane"), before);
    const std::string again = env.path("again.reg");
    ASSERT_EQ(vspreg({"export", "HKLM\\Software\\Halvane", again}).code, 0);
    // Exporting the imported tree gives byte-identical text.
    EXPECT_EQ(vsptest::readFile(again), text);
}

// The file uses CRLF, a comment line, a hex list continued with a backslash onto an indented line,
// "Gone"=- to delete a value, and [-key] to delete System\Old together with its Child, which is
// created first.
TEST_F(Vspreg, ImportReadsRegeditFiles) {
    const std::string file = env.path("in.reg");
    std::ofstream(file) << "Windows Registry Editor Version 5.00\r\n\r\n"
                           "; a comment\r\n"
                           "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Hvxredsc]\r\n"
                           "\"NumPorts\"=dword:00000002\r\n"
                           "\"Bin\"=hex:01,02,\\\r\n  03,04\r\n"
                           "\"Gone\"=-\r\n"
                           "[-HKEY_LOCAL_MACHINE\\System\\Old]\r\n";
    HKEY old = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "System\\Old\\Child", &old), ERROR_SUCCESS);
    RegCloseKey(old);
    const auto r = vspreg({"import", file});
    ASSERT_EQ(r.code, 0) << r.err;
    const char* path = "System\\CurrentControlSet\\Services\\Hvxredsc";
    EXPECT_EQ(readValue(path, "NumPorts"), std::make_pair(REG_DWORD, std::string("\2\0\0\0", 4)));
    EXPECT_EQ(readValue(path, "Bin"), std::make_pair(REG_BINARY, std::string("\1\2\3\4")));
    EXPECT_TRUE(snapshotOf("System\\Old").empty());
}

// Mistakes exit 1 with a message that says what is wrong, and change nothing.
TEST_F(Vspreg, MistakesExitOneWithAClearMessage) {
    ASSERT_EQ(vspreg({"add", "HKLM\\Software\\Keep", "/v", "V", "/d", "1"}).code, 0);
    const std::string badFile = env.path("bad.reg");
    std::ofstream(badFile) << "Windows Registry Editor Version 5.00\n\n[HKLM\\Software\\Keep]\n"
                              "\"V\"=\"changed\"\n\"W\"=dword:xyz\n";
    const std::string notReg = env.path("not.reg");
    std::ofstream(notReg) << "hello\n";
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"add", "HKCU\\Software\\X"}, "invalid key name \"HKCU\\Software\\X\""},
        {{"query", "Software\\X"}, "must begin with HKLM\\"},
        {{"add", "HKLM\\Software\\X", "/v", "a", "/t", "REG_QWORD", "/d", "1"},
         "invalid type \"REG_QWORD\""},
        {{"add", "HKLM\\Software\\X", "/v", "a", "/t", "REG_DWORD", "/d", "4294967296"},
         "invalid REG_DWORD data"},
        {{"add", "HKLM\\Software\\X", "/v", "a", "/t", "REG_DWORD", "/d", "12ab"},
         "invalid REG_DWORD data"},
        {{"add", "HKLM\\Software\\X", "/v", "a", "/t", "REG_BINARY", "/d", "abc"},
         "invalid REG_BINARY data"},
        {{"add", "HKLM\\Software\\X", "/v"}, "needs an argument"},
        {{"add", "HKLM\\Software\\X", "/q"}, "unknown option /q"},
        {{"query", "HKLM\\Software\\Missing"},
         "cannot open HKEY_LOCAL_MACHINE\\Software\\Missing: the key or value does not exist"},
        {{"query", "HKLM\\Software\\Keep", "/v", "Nope"}, "value \"Nope\" not found"},
        {{"delete", "HKLM\\Software\\Missing", "/f"}, "does not exist"},
        {{"delete", "HKLM\\Software\\Keep", "/v", "Nope", "/f"}, "cannot delete value \"Nope\""},
        {{"delete", "HKLM", "/f"}, "root key cannot be deleted"},
        {{"export", "HKLM\\Software\\Missing", env.path("x.reg")}, "does not exist"},
        {{"import", env.path("none.reg")}, "cannot read"},
        {{"import", badFile}, "line 5: bad dword data"},
        {{"import", notReg}, "line 1: not a .reg file"},
        {{"frobnicate", "HKLM\\Software"}, "unknown command"},
        {{}, "usage"},
    };
    for (const auto& c : cases) {
        const auto r = vspreg(c.args);
        // Labels a failure with the command and its first argument, or "(none)" for the empty run.
        const std::string shown =
            c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(r.code, 1) << shown;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << ": " << r.err;
    }
    EXPECT_EQ(readValue("Software\\Keep", "V").second, std::string("1\0", 2))
        << "the bad import changed nothing";
    // None of the failing adds may have created Software\X.
    EXPECT_TRUE(snapshotOf("Software\\X").empty());
}

// VSP_REGISTRY points vspreg at a 2048-byte file of 'Z' characters; the error must name that path
// and say it is not a registry database.
TEST_F(Vspreg, UnusableDatabaseFailsWithItsPath) {
    const std::string garbage = env.path("garbage.db");
    std::ofstream(garbage) << std::string(2048, 'Z');
    env.set("VSP_REGISTRY", garbage);
    const auto r = vspreg({"query", "HKLM\\Software"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(garbage), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not a registry database"), std::string::npos) << r.err;
}

}  // namespace
