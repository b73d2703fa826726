// The settings loader against a private registry: port lists of both families, per-port values,
// service slots, the legacy move, the AES rules and the reload before a connection.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/ports.h"
#include "settings_test_util.h"

using namespace settingstest;

namespace {

// Puts recognisable content in every settings field, to see what a load leaves alone.
void Prefill(PortSettings& s) {
    // Distinct old values in every field let each test tell a field the loader rewrote from one it
    // skipped. JUNK must give way to a real or empty name, and present=1 must drop to 0 for
    // records past the port list.
    std::strcpy(s.name, "JUNK");
    s.present = 1;
    for (ServiceEntry& e : s.serv) {
        e.kind = SERV_IP;
        std::strcpy(e.addr, "old:1");
        std::strcpy(e.note, "old");
    }
    // 0x7F and 42, 43 and 44 differ from every default the tests expect (flags 0, cnTmo 7,
    // reconLimit 0, key length 128), so a surviving value shows the field was left alone, as
    // MissingSettingsKeyLoadsNamesAndReturnsTheError checks.
    s.flags = 0x7F;
    s.cnTmo = 42;
    s.reconLimit = 43;
    s.aesKeyLength = 44;
    // The key is a full-length run of 'F' with its terminator. A shorter default key only passes
    // the length checks in AesLoadTest if the loader zeroes the old digits after it.
    std::memset(s.aesKey, 'F', sizeof s.aesKey - 1);
    s.aesKey[sizeof s.aesKey - 1] = '\0';
}

void PrefillAll(PortTable& table) {
    for (PortConfig& rec : table.rec) Prefill(rec);
}

// Builds a per-port value name: Setting("COM5", "Raw") gives "COM5.Raw".
std::string Setting(const std::string& port, const std::string& what) {
    return port + "." + what;
}

// One NT port-list case. A missing numPorts writes no NumPorts value, a nullopt entry in
// comNumbers writes no PortN value for that index, and result and count are the expected return
// code and port count.
struct NtListCase {
    const char* label;
    bool driverKey;
    std::optional<DWORD> numPorts;
    std::vector<std::optional<DWORD>> comNumbers;
    LONG result;
    int count;
    std::vector<std::string> names;  // of the first records; "" for none
};

class NtPortListTest : public SettingsTest, public ::testing::WithParamInterface<NtListCase> {};

TEST_P(NtPortListTest, BuildsNamesFromTheDriverKey) {
    const NtListCase& c = GetParam();
    CreateKey(kSettingsKey);
    if (c.driverKey) CreateKey(kDriverKey);
    // PortN values are named by zero-based index, so {5, nullopt, 7} writes Port0=5 and Port2=7
    // but no Port1.
    if (c.numPorts) SetDword(kDriverKey, "NumPorts", *c.numPorts);
    for (std::size_t i = 0; i < c.comNumbers.size(); ++i)
        if (c.comNumbers[i]) SetDword(kDriverKey, "Port" + std::to_string(i), *c.comNumbers[i]);
    PrefillAll(*table);

    // count starts at 99 so an unwritten count is caught. Even the failing cases must reset it to
    // 0.
    BYTE count = 99;
    EXPECT_EQ(LoadPortTable(*table, &count), c.result);
    EXPECT_EQ(count, c.count);
    for (std::size_t i = 0; i < c.names.size(); ++i) {
        EXPECT_EQ(std::string((*table)[i].name), c.names[i]) << i;
        // A record counts as present exactly when the case expects a non-empty name.
        EXPECT_EQ((*table)[i].present, c.names[i].empty() ? 0u : 1u) << i;
    }
    // Every record past the list lost its old name.
    for (int i = c.count; i < MAX_PORTS; ++i) {
        EXPECT_STREQ((*table)[i].name, "") << i;
        EXPECT_EQ((*table)[i].present, 0u) << i;
    }
}

// ComNumbers(3) gives {1, 2, 3} and ComNames(3) gives {"COM1", "COM2", "COM3"}. The two line up so
// a NumPorts case can expect COMn at index n-1.
std::vector<std::optional<DWORD>> ComNumbers(int n) {
    std::vector<std::optional<DWORD>> v;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<DWORD>(i + 1));
    return v;
}

