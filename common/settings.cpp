// The settings loader and saver over a PortTable. The locking is described in settings.h.
#include "common/settings.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/portlist.h"
#include "common/regkey.h"
#include "common/servicetext.h"

std::atomic<BYTE> isNT{0};

namespace {

constexpr char SETTINGS_KEY[] = "SOFTWARE\\Halvane\\Zaruvi Dirizodovu\\3.0";

// The default key is made of this digit when a port has no "AESKey" value.
constexpr char DEFAULT_KEY_DIGIT = '0';

struct FlagValue {
    const char* name;
    DWORD bit;
};

// "<COM name>.<what>", the name of a per-port value.
std::string ValueName(const PortSettings& s, const char* what) {
    return std::string(FieldText(s.name)) + "." + what;
}

std::string ServiceValueName(const PortSettings& s, int slot) {
    return ValueName(s, ("Service" + std::to_string(slot)).c_str());
}

bool QueryDword(HKEY key, const std::string& name, DWORD* value) {
    DWORD data = 0;
    DWORD size = sizeof data;
    if (RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&data),
                         &size) != ERROR_SUCCESS)
        return false;
    *value = data;
    return true;
}

// A text value of at most maxBytes bytes, up to its first NUL; nothing when it is missing or
// longer.
std::optional<std::string> QueryText(HKEY key, const std::string& name, DWORD maxBytes) {
    std::vector<char> buf(maxBytes + 1, '\0');
    DWORD size = maxBytes;
    if (RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()),
                         &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::string(buf.data());
}

// A text value of any length, up to its first NUL; nothing when it cannot be read.
std::optional<std::string> QueryWholeText(HKEY key, const std::string& name) {
    // The size is asked first; another process may grow the value in between, so try again a
    // few times rather than reading a cut value.
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD size = 0;
        if (RegQueryValueExA(key, name.c_str(), nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS)
            return std::nullopt;
        std::vector<char> buf(static_cast<std::size_t>(size) + 1, '\0');
        const LSTATUS result = RegQueryValueExA(key, name.c_str(), nullptr, nullptr,
                                                reinterpret_cast<BYTE*>(buf.data()), &size);
        if (result == ERROR_SUCCESS) return std::string(buf.data());
        if (result != ERROR_MORE_DATA) return std::nullopt;
    }
    return std::nullopt;
}

void ReadFlag(HKEY key, PortSettings& s, const FlagValue& flag) {
    s.flags &= ~flag.bit;
    DWORD value = 0;
    if (QueryDword(key, ValueName(s, flag.name), &value) && value != 0) s.flags |= flag.bit;
}

// Legacy values "Service0".."Service3" without a port prefix belong to the first port: they
// become "<COM>.Service<n>". The loader reads with read access only; write access is asked for
// here, and only when a legacy value exists. The new value is written before the old one is
// deleted, so a failed write (no write access) leaves the legacy value for a later load.
void MoveLegacyService(HKEY readKey, const PortSettings& s, int slot) {
    const std::string legacy = "Service" + std::to_string(slot);
    const std::optional<std::string> text = QueryWholeText(readKey, legacy);
    if (!text) return;
    RegKey writeKey;
    if (writeKey.Open(HKEY_LOCAL_MACHINE, SETTINGS_KEY, KEY_SET_VALUE) != ERROR_SUCCESS) return;
    const std::string name = ServiceValueName(s, slot);
    if (RegSetValueExA(writeKey.get(), name.c_str(), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(text->c_str()),
                       static_cast<DWORD>(text->size() + 1)) != ERROR_SUCCESS)
        return;
    RegDeleteValueA(writeKey.get(), legacy.c_str());
}

void ReadAesSettings(HKEY key, PortSettings& s) {
    ReadFlag(key, s, {"AES", AES});
    DWORD value = 0;
    s.aesKeyLength = DEFAULT_AES_KEY_LENGTH;
    if (QueryDword(key, ValueName(s, "AESKeyLength"), &value))
        s.aesKeyLength = static_cast<LONG>(value);
    if (s.aesKeyLength > AES_MAX_KEY_LENGTH) s.aesKeyLength = AES_MAX_KEY_LENGTH;

    // "AESKey" is stored without a terminator: it is read as bytes and the field always ends
    // in one. A longer text is cut to the field's 67 characters rather than dropped: only the
    // first aesKeyLength/4 (at most 64) digits are ever used, and dropping it would put the
    // well-known default key in place of the user's.
    if (std::optional<std::string> text = QueryWholeText(key, ValueName(s, "AESKey"))) {
        std::memset(s.aesKey, 0, sizeof s.aesKey);
        CopyTruncated(s.aesKey, sizeof s.aesKey, *text);
    } else {
        FillDefaultAesKey(s.aesKey, s.aesKeyLength);
    }
}

