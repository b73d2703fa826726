// The registry store: results, names, value bytes, enumeration, deletion, bad databases and
// threads, each test on a registry file of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "support/test_env.h"

namespace {

// env is a fixture member, so every test body runs with it in place. Tests use env.set to change
// environment variables such as VSP_PLATFORM.
class Registry : public ::testing::Test {
  protected:
    vsptest::TempEnv env;

    // Uses EXPECT rather than ASSERT because gtest's ASSERT needs a void function and this one
    // returns the handle. On failure the test goes on with a null key.
    HKEY create(const char* path) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS)
            << path;
        return key;
    }
    // The byte count is bytes.size(), so exactly the given bytes are stored and no terminator is
    // added.
    static void setString(HKEY key, const char* name, const std::string& bytes) {
        ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                                 static_cast<DWORD>(bytes.size())),
                  ERROR_SUCCESS);
    }
    // Walks indices from 0 until the first result that is not success. A name too long for the
    // 64-byte buffer would therefore end the list early.
    static std::vector<std::string> subkeys(HKEY key) {
        std::vector<std::string> names;
        char name[64];
        for (DWORD i = 0; RegEnumKeyA(key, i, name, sizeof(name)) == ERROR_SUCCESS; ++i)
            names.emplace_back(name);
        return names;
    }
    // RegEnumValueA overwrites size with the length of the name it wrote. The loop's increment
    // resets size to the buffer size before each next call.
    static std::vector<std::string> values(HKEY key) {
        std::vector<std::string> names;
        char name[64];
        DWORD size = sizeof(name);
        for (DWORD i = 0; RegEnumValueA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) ==
                          ERROR_SUCCESS;
             ++i, size = sizeof(name))
            names.emplace_back(name);
        return names;
    }
};

// Each documented result, provoked the way the system's code meets it.
TEST_F(Registry, ResultCodes) {
    // Setup for the cases below. key holds one value (Num, 4 bytes) and one subkey (Child), so
    // index 0 exists and index 1 is past the end for both lists. "Child" has 5 characters and does
    // not fit name[4], which gives ERROR_MORE_DATA.
    HKEY key = create("Software\\Test");
    HKEY child = create("Software\\Test\\Child");
    const DWORD four = 4;
    ASSERT_EQ(RegSetValueExA(key, "Num", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&four), 4),
              ERROR_SUCCESS);
    HKEY readOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Test", 0, KEY_READ, &readOnly),
              ERROR_SUCCESS);
    HKEY closed = create("Software\\Closed");
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);

    struct Case {
        const char* what;
        std::function<LONG()> call;
        LONG expected;
    };
    // out is shared by every failing open and must still be null afterwards. small is 2 bytes
    // against Num's 4, so that query reports ERROR_MORE_DATA and sets smallSize to 4.
    HKEY out = nullptr;
    BYTE small[2];
    DWORD smallSize = sizeof(small);
    char name[4];
    const Case cases[] = {
        {"open a missing key",
         [&] { return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Nope", 0, KEY_READ, &out); },
         ERROR_FILE_NOT_FOUND},
        {"open below a missing key",
         [&] { return RegOpenKeyExA(key, "Nope\\Deeper", 0, KEY_READ, &out); },
         ERROR_FILE_NOT_FOUND},
        {"query a missing value",
         [&] { return RegQueryValueExA(key, "Nope", nullptr, nullptr, nullptr, nullptr); },
         ERROR_FILE_NOT_FOUND},
        {"delete a missing value", [&] { return RegDeleteValueA(key, "Nope"); },
         ERROR_FILE_NOT_FOUND},
        {"delete a missing key", [&] { return RegDeleteKeyA(key, "Nope"); }, ERROR_FILE_NOT_FOUND},
        {"query into a small buffer",
         [&] { return RegQueryValueExA(key, "Num", nullptr, nullptr, small, &smallSize); },
         ERROR_MORE_DATA},
        {"enumerate a name longer than the buffer",
         [&] { return RegEnumKeyA(key, 0, name, sizeof(name)); }, ERROR_MORE_DATA},
        {"enumerate keys past the end", [&] { return RegEnumKeyA(key, 1, name, sizeof(name)); },
         ERROR_NO_MORE_ITEMS},
        {"enumerate values past the end",
         [&] {
             DWORD size = sizeof(name);
             return RegEnumValueA(key, 1, name, &size, nullptr, nullptr, nullptr, nullptr);
         },
         ERROR_NO_MORE_ITEMS},
        {"delete a key that has subkeys",
         [&] { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Test"); }, ERROR_ACCESS_DENIED},
        {"write through a read-only handle",
         [&] {
             return RegSetValueExA(readOnly, "X", 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&four), 4);
         },
         ERROR_ACCESS_DENIED},
        {"delete a value through a read-only handle",
         [&] { return RegDeleteValueA(readOnly, "Num"); }, ERROR_ACCESS_DENIED},
        {"close a closed handle", [&] { return RegCloseKey(closed); }, ERROR_INVALID_HANDLE},
        {"query through a closed handle",
         [&] { return RegQueryValueExA(closed, "Num", nullptr, nullptr, nullptr, nullptr); },
         ERROR_INVALID_HANDLE},
        {"open below a made-up handle",
         [&] { return RegOpenKeyExA(reinterpret_cast<HKEY>(0x12345), "X", 0, KEY_READ, &out); },
         ERROR_INVALID_HANDLE},
    };
    // Each call must also leave the same code as the thread's last error.
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.expected)) << c.what << " (last error)";
    }
    EXPECT_EQ(smallSize, 4u) << "a buffer too small reports the size needed";
    EXPECT_EQ(out, nullptr) << "a failed open leaves no handle";
    for (HKEY k : {key, child, readOnly}) EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    // Closing a predefined root handle succeeds.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