std::vector<std::string> ComNames(int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back("COM" + std::to_string(i + 1));
    return v;
}

// Traces: NumPorts 70 with 70 PortN values still yields 64 records. 9999 fits as "COM9999", but
// 10000 would make an 8-character name, so that record keeps no name yet still counts. A missing
// NumPorts, a missing driver key and NumPorts 0 all return -1 with count 0. The lambda turns each
// label into the test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, NtPortListTest,
    ::testing::Values(
        NtListCase{"MissingPortValueLeavesNoName",
                   true,
                   3,
                   {5, std::nullopt, 7},
                   0,
                   3,
                   {"COM5", "", "COM7"}},
        NtListCase{"NumPortsAbove64CountsAs64", true, 70, ComNumbers(70), 0, 64, ComNames(64)},
        NtListCase{"NumberTooLongForTheName", true, 2, {9999, 10000}, 0, 2, {"COM9999", ""}},
        NtListCase{"NoNumPorts", true, std::nullopt, {5}, -1, 0, {}},
        NtListCase{"NoDriverKey", false, std::nullopt, {}, -1, 0, {}},
        NtListCase{"ZeroPorts", true, 0, {5}, -1, 0, {}}),
    [](const auto& info) { return info.param.label; });

// The 95-family list: matching subkeys in order, under the buffer sizes the rules describe.
TEST_F(SettingsTest, Port95ListFollowsMfgAndPortName) {
    // isNT 0 sends the loader down the 95-family path, which enumerates subkeys of kPortsKey
    // instead of reading the driver key.
    isNT = 0;
    CreateKey(kSettingsKey);
    // Builds the path of one device subkey under kPortsKey.
    auto device = [](const std::string& sub) { return std::string(kPortsKey) + "\\" + sub; };
    SetSz(device("A0"), "Mfg", "Halvane");
    SetSz(device("A0"), "PORTNAME", "COM3");
    SetSz(device("A1"), "Mfg", "halvane");  // compared case-sensitively
    SetSz(device("A1"), "PORTNAME", "COM8");
    SetSz(device("A2"), "Mfg", "Halvane");  // no PORTNAME: counts with an empty name
    // "Halvane", its terminator and more: longer than the 16-character Mfg buffer.
    SetValue(device("A3"), "Mfg", REG_SZ, std::string("Halvane\0xxxxxxxxxxxx", 20));
    SetSz(device("A3"), "PORTNAME", "COM9");
    SetSz(device("A4"), "Mfg", "Halvane", false);
    SetSz(device("A4"), "PORTNAME", "COM4");
    SetSz(device("A5"), "Mfg", "Halvane");
    SetSz(device("A5"), "PORTNAME", "COM12345", false);  // 8 characters: no name, still counts
    SetSz(device("A6"), "Mfg", "Halvane");
    SetSz(device("A6"), "PORTNAME", "COM7", false);
    SetSz(device("A7"), "PORTNAME", "COM6");      // no Mfg
    SetSz(device("A8LONGNM"), "Mfg", "Halvane");  // an 8-character name ends the enumeration
    SetSz(device("A8LONGNM"), "PORTNAME", "COM10");
    SetSz(device("A9"), "Mfg", "Halvane");
    SetSz(device("A9"), "PORTNAME", "COM11");
    PrefillAll(*table);

    // Trace of the subkeys: A0 gives COM3. A1 fails the case-sensitive Mfg match. A2 counts with
    // no name. A3's oversized Mfg is skipped. A4 matches even without a terminator. A5's
    // 8-character name counts as empty. A6 gives COM7. A7 has no Mfg. A8LONGNM stops the walk, so
    // A9 is never seen. The result is five records.
    BYTE count = 0;
    ASSERT_EQ(LoadPortTable(*table, &count), 0);
    ASSERT_EQ(count, 5);
    const char* expected[] = {"COM3", "", "COM4", "", "COM7"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_STREQ((*table)[i].name, expected[i]) << i;
        EXPECT_EQ((*table)[i].present, 1u) << i;
    }
    // The first record past the list has its prefilled JUNK name cleared.
    EXPECT_STREQ((*table)[5].name, "");
}