void ReadPortSettings(HKEY key, PortSettings& s, bool firstPort) {
    static constexpr FlagValue kFirstFlags[] = {{"AutoReconErr", AutoReconErr},
                                                {"AutoReconPeer", AutoReconPeer},
                                                {"ListenInband", ListenInband},
                                                {"ForceV2", ForceV2}};
    static constexpr FlagValue kLastFlags[] = {{"NoDiscon", NoDiscon}, {"Raw", Raw}};
    for (const FlagValue& flag : kFirstFlags) ReadFlag(key, s, flag);
    DWORD value = 0;
    s.cnTmo = DEFAULT_CN_TMO;
    if (QueryDword(key, ValueName(s, "CnTmo"), &value)) s.cnTmo = value;
    s.reconLimit = DEFAULT_RECON_LIMIT;
    if (QueryDword(key, ValueName(s, "ReconLimit"), &value)) s.reconLimit = value;
    for (const FlagValue& flag : kLastFlags) ReadFlag(key, s, flag);

    // Encryption is handled on the NT family only; on the 95 family the bit never stays set.
    if (isNT)
        ReadAesSettings(key, s);
    else
        s.flags &= ~AES;

    for (int slot = 0; slot < NUM_SERVICES; ++slot) {
        if (firstPort) MoveLegacyService(key, s, slot);
        // A missing, empty, too long or unknown text leaves the slot as it was.
        if (std::optional<std::string> text =
                QueryText(key, ServiceValueName(s, slot), SERVICE_TEXT_MAX + 1))
            ParseServiceText(*text, &s.serv[slot]);
    }
}

// Loads into the scratch copy, which starts as the table's current settings. `clearPort` (or -1)
// is cleared first.
LONG LoadInto(PortSettings* scratch, int clearPort, BYTE* count) {
    if (clearPort >= 0 && clearPort < MAX_PORTS) scratch[clearPort] = PortSettings{};
    const int found = isNT ? BuildPortListNT(scratch) : BuildPortList95(scratch);
    *count = static_cast<BYTE>(found);
    if (found == 0) return -1;

    RegKey key;
    const LSTATUS opened = key.Open(HKEY_LOCAL_MACHINE, SETTINGS_KEY, KEY_READ);
    if (opened != ERROR_SUCCESS) return opened;
    for (int i = 0; i < found; ++i) ReadPortSettings(key.get(), scratch[i], i == 0);
    return 0;
}

LONG Load(PortTable& table, int clearPort, BYTE* count) {
    std::lock_guard writer(table.writer);
    // Only writers change the settings and this one holds `writer`, so reading the table here
    // needs no guard. About 45 KB: on the heap, not on a command thread's small stack.
    std::unique_ptr<PortSettings[]> scratch(new (std::nothrow) PortSettings[MAX_PORTS]);
    if (!scratch) {
        if (count) *count = 0;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    for (int i = 0; i < MAX_PORTS; ++i) scratch[i] = table.rec[i];

    BYTE found = 0;
    const LONG result = LoadInto(scratch.get(), clearPort, &found);
    {
        std::unique_lock guard(table.guard);
        for (int i = 0; i < MAX_PORTS; ++i) static_cast<PortSettings&>(table.rec[i]) = scratch[i];
    }
    if (count) *count = found;
    return result;
}

LSTATUS SetDword(HKEY key, const std::string& name, DWORD value) {
    return RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
}

LSTATUS SetText(HKEY key, const std::string& name, std::string_view text, bool withNul) {
    const std::string copy(text);
    return RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(copy.c_str()),
                          static_cast<DWORD>(copy.size() + (withNul ? 1 : 0)));
}

LSTATUS WritePortSettings(HKEY key, PortSettings& s, HWND owner) {
    LSTATUS first = ERROR_SUCCESS;
    auto keep = [&first](LSTATUS result) {
        if (first == ERROR_SUCCESS) first = result;
    };
    auto bit = [&s](DWORD flag) -> DWORD { return (s.flags & flag) ? 1 : 0; };
    static constexpr FlagValue kFlags[] = {
        {"AutoReconPeer", AutoReconPeer}, {"AutoReconErr", AutoReconErr},
        {"ListenInband", ListenInband},   {"ForceV2", ForceV2},
        {"NoDiscon", NoDiscon},           {"Raw", Raw}};
    for (const FlagValue& flag : kFlags)
        keep(SetDword(key, ValueName(s, flag.name), bit(flag.bit)));
    if (isNT) {
        keep(SetDword(key, ValueName(s, "AES"), bit(AES)));
        keep(SetDword(key, ValueName(s, "AESKeyLength"), static_cast<DWORD>(s.aesKeyLength)));
        // Stored without its terminator, as every reader expects.
        keep(SetText(key, ValueName(s, "AESKey"), FieldText(s.aesKey), false));
    }
    keep(SetDword(key, ValueName(s, "CnTmo"), s.cnTmo));
    keep(SetDword(key, ValueName(s, "ReconLimit"), s.reconLimit));
    for (int slot = 0; slot < NUM_SERVICES; ++slot) {
        ServiceEntry& entry = s.serv[slot];
        if (entry.kind == SERV_IPX && !FieldText(entry.addr).empty())
            RefreshIpxServiceAddress(&entry, owner);
        keep(SetText(key, ServiceValueName(s, slot), FormatServiceText(entry), true));
    }
    return first;
}

}  // namespace