// The second create, spelled in other case, reports REG_OPENED_EXISTING_KEY, so both handles reach
// one key. Writing "COM5.SERVICE0" replaces the value but keeps the spelling "Com5.Service0". The
// lower-case query returns "IP:b" with size 4, since setString stores no terminator.
TEST_F(Registry, NamesAreCaseInsensitiveAndKeepTheirFirstCase) {
    HKEY key = create("Software\\Halvane\\Zaruvi");
    DWORD disposition = 0;
    HKEY again = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\halvane\\ZARUVI", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &again, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));

    setString(key, "Com5.Service0", "IP:a");
    setString(again, "COM5.SERVICE0", "IP:b");  // the same value, rewritten
    EXPECT_EQ(values(key), std::vector<std::string>{"Com5.Service0"});
    char text[8] = {};
    DWORD size = sizeof(text);
    ASSERT_EQ(RegQueryValueExA(key, "com5.service0", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(text, size), "IP:b");

    HKEY parent = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\HALVANE", 0, KEY_READ, &parent),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys(parent), std::vector<std::string>{"Zaruvi"});
    for (HKEY k : {key, again, parent}) RegCloseKey(k);
}

// Values come back with the type and the bytes they were written with, nothing added.
TEST_F(Registry, ValuesKeepTypeAndExactBytes) {
    struct Case {
        const char* name;
        DWORD type;
        std::string bytes;
    };
    // REG_SZ is stored with and without a trailing NUL to show neither is added nor stripped. The
    // empty name is the default value.
    const Case cases[] = {
        {"SzWithZero", REG_SZ, std::string("IP:10.0.0.5:3001:\0", 18)},
        {"SzWithoutZero", REG_SZ, "0123456789ABCDEF"},
        {"EmptySz", REG_SZ, ""},
        {"Dword", REG_DWORD, std::string("\x0a\x00\x00\x80", 4)},
        {"Binary", REG_BINARY, std::string("\x00\xff\x01\x00\x80", 5)},
        {"EmptyBinary", REG_BINARY, ""},
        {"", REG_SZ, std::string("default\0", 8)},
    };
    HKEY key = create("Software\\Bytes");
    for (const auto& c : cases)
        ASSERT_EQ(
            RegSetValueExA(key, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.bytes.data()),
                           static_cast<DWORD>(c.bytes.size())),
            ERROR_SUCCESS);
    for (const auto& c : cases) {
        // The first query passes null data, so only type and size come back. The buffer is then
        // made 4 bytes larger and filled with 0x55, which would show any write past the value.
        DWORD type = 99, size = 0;
        ASSERT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS)
            << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(size, c.bytes.size()) << c.name << ": size asked with null data";
        std::string buffer(c.bytes.size() + 4, '\x55');
        size = static_cast<DWORD>(buffer.size());
        ASSERT_EQ(RegQueryValueExA(key, c.name, nullptr, &type,
                                   reinterpret_cast<BYTE*>(buffer.data()), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(buffer.substr(0, size), c.bytes) << c.name;
        EXPECT_EQ(buffer.substr(size), std::string(4, '\x55')) << c.name << ": nothing past it";
    }
    // A null name is the default value, the same as the empty name.
    const DWORD seven = 7;
    // This overwrites the REG_SZ default written above with a REG_DWORD. Reading "" back as
    // REG_DWORD of size 4 shows that the null name and the empty name reach the same value.
    ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), 4),
              ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExA(key, "", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(size, 4u);
    RegCloseKey(key);
}

