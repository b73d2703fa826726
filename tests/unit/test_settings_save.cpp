// The settings saver: exactly the values it writes, their types and bytes, and Save then Load.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "settings_test_util.h"

using namespace settingstest;

namespace {

// Copies both strings with strcpy, which checks no length, so each string must fit its field; the
// note defaults to empty.
void SetService(ServiceEntry& e, BYTE kind, const char* addr, const char* note = "") {
    e.kind = kind;
    std::strcpy(e.addr, addr);
    std::strcpy(e.note, note);
}

// Stores the network number most significant byte first, so 0xABCD becomes netnum 00 00 AB CD and
// is saved as "0000ABCD"; the service name goes into addr and the note stays empty.
void SetIpx(ServiceEntry& e, const char* name, std::uint32_t net, const BYTE (&node)[6]) {
    SetService(e, SERV_IPX, name);
    e.ipxAddr.netnum[0] = static_cast<BYTE>(net >> 24);
    e.ipxAddr.netnum[1] = static_cast<BYTE>(net >> 16);
    e.ipxAddr.netnum[2] = static_cast<BYTE>(net >> 8);
    e.ipxAddr.netnum[3] = static_cast<BYTE>(net);
    std::memcpy(e.ipxAddr.nodenum, node, 6);
}

// Stored REG_SZ values are compared together with their terminating zero, so each expected text
// gets one appended; Sz("") is the single zero byte that an unused slot is saved as.
std::string Sz(const std::string& text) {
    return text + std::string(1, '\0');
}

class SaveTest : public SettingsTest {
  protected:
    // COM5 with a bit of everything; COM6 after it, which a count of 1 leaves out.
    void FillTable() {
        PortConfig& p = (*table)[0];
        std::strcpy(p.name, "COM5");
        // Each flag is saved as its own DWORD of 0 or 1, so these three bits give 1 for
        // AutoReconPeer, Raw and AES, and the other four flags give 0.
        p.flags = AutoReconPeer | Raw | AES;
        p.cnTmo = 9;
        p.reconLimit = 3;
        p.aesKeyLength = 192;
        std::strcpy(p.aesKey, "abc");
        SetService(p.serv[0], SERV_IP, "10.0.0.5:3001");
        SetIpx(p.serv[1], "PRINTSRV", 0xABCD, {0x00, 0x11, 0x22, 0x01, 0x02, 0x03});
        // An empty address marks the slot unused, and kind 9 is neither IP nor IPX; both slots are
        // still saved, as empty strings, so every slot index has a value.
        SetService(p.serv[2], SERV_IP, "");  // not in use
        SetService(p.serv[3], 9, "x:1");     // unknown kind
        // A count of 1 must leave COM6 out entirely; Expected has no COM6 entry, so any value
        // written for it breaks the map comparison.
        std::strcpy((*table)[1].name, "COM6");
    }