LONG LoadPortTable(PortTable& table, BYTE* count) {
    return Load(table, -1, count);
}

LONG ReloadPortTable(PortTable& table, int port, BYTE* count) {
    if (port >= 0 && port < MAX_PORTS) {
        table.rec[port].connState = CONN_NONE;
        table.rec[port].curServ = 0;
        table.rec[port].socket = 0;
    }
    return Load(table, port, count);
}

LONG SavePortTable(const PortTable& table, int count, HWND owner) {
    if (count < 0) count = 0;
    if (count > MAX_PORTS) count = MAX_PORTS;
    RegKey key;
    const LSTATUS opened = key.Open(HKEY_LOCAL_MACHINE, SETTINGS_KEY, KEY_WRITE);
    if (opened != ERROR_SUCCESS) return opened;

    // Written from a copy, so the table is not held while the registry (and an IPX lookup)
    // runs. A refreshed IPX address goes to the registry only: the next load brings it back.
    std::vector<PortSettings> copy(static_cast<std::size_t>(count));
    {
        std::shared_lock guard(table.guard);
        for (int i = 0; i < count; ++i) copy[i] = table.rec[i];
    }
    LSTATUS first = ERROR_SUCCESS;
    for (PortSettings& s : copy) {
        const LSTATUS result = WritePortSettings(key.get(), s, owner);
        if (first == ERROR_SUCCESS) first = result;
    }
    return first;
}

PortSettings GetPortSettings(const PortTable& table, int port) {
    if (port < 0 || port >= MAX_PORTS) return PortSettings{};
    std::shared_lock guard(table.guard);
    return table.rec[port];
}

void SetServiceIpxAddress(PortTable& table, int port, int slot, const IpxAddress& address) {
    if (port < 0 || port >= MAX_PORTS || slot < 0 || slot >= NUM_SERVICES) return;
    std::lock_guard writer(table.writer);
    std::unique_lock guard(table.guard);
    table.rec[port].serv[slot].ipxAddr = address;
}

LONG ForgetServiceIpxNetwork(std::string_view comName, int slot, const ServiceEntry& tried) {
    if (slot < 0 || slot >= NUM_SERVICES) return ERROR_INVALID_PARAMETER;
    RegKey key;
    const LSTATUS opened =
        key.Open(HKEY_LOCAL_MACHINE, SETTINGS_KEY, KEY_QUERY_VALUE | KEY_SET_VALUE);
    if (opened != ERROR_SUCCESS) return opened;
    const std::string name = std::string(comName) + ".Service" + std::to_string(slot);
    const std::optional<std::string> text = QueryText(key.get(), name, SERVICE_TEXT_MAX + 1);
    ServiceEntry stored{};
    if (!text || !ParseServiceText(*text, &stored) || stored.kind != SERV_IPX ||
        FieldText(stored.addr) != FieldText(tried.addr) ||
        std::memcmp(stored.ipxAddr.netnum, tried.ipxAddr.netnum, 4) != 0 ||
        std::memcmp(stored.ipxAddr.nodenum, tried.ipxAddr.nodenum, 6) != 0)
        return ERROR_SUCCESS;
    std::memset(stored.ipxAddr.netnum, 0, 4);
    return SetText(key.get(), name, FormatServiceText(stored), true);
}

LONG ReadSettingsDword(LPCSTR name, DWORD* value) {
    *value = 0;
    RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, SETTINGS_KEY, KEY_READ) != ERROR_SUCCESS) return -1;
    return QueryDword(key.get(), name, value) ? 0 : -1;
}

LONG WriteSettingsDword(LPCSTR name, DWORD value) {
    RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, SETTINGS_KEY, KEY_WRITE) != ERROR_SUCCESS) return -1;
    return SetDword(key.get(), name, value) == ERROR_SUCCESS ? 0 : -1;
}

void FillDefaultAesKey(char (&key)[AES_KEY_SIZE], LONG keyLength) {
    std::memset(key, 0, sizeof key);
    // No lower bound is applied to the length, so a negative one gives an empty key; the upper
    // bound keeps the fill inside the field whatever the caller passes.
    LONG digits = keyLength / 4;
    if (digits < 0) digits = 0;
    if (digits > AES_MAX_KEY_LENGTH / 4) digits = AES_MAX_KEY_LENGTH / 4;
    std::memset(key, DEFAULT_KEY_DIGIT, static_cast<std::size_t>(digits));
}