// The only subkey's Mfg does not match, so the list is empty: -1 is returned and count drops from
// 9 to 0.
TEST_F(SettingsTest, Port95ListWithoutMatchesIsEmpty) {
    isNT = 0;
    CreateKey(kSettingsKey);
    SetSz(std::string(kPortsKey) + "\\A0", "Mfg", "Other");
    BYTE count = 9;
    EXPECT_EQ(LoadPortTable(*table, &count), -1);
    EXPECT_EQ(count, 0);
}

// Without the settings key the names still load and the error code comes back, but no option is
// read, so every prefilled option survives.
TEST_F(SettingsTest, MissingSettingsKeyLoadsNamesAndReturnsTheError) {
    SetNtPorts(2, {5, 6});
    PrefillAll(*table);
    BYTE count = 0;
    EXPECT_EQ(LoadPortTable(*table, &count), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ((*table)[0].name, "COM5");
    EXPECT_STREQ((*table)[1].name, "COM6");
    // Options stay as they were.
    EXPECT_EQ((*table)[0].cnTmo, 42u);
    EXPECT_EQ((*table)[0].flags, 0x7Fu);
    EXPECT_STREQ((*table)[0].serv[0].addr, "old:1");
}

TEST_F(SettingsTest, MissingValuesGiveTheDefaults) {
    SetNtPorts(1, {5});
    CreateKey(kSettingsKey);
    PrefillAll(*table);
    BYTE count = 0;
    ASSERT_EQ(LoadPortTable(*table, &count), 0);
    const PortSettings s = GetPortSettings(*table, 0);
    EXPECT_EQ(s.flags, 0u);
    EXPECT_EQ(s.cnTmo, 7u);
    EXPECT_EQ(s.reconLimit, 0u);
    EXPECT_EQ(s.aesKeyLength, 128);
    // The default key is one digit repeated 32 times. Which digit is left to FillDefaultAesKey.
    EXPECT_EQ(std::string(s.aesKey), std::string(32, s.aesKey[0]));
    // Missing service values leave the slots alone.
    EXPECT_STREQ(s.serv[3].addr, "old:1");
}

// Each option name is tried with 0, 1 and 5. Any nonzero value must give exactly that one bit.
// Deleting the whole key between runs keeps earlier values from lingering, and resetting flags to
// 0x7F shows the load replaces the flags instead of OR-ing into them.
TEST_F(SettingsTest, EachOptionValueSetsItsBit) {
    SetNtPorts(1, {5});
    struct {
        const char* name;
        DWORD bit;
    } const flags[] = {{"AutoReconErr", AutoReconErr},
                       {"AutoReconPeer", AutoReconPeer},
                       {"ListenInband", ListenInband},
                       {"ForceV2", ForceV2},
                       {"NoDiscon", NoDiscon},
                       {"Raw", Raw},
                       {"AES", AES}};
    for (const auto& flag : flags) {
        for (DWORD value : {0u, 1u, 5u}) {
            SHDeleteKeyA(HKEY_LOCAL_MACHINE, kSettingsKey);
            SetDword(kSettingsKey, Setting("COM5", flag.name), value);
            (*table)[0].flags = 0x7F;
            BYTE count = 0;
            ASSERT_EQ(LoadPortTable(*table, &count), 0);
            EXPECT_EQ((*table)[0].flags, value ? flag.bit : 0u) << flag.name << "=" << value;
        }
    }
}

// A stored 0 timeout is kept as 0, not swapped for the default 7.
TEST_F(SettingsTest, TimeoutAndLimitTakeTheStoredValue) {
    SetNtPorts(1, {5});
    SetDword(kSettingsKey, "COM5.CnTmo", 0);
    SetDword(kSettingsKey, "COM5.ReconLimit", 3);
    BYTE count = 0;
    ASSERT_EQ(LoadPortTable(*table, &count), 0);
    EXPECT_EQ((*table)[0].cnTmo, 0u);
    EXPECT_EQ((*table)[0].reconLimit, 3u);
}

// keyBytes goes in through SetValue byte for byte, so text without a trailing NUL is stored with
// no terminator.
struct AesCase {
    const char* label;
    std::optional<DWORD> length;
    std::optional<std::string> keyBytes;  // stored as is (REG_SZ)
    LONG expectLength;
    std::string expectKey;  // "<default N>" for N copies of the default digit
};

class AesLoadTest : public SettingsTest, public ::testing::WithParamInterface<AesCase> {};

TEST_P(AesLoadTest, LengthCapAndKey) {
    const AesCase& c = GetParam();
    SetNtPorts(1, {5});
    CreateKey(kSettingsKey);
    if (c.length) SetDword(kSettingsKey, "COM5.AESKeyLength", *c.length);
    if (c.keyBytes) SetValue(kSettingsKey, "COM5.AESKey", REG_SZ, *c.keyBytes);
    PrefillAll(*table);

    BYTE count = 0;
    ASSERT_EQ(LoadPortTable(*table, &count), 0);
    const PortSettings s = GetPortSettings(*table, 0);
    EXPECT_EQ(s.aesKeyLength, c.expectLength);
    // The key buffer's last byte stays NUL whatever was stored.
    EXPECT_EQ(s.aesKey[sizeof s.aesKey - 1], '\0');
    const std::string key(s.aesKey);
    if (c.expectKey.starts_with("<default ")) {
        // "<default 32>".substr(9) is "32>", and stoul stops at '>', giving 32.
        const std::size_t digits = std::stoul(c.expectKey.substr(9));
        EXPECT_EQ(key.size(), digits);
        if (!key.empty()) {
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(key[0])));
            EXPECT_EQ(key, std::string(digits, key[0]));
        }
    } else {
        EXPECT_EQ(key, c.expectKey);
    }
}