    // Builds the complete set of values expected under the key, each with its type and exact
    // bytes; withAes adds the three AES values that only the NT path writes.
    std::map<std::string, StoredValue> Expected(bool withAes) {
        std::map<std::string, StoredValue> v = {
            {"COM5.AutoReconPeer", {REG_DWORD, DwordBytes(1)}},
            {"COM5.AutoReconErr", {REG_DWORD, DwordBytes(0)}},
            {"COM5.ListenInband", {REG_DWORD, DwordBytes(0)}},
            {"COM5.ForceV2", {REG_DWORD, DwordBytes(0)}},
            {"COM5.NoDiscon", {REG_DWORD, DwordBytes(0)}},
            {"COM5.Raw", {REG_DWORD, DwordBytes(1)}},
            {"COM5.CnTmo", {REG_DWORD, DwordBytes(9)}},
            {"COM5.ReconLimit", {REG_DWORD, DwordBytes(3)}},
            {"COM5.Service0", {REG_SZ, Sz("IP:10.0.0.5:3001:")}},
            {"COM5.Service1", {REG_SZ, Sz("IPX:0000ABCD:00-11-22-01-02-03:PRINTSRV")}},
            {"COM5.Service2", {REG_SZ, Sz("")}},
            {"COM5.Service3", {REG_SZ, Sz("")}},
        };
        if (withAes) {
            v["COM5.AES"] = {REG_DWORD, DwordBytes(1)};
            v["COM5.AESKeyLength"] = {REG_DWORD, DwordBytes(192)};
            // Unlike the Service texts, the key is stored without a terminating zero, so its bytes
            // are just its three characters.
            v["COM5.AESKey"] = {REG_SZ, "abc"};  // without its terminator
        }
        return v;
    }
};

TEST_F(SaveTest, WritesExactlyTheListedValuesOnNt) {
    CreateKey(kSettingsKey);
    FillTable();
    // The whole key is compared, so this also shows that no value beyond the listed ones is
    // written.
    EXPECT_EQ(SavePortTable(*table, 1), 0);
    EXPECT_EQ(AllValues(kSettingsKey), Expected(true));
}

TEST_F(SaveTest, WritesNoAesValueOn95) {
    // With isNT cleared, the same table is saved without any AES value, even though COM5's AES
    // flag is set.
    isNT = 0;
    CreateKey(kSettingsKey);
    FillTable();
    EXPECT_EQ(SavePortTable(*table, 1), 0);
    EXPECT_EQ(AllValues(kSettingsKey), Expected(false));
}

TEST_F(SaveTest, MissingKeyIsNotCreated) {
    FillTable();
    // The saver opens the key rather than creating it, so with no key it fails with
    // ERROR_FILE_NOT_FOUND and leaves nothing behind.
    EXPECT_EQ(SavePortTable(*table, 2), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(KeyExists(kSettingsKey));
}

TEST_F(SaveTest, KeyWithoutWriteAccessGetsNothing) {
    CreateKey(kSettingsKey);
    SetKeyReadOnly(kSettingsKey, true);
    FillTable();
    // The refusal comes before any value is written, so the key stays empty rather than half
    // filled.
    EXPECT_EQ(SavePortTable(*table, 2), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(AllValues(kSettingsKey).empty());
    SetKeyReadOnly(kSettingsKey, false);
}

TEST_F(SaveTest, SaveThenLoadGivesTheSameSettings) {
    SetNtPorts(3, {5, 6, 7});
    CreateKey(kSettingsKey);
    BYTE count = 0;
    // Loading first gives the three ports their names and presence, which the save then writes
    // back.
    ASSERT_EQ(LoadPortTable(*table, &count), 0);

    PortConfig& a = (*table)[0];
    // Port 0 sets the five flags that port 1 leaves clear, and port 1 sets the other two, so each
    // flag goes through the registry both set and clear.
    a.flags = AutoReconErr | ListenInband | ForceV2 | NoDiscon | AES;
    a.cnTmo = 0;
    a.reconLimit = 100;
    a.aesKeyLength = -8;  // no lower bound, kept through the registry
    std::memset(a.aesKey, 0, sizeof a.aesKey);
    // The key is cleared first, so every byte after the 64 'e' characters is zero.
    std::memset(a.aesKey, 'e', 64);
    // The address itself holds a colon and the note holds a space; the text is split at its last
    // colon, so both come back as written.
    SetService(a.serv[0], SERV_IP, "listen_auto:4000", "Lab bench");
    SetService(a.serv[3], SERV_IP, "host.example:1");
    PortConfig& b = (*table)[1];
    b.flags = AutoReconPeer | Raw;
    // An all-ones network and a node with 0xFF and 0x00 bytes cover both ends of each hex field.
    SetIpx(b.serv[0], "SRV_1", 0xFFFFFFFF, {0xFF, 0xFE, 0xFD, 0x00, 0x01, 0x02});
    SetIpx(b.serv[2], "SRV_2", 1, {0, 0, 0, 0, 0, 1});
    // Port 1's AES flag is clear, yet its key is compared after the reload, so the key must
    // survive the save whatever the flag says.
    std::strcpy(b.aesKey, "0123456789abcdef0123456789abcdef");
    // (*table)[2] keeps what the load gave it.

    ASSERT_EQ(SavePortTable(*table, 3), 0);
    auto loaded = std::make_unique<PortTable>();
    ASSERT_EQ(LoadPortTable(*loaded, &count), 0);
    ASSERT_EQ(count, 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const PortSettings x = GetPortSettings(*table, i);
        const PortSettings y = GetPortSettings(*loaded, i);
        EXPECT_STREQ(x.name, y.name);
        EXPECT_EQ(x.present, y.present);
        EXPECT_EQ(x.flags, y.flags);
        EXPECT_EQ(x.cnTmo, y.cnTmo);
        EXPECT_EQ(x.reconLimit, y.reconLimit);
        EXPECT_EQ(x.aesKeyLength, y.aesKeyLength);
        EXPECT_STREQ(x.aesKey, y.aesKey);
        for (int j = 0; j < NUM_SERVICES; ++j) {
            SCOPED_TRACE(j);
            EXPECT_EQ(x.serv[j].kind, y.serv[j].kind);
            EXPECT_STREQ(x.serv[j].addr, y.serv[j].addr);
            EXPECT_STREQ(x.serv[j].note, y.serv[j].note);
            EXPECT_EQ(0, std::memcmp(x.serv[j].ipxAddr.netnum, y.serv[j].ipxAddr.netnum, 4));
            EXPECT_EQ(0, std::memcmp(x.serv[j].ipxAddr.nodenum, y.serv[j].ipxAddr.nodenum, 6));
        }
    }
}

}  // namespace

// Only COM5.Service1 may change, and only when it holds exactly the text formed from tried; then
// its network becomes 00000000 and its node and name stay. The same text in COM5.Service0 or
// COM6.Service1 is left alone, so the match depends on port and slot as well as text, and every
// case returns ERROR_SUCCESS.
TEST_F(SaveTest, ForgettingAnIpxNetworkRewritesOnlyThatSlotAndOnlyWhileItIsUnchanged) {
    // The engine's failed lookup started from the cache it loaded a moment ago; what the user
    // has saved since then stays as it is.
    ServiceEntry tried{};
    SetIpx(tried, "PRINTSRV", 0xABCD, {0x00, 0x11, 0x22, 0x01, 0x02, 0x03});
    const std::string cached = "IPX:0000ABCD:00-11-22-01-02-03:PRINTSRV";
    const struct {
        const char* what;
        std::optional<std::string> stored;
        std::optional<std::string> after;
    } cases[] = {
        {"as tried", cached, "IPX:00000000:00-11-22-01-02-03:PRINTSRV"},
        {"another service name", "IPX:0000ABCD:00-11-22-01-02-03:OTHER", std::nullopt},
        {"refreshed to another network", "IPX:0000BEEF:00-11-22-01-02-03:PRINTSRV", std::nullopt},
        {"moved to another node", "IPX:0000ABCD:00-11-22-01-02-04:PRINTSRV", std::nullopt},
        {"now an IP service", "IP:10.0.0.5:3001:", std::nullopt},
        {"slot emptied", "", std::nullopt},
        {"value deleted", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a freshly created, empty key.
        SHDeleteKeyA(HKEY_LOCAL_MACHINE, kSettingsKey);
        CreateKey(kSettingsKey);
        if (c.stored) SetSz(kSettingsKey, "COM5.Service1", *c.stored);
        SetSz(kSettingsKey, "COM5.Service0", cached);
        SetSz(kSettingsKey, "COM6.Service1", cached);
        SetDword(kSettingsKey, "COM5.CnTmo", 9);
        // The expected values are read back from the key itself, so any other value that is
        // changed, added or removed shows up as a mismatch.
        std::map<std::string, StoredValue> expected = AllValues(kSettingsKey);
        if (c.after) expected["COM5.Service1"] = {REG_SZ, Sz(*c.after)};

        EXPECT_EQ(ForgetServiceIpxNetwork("COM5", 1, tried), ERROR_SUCCESS);
        EXPECT_EQ(AllValues(kSettingsKey), expected);
    }
}