TEST_F(Registry, EnumerationOrder) {
    // Upper-casing gives 0002, 0010, A, B, C, _X. '_' (0x5F) comes after 'Z' (0x5A) but before
    // lower-case letters, so the order depends on upper-casing. Values are in write order: a
    // rewrite keeps its slot, and a deleted and rewritten value moves to the end.
    HKEY key = create("Enum\\Root\\Ports");
    for (const char* name : {"0002", "b", "A", "0010", "_x", "C"})
        RegCloseKey(create((std::string("Enum\\Root\\Ports\\") + name).c_str()));
    // Subkeys by upper-cased name: '_' sorts after the letters once they are upper case.
    EXPECT_EQ(subkeys(key), (std::vector<std::string>{"0002", "0010", "A", "b", "C", "_x"}));

    for (const char* name : {"Zeta", "alpha", "Mid"}) setString(key, name, "v");
    setString(key, "ZETA", "rewritten");  // keeps its place
    ASSERT_EQ(RegDeleteValueA(key, "alpha"), ERROR_SUCCESS);
    setString(key, "Alpha", "again");  // comes back at the end, under its new case
    EXPECT_EQ(values(key), (std::vector<std::string>{"Zeta", "Mid", "Alpha"}));

    // Index 0 is Zeta, whose data is now "rewritten" (9 bytes). The 2-byte buffer is too small, so
    // the needed size comes back in dataSize.
    char name[16];
    DWORD nameSize = sizeof(name), type = 0, dataSize = 2;
    BYTE data[2];
    EXPECT_EQ(RegEnumValueA(key, 0, name, &nameSize, nullptr, &type, data, &dataSize),
              ERROR_MORE_DATA);
    EXPECT_EQ(dataSize, 9u) << "needed size of \"rewritten\"";

    // 6 subkeys. The longest subkey names are 0002 and 0010, at 4 characters. 3 values. The
    // longest value name is Alpha, at 5. The largest data is "rewritten", at 9. Lengths do not
    // count a terminator.
    DWORD subKeys = 0, maxSubKey = 0, count = 0, maxName = 0, maxData = 0;
    ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr,
                               &count, &maxName, &maxData, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 6u);
    EXPECT_EQ(maxSubKey, 4u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(maxName, 5u);
    EXPECT_EQ(maxData, 9u);
    RegCloseKey(key);
}