// Traces: 512 is capped at 256 with a 64-digit default key. 130 gives 130/4 = 32 digits. -8 is
// kept, but its default key is empty. "abc" stored with its NUL (4 bytes) reads as "abc". 73
// stored characters are cut to 67.
INSTANTIATE_TEST_SUITE_P(
    Cases, AesLoadTest,
    ::testing::Values(
        AesCase{"NoValues", std::nullopt, std::nullopt, 128, "<default 32>"},
        AesCase{"LengthAbove256ReadsAs256", 512, std::nullopt, 256, "<default 64>"},
        AesCase{"Length192DefaultKeyHas48Digits", 192, std::nullopt, 192, "<default 48>"},
        AesCase{"OddLength", 130, std::nullopt, 130, "<default 32>"},
        AesCase{"NegativeLengthKeptWithEmptyKey", static_cast<DWORD>(-8), std::nullopt, -8,
                "<default 0>"},
        AesCase{"KeyWithoutTerminator", 256, std::string("00112233"), 256, "00112233"},
        AesCase{"KeyWithTerminator", 128, std::string("abc", 4), 128, "abc"},
        AesCase{"EmptyKeyValue", 128, std::string(), 128, ""},
        AesCase{"LongKeyCutTo67", 256, std::string(70, 'a') + "bcd", 256, std::string(67, 'a')}),
    [](const auto& info) { return info.param.label; });

// On the 95 family the AES flag, length and key are all left cleared even though values are
// stored, while CnTmo is still read as 9.
TEST_F(SettingsTest, Family95ReadsNoAesValue) {
    isNT = 0;
    SetSz(std::string(kPortsKey) + "\\A0", "Mfg", "Halvane");
    SetSz(std::string(kPortsKey) + "\\A0", "PORTNAME", "COM5");
    SetDword(kSettingsKey, "COM5.AES", 1);
    SetDword(kSettingsKey, "COM5.AESKeyLength", 192);
    SetSz(kSettingsKey, "COM5.AESKey", "abcd", false);
    SetDword(kSettingsKey, "COM5.CnTmo", 9);
    (*table)[0].flags = AES;

    BYTE count = 0;
    ASSERT_EQ(LoadPortTable(*table, &count), 0);
    const PortSettings s = GetPortSettings(*table, 0);
    EXPECT_EQ(s.flags & AES, 0u);
    EXPECT_EQ(s.aesKeyLength, 0);
    EXPECT_STREQ(s.aesKey, "");
    EXPECT_EQ(s.cnTmo, 9u);
}

// Service text has the form kind:address:port:note. An IP entry stores "address:port" and the
// note. An IPX entry turns the hex network number and the dashed node number into bytes and puts
// the trailing text in addr. The lowercase "ip" prefix matches no kind, so that slot keeps its old
// content.
TEST_F(SettingsTest, ServiceValuesFillTheirSlots) {
    SetNtPorts(2, {5, 6});
    SetSz(kSettingsKey, "COM5.Service0", "IP:10.0.0.5:3001:");
    SetSz(kSettingsKey, "COM5.Service1", "IPX:0000ABCD:00-11-22-01-02-03:PRINTSRV");
    SetSz(kSettingsKey, "COM5.Service2", "ip:10.0.0.9:1:");  // ignored
    SetSz(kSettingsKey, "COM5.Service3", "");                // empty: slot unchanged
    // 119 characters are read; 120 are not, with or without the terminator.
    SetSz(kSettingsKey, "COM6.Service0", "IP:a:1:" + std::string(112, 'n'));
    SetSz(kSettingsKey, "COM6.Service1", "IP:b:1:" + std::string(113, 'n'));
    SetSz(kSettingsKey, "COM6.Service2", "IP:c:1:" + std::string(113, 'n'), false);
    PrefillAll(*table);

    BYTE count = 0;
    ASSERT_EQ(LoadPortTable(*table, &count), 0);
    const PortSettings com5 = GetPortSettings(*table, 0);
    EXPECT_EQ(com5.serv[0].kind, SERV_IP);
    EXPECT_STREQ(com5.serv[0].addr, "10.0.0.5:3001");
    EXPECT_STREQ(com5.serv[0].note, "");
    EXPECT_EQ(com5.serv[1].kind, SERV_IPX);
    EXPECT_STREQ(com5.serv[1].addr, "PRINTSRV");
    const BYTE net[4] = {0, 0, 0xAB, 0xCD};
    const BYTE node[6] = {0x00, 0x11, 0x22, 0x01, 0x02, 0x03};
    EXPECT_EQ(0, std::memcmp(com5.serv[1].ipxAddr.netnum, net, 4));
    EXPECT_EQ(0, std::memcmp(com5.serv[1].ipxAddr.nodenum, node, 6));
    EXPECT_STREQ(com5.serv[2].addr, "old:1");
    EXPECT_STREQ(com5.serv[3].addr, "old:1");

    const PortSettings com6 = GetPortSettings(*table, 1);
    EXPECT_STREQ(com6.serv[0].addr, "a:1");
    // Only 89 of the 112 note characters fit in the note.
    EXPECT_EQ(std::string(com6.serv[0].note), std::string(89, 'n'));
    EXPECT_STREQ(com6.serv[1].addr, "old:1");
    EXPECT_STREQ(com6.serv[2].addr, "old:1");
}

// Unprefixed ServiceN values move to the first port's names and are deleted, overwriting any COM1
// value already there. The stored copy always gets a terminator: 14 characters become 15 bytes,
// and the 18-character Service2 written without one becomes 19 bytes.
TEST_F(SettingsTest, LegacyServicesMoveToTheFirstPort) {
    SetNtPorts(2, {1, 2});
    SetSz(kSettingsKey, "Service0", "IP:1.2.3.4:10:");
    SetSz(kSettingsKey, "Service2", "IP:5.6.7.8:20:note", false);
    SetSz(kSettingsKey, "COM1.Service0", "IP:9.9.9.9:1:");  // replaced by the legacy value

    BYTE count = 0;
    ASSERT_EQ(LoadPortTable(*table, &count), 0);
    EXPECT_FALSE(GetValue(kSettingsKey, "Service0"));
    EXPECT_FALSE(GetValue(kSettingsKey, "Service2"));
    EXPECT_EQ(GetValue(kSettingsKey, "COM1.Service0"),
              (StoredValue{REG_SZ, std::string("IP:1.2.3.4:10:", 15)}));
    EXPECT_EQ(GetValue(kSettingsKey, "COM1.Service2"),
              (StoredValue{REG_SZ, std::string("IP:5.6.7.8:20:note", 19)}));
    EXPECT_FALSE(GetValue(kSettingsKey, "COM2.Service0"));
    EXPECT_STREQ((*table)[0].serv[0].addr, "1.2.3.4:10");
    EXPECT_STREQ((*table)[0].serv[2].note, "note");
    EXPECT_STREQ((*table)[1].serv[0].addr, "");
}