TEST_F(Registry, DeletingKeysAndTrees) {
    // The tree holds A\B (with value v) and C. Keep is a sibling that must survive the tree
    // delete.
    HKEY tree = create("System\\Tree");
    HKEY leaf = create("System\\Tree\\A\\B");
    setString(leaf, "v", "x");
    RegCloseKey(create("System\\Tree\\C"));
    RegCloseKey(create("System\\Keep"));

    // A still has subkey B, so a plain delete is refused. SHDeleteKeyA, spelled in other case,
    // then removes the whole tree.
    EXPECT_EQ(RegDeleteKeyA(tree, "A"), ERROR_ACCESS_DENIED);
    ASSERT_EQ(SHDeleteKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\tree"), ERROR_SUCCESS);
    HKEY out = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\Tree", 0, KEY_READ, &out),
              ERROR_FILE_NOT_FOUND);
    // leaf was opened before the delete and now reports ERROR_KEY_DELETED rather than not found.
    EXPECT_EQ(RegQueryValueExA(leaf, "v", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    // A key made again under the same name is a new key: old handles do not reach it.
    HKEY remade = create("System\\Tree\\A\\B");
    EXPECT_EQ(RegQueryValueExA(leaf, "v", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(RegQueryValueExA(remade, "v", nullptr, nullptr, nullptr, nullptr),
              ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\Keep", 0, KEY_READ, &out), ERROR_SUCCESS);
    RegCloseKey(out);

    // The remade B has no subkeys, so the plain delete succeeds. SHDeleteKeyA on a missing key
    // reports not found.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "System\\Tree\\A\\B"), ERROR_SUCCESS);
    EXPECT_EQ(SHDeleteKeyA(HKEY_LOCAL_MACHINE, "System\\Missing"), ERROR_FILE_NOT_FOUND);
    for (HKEY k : {tree, leaf, remade}) RegCloseKey(k);
}

// RegDeleteKeyA as each family has it: the NT family refuses a key with subkeys, the 95 family
// takes them along (the uninstaller's 95 path relies on it).
TEST_F(Registry, DeleteKeyFollowsTheFamily) {
    // VSP_PLATFORM selects the family for each case. Each case ends by deleting Enum with
    // SHDeleteKeyA, so the next case starts without the tree.
    struct Case {
        const char* platform;
        LONG result;
        bool treeGone;
    } const cases[] = {{"nt", ERROR_ACCESS_DENIED, false}, {"95", ERROR_SUCCESS, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform);
        env.set("VSP_PLATFORM", c.platform);
        HKEY leaf = create("Enum\\Root\\Ports\\0001\\LogConfig");
        setString(leaf, "0", "x");
        RegCloseKey(leaf);
        RegCloseKey(create("Enum\\Root\\Ports\\0002"));
        EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Enum\\Root\\Ports\\0001"), c.result);
        // This create opens the existing Ports key.
        HKEY ports = create("Enum\\Root\\Ports");
        const std::vector<std::string> left = c.treeGone ? std::vector<std::string>{"0002"}
                                                         : std::vector<std::string>{"0001", "0002"};
        EXPECT_EQ(subkeys(ports), left);
        RegCloseKey(ports);
        ASSERT_EQ(SHDeleteKeyA(HKEY_LOCAL_MACHINE, "Enum"), ERROR_SUCCESS);
    }
}

// A key made under HKEY_DYN_DATA is not visible under HKEY_LOCAL_MACHINE. Within its own root, the
// name still matches without regard to case.
TEST_F(Registry, RootKeysAreSeparate) {
    HKEY dyn = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_DYN_DATA, "Config Manager\\Enum\\C1", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &dyn, nullptr),
              ERROR_SUCCESS);
    HKEY out = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Config Manager", 0, KEY_READ, &out),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExA(HKEY_DYN_DATA, "CONFIG MANAGER\\enum", 0, KEY_READ, &out),
              ERROR_SUCCESS);
    RegCloseKey(out);
    RegCloseKey(dyn);
}

// RegOpenKeyA with "" hands back the same handle value, so only one close is needed for it.
// RegOpenKeyExA with a null name returns a second handle that sees a value written through the
// first afterwards, so both handles reach one key.
TEST_F(Registry, OpenAndCreateWithEmptyNameGiveTheSameKey) {
    HKEY key = create("Software\\Same");
    HKEY same = nullptr;
    ASSERT_EQ(RegOpenKeyA(key, "", &same), ERROR_SUCCESS);
    EXPECT_EQ(same, key);
    HKEY fresh = nullptr;
    ASSERT_EQ(RegOpenKeyExA(key, nullptr, 0, KEY_READ, &fresh), ERROR_SUCCESS);
    EXPECT_NE(fresh, key);
    setString(key, "v", "1");
    EXPECT_EQ(RegQueryValueExA(fresh, "v", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    RegCloseKey(fresh);
    RegCloseKey(key);
}

// A registry that cannot be used fails every call and says which file is at fault, once.
TEST(RegistryDatabase, BadPathsFailEveryCallAndNameThePath) {
    // notADirectory is a regular file, so no database can be created beneath it. garbage is 4096
    // 'G' bytes, which is not a database.
    vsptest::TempEnv env;
    const std::string notADirectory = env.path("plain-file");
    std::ofstream(notADirectory) << "x";
    const std::string garbage = env.path("garbage.db");
    std::ofstream(garbage) << std::string(4096, 'G');
    struct Case {
        std::string path;
        LONG expected;
    };
    const Case cases[] = {
        {notADirectory + "/registry.db", ERROR_CANTOPEN},
        {garbage, ERROR_BADDB},
    };
    // Three different calls must fail with the same code. stderr is captured across all three: the
    // first and last positions of the path being equal means it was printed exactly once.
    for (const auto& c : cases) {
        env.set("VSP_REGISTRY", c.path);
        testing::internal::CaptureStderr();
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  c.expected)
            << c.path;
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &key), c.expected);
        EXPECT_EQ(RegQueryValueExA(HKEY_LOCAL_MACHINE, "x", nullptr, nullptr, nullptr, nullptr),
                  c.expected);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.path), std::string::npos) << err;
        EXPECT_EQ(err.find(c.path), err.rfind(c.path)) << "named once: " << err;
    }
    // The rejected file's bytes must be unchanged.
    EXPECT_EQ(vsptest::readFile(garbage), std::string(4096, 'G')) << "a foreign file is left alone";
}