// The loader reads with read access and asks for write access only for the move: a key it may
// not write keeps its legacy values and still loads.
TEST_F(SettingsTest, LegacyMoveWithoutWriteAccessLeavesTheValue) {
    // With the key read-only, the settings still load, the legacy value stays where it is, and no
    // COM1.Service0 appears. WriteSettingsDword then reports -1.
    SetNtPorts(1, {1});
    SetSz(kSettingsKey, "Service0", "IP:1.2.3.4:10:");
    SetDword(kSettingsKey, "COM1.CnTmo", 9);
    SetKeyReadOnly(kSettingsKey, true);

    BYTE count = 0;
    EXPECT_EQ(LoadPortTable(*table, &count), 0);
    EXPECT_EQ((*table)[0].cnTmo, 9u);
    EXPECT_TRUE(GetValue(kSettingsKey, "Service0"));
    EXPECT_FALSE(GetValue(kSettingsKey, "COM1.Service0"));
    EXPECT_EQ(WriteSettingsDword("Silent", 1), -1);
    // Write access is handed back before the test ends.
    SetKeyReadOnly(kSettingsKey, false);
}

// A reload for one port clears that port's whole record first; the other ports keep their
// run-time fields, and their slots follow the usual rules (an empty text leaves a slot alone).
TEST_F(SettingsTest, ReloadClearsOnlyTheConnectingPort) {
    SetNtPorts(2, {1, 2});
    SetSz(kSettingsKey, "COM1.Service0", "IP:1.1.1.1:1:");
    SetSz(kSettingsKey, "COM2.Service0", "IP:2.2.2.2:2:");
    BYTE count = 0;
    ASSERT_EQ(LoadPortTable(*table, &count), 0);
    (*table)[0].connState = CONN_CONNECTED;
    (*table)[0].curServ = 3;
    (*table)[0].socket = 55;
    (*table)[1].connState = CONN_LISTENING;
    (*table)[1].curServ = 2;
    (*table)[1].socket = 77;
    SetSz(kSettingsKey, "COM1.Service0", "");
    SetSz(kSettingsKey, "COM2.Service0", "");

    BYTE scratch = 0;
    ASSERT_EQ(ReloadPortTable(*table, 0, &scratch), 0);
    // The reload still reports the full port count through its out-parameter.
    EXPECT_EQ(scratch, 2);
    EXPECT_EQ((*table)[0].connState, CONN_NONE);
    EXPECT_EQ((*table)[0].curServ, 0);
    EXPECT_EQ((*table)[0].socket, 0u);
    EXPECT_STREQ((*table)[0].serv[0].addr, "");
    EXPECT_STREQ((*table)[0].name, "COM1");
    EXPECT_EQ((*table)[1].connState, CONN_LISTENING);
    EXPECT_EQ((*table)[1].curServ, 2);
    EXPECT_EQ((*table)[1].socket, 77u);
    EXPECT_STREQ((*table)[1].serv[0].addr, "2.2.2.2:2");
}