TEST(RegistryDatabase, DefaultPathFollowsXdgStateHomeAndCreatesDirectories) {
    vsptest::TempEnv env;
    // VSP_REGISTRY is unset, so the default location under XDG_STATE_HOME applies. The test is
    // skipped for root, which uses another location.
    env.set("VSP_REGISTRY", std::nullopt);
    env.set("XDG_STATE_HOME", env.path("state"));
    if (geteuid() == 0) GTEST_SKIP() << "root uses /var/lib/vsp";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software", &key), ERROR_SUCCESS);
    RegCloseKey(key);
    // A non-empty file at state/vsp/registry.db shows that the missing vsp directory was created.
    EXPECT_FALSE(vsptest::readFile(env.path("state/vsp/registry.db")).empty());
}

// Threads of one process share the connection: counters written by several threads are all
// there at the end, and readers never see a half-written value.
TEST_F(Registry, ThreadsWriteAndReadAtOnce) {
    // Each thread writes its own value T<t> as the pair {i, ~i} and reads the value of its
    // neighbour (t+1) % kThreads. A torn write would break seen[1] == ~seen[0]. Not found is
    // allowed because the neighbour may not have written yet. failures is atomic because all
    // threads add to it.
    constexpr int kThreads = 4;
    constexpr int kRounds = 150;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            HKEY key = nullptr;
            if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Threads", 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
                ++failures;
                return;
            }
            const std::string name = "T" + std::to_string(t);
            for (DWORD i = 1; i <= kRounds; ++i) {
                const DWORD pair[2] = {i, ~i};
                if (RegSetValueExA(key, name.c_str(), 0, REG_BINARY,
                                   reinterpret_cast<const BYTE*>(pair), sizeof(pair)) != 0)
                    ++failures;
                const std::string other = "T" + std::to_string((t + 1) % kThreads);
                DWORD seen[2] = {0, 0};
                DWORD size = sizeof(seen);
                const LONG r = RegQueryValueExA(key, other.c_str(), nullptr, nullptr,
                                                reinterpret_cast<BYTE*>(seen), &size);
                if (r == ERROR_SUCCESS && seen[1] != ~seen[0]) ++failures;
                if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) ++failures;
            }
            RegCloseKey(key);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Each T<t> must end with the last round's pair, so its first DWORD equals kRounds (150).
    HKEY key = create("Software\\Threads");
    for (int t = 0; t < kThreads; ++t) {
        DWORD pair[2] = {0, 0};
        DWORD size = sizeof(pair);
        ASSERT_EQ(RegQueryValueExA(key, ("T" + std::to_string(t)).c_str(), nullptr, nullptr,
                                   reinterpret_cast<BYTE*>(pair), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(pair[0], static_cast<DWORD>(kRounds));
    }
    RegCloseKey(key);
}

}  // namespace