// A missing key or a missing value both return -1 and set the output to 0. Value names match
// case-insensitively, so "timeoutvalue" reads what was written as "TimeoutValue".
TEST_F(SettingsTest, SettingsDwordReadAndWrite) {
    DWORD value = 5;
    EXPECT_EQ(ReadSettingsDword("Silent", &value), -1);
    EXPECT_EQ(value, 0u);
    // Writing never creates the key.
    EXPECT_EQ(WriteSettingsDword("Silent", 1), -1);
    EXPECT_FALSE(KeyExists(kSettingsKey));

    CreateKey(kSettingsKey);
    value = 5;
    EXPECT_EQ(ReadSettingsDword("Silent", &value), -1);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(WriteSettingsDword("TimeoutValue", 12), 0);
    // DwordBytes(12) compares the stored raw bytes, not a converted number.
    EXPECT_EQ(GetValue(kSettingsKey, "TimeoutValue"), (StoredValue{REG_DWORD, DwordBytes(12)}));
    EXPECT_EQ(ReadSettingsDword("timeoutvalue", &value), 0);
    EXPECT_EQ(value, 12u);
}

// LoadEngineSettings sets numPorts to 1 even when the settings key is missing.
TEST_F(SettingsTest, EngineReloadReadsSilentAndKeepsThePortCount) {
    SetNtPorts(1, {5});
    ASSERT_EQ(LoadEngineSettings(), ERROR_FILE_NOT_FOUND);  // no settings key yet
    EXPECT_EQ(numPorts, 1);

    SetDword(kSettingsKey, "Silent", 3);
    SetNtPorts(2, {5, 6});
    // Silent=3 reads back as 1. numPorts stays 1 although the driver key now lists two ports, yet
    // record 1 of portCfg still gets the name COM6.
    EXPECT_EQ(ReloadForConnect(0), 0);
    EXPECT_EQ(silent, 1);
    EXPECT_EQ(numPorts, 1);  // ports added later need a restart
    EXPECT_STREQ(GetPortSettings(portCfg, 1).name, "COM6");

    SHDeleteKeyA(HKEY_LOCAL_MACHINE, kDriverKey);
    SetDword(kSettingsKey, "Silent", 0);
    // With the driver key gone, the reload returns -1 and Silent=0 reads as 0.
    EXPECT_EQ(ReloadForConnect(0), -1);
    EXPECT_EQ(silent, 0);
}

TEST_F(SettingsTest, PlatformFamilyFollowsTheVersionQuery) {
    struct {
        std::optional<std::string> platform;
        BYTE nt;
    } const cases[] = {{"95", 0}, {"nt", 1}, {std::nullopt, 1}};
    for (const auto& c : cases) {
        env().set("VSP_PLATFORM", c.platform);
        // isNT is preset to 7 so each case shows InitPlatformFamily wrote it: "95" gives 0, while
        // "nt" and an unset variable give 1.
        isNT = 7;
        EXPECT_EQ(InitPlatformFamily(), 0);
        EXPECT_EQ(isNT, c.nt) << c.platform.value_or("(unset)");
    }
}

// The default key has length/4 digits, capped at 64: 128 gives 32, 130 gives 32, 1000 gives 64,
// and 3, 0 or a negative length give none.
TEST(DefaultAesKey, OneDigitRepeatedForAQuarterOfTheLength) {
    struct Case {
        LONG length;
        std::size_t digits;
    } const cases[] = {{128, 32}, {192, 48}, {256, 64}, {130, 32}, {3, 0},
                       {0, 0},    {-8, 0},   {-1, 0},   {1000, 64}};
    for (const Case& c : cases) {
        char key[AES_KEY_SIZE];
        // The 'Q' fill makes any byte FillDefaultAesKey failed to write show up in the digit or
        // zero checks.
        std::memset(key, 'Q', sizeof key);
        FillDefaultAesKey(key, c.length);
        const std::string text(key);
        EXPECT_EQ(text.size(), c.digits) << c.length;
        EXPECT_EQ(text.find_first_not_of(text.empty() ? ' ' : text[0]), std::string::npos)
            << c.length;
        if (!text.empty()) {
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(text[0])));
        }
        // The rest of the field is zero, so no old digits follow the default ones.
        for (std::size_t i = c.digits; i < sizeof key; ++i) EXPECT_EQ(key[i], '\0') << i;
    }
}

}  // namespace
