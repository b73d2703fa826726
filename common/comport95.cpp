/*
 * Registers and removes virtual COM ports in the 95-family registry layout. AddComPort95 first
 * scans Enum\Root\Ports for an instance whose PORTNAME already equals the name. It then has
 * SetupDriverSection create the next numbered driver key under the Ports class and passes that
 * key's name to SetupPortSection. SetupPortSection creates the next numbered instance, links it to
 * the driver key through "Driver", and stores the I/O range as log-configuration blocks built from
 * fixed byte templates. RemoveComPort95 finds the instance by PORTNAME and Mfg and deletes it,
 * along with its driver key when the Driver value has the expected shape. Both numbered keys come
 * from CreateSection, which refuses a key that already existed.
 */
#include "common/comport95.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/comportnt.h"
#include "common/regkey.h"
#include "common/regvalue.h"

namespace {

// Created, together with its Ports subkey, only when Enum\Root\Ports cannot be found.
constexpr char ENUM_ROOT_95[] = "Enum\\Root";
// Subkey names of the section parents are read into 20 characters, those of Enum\Root\Ports
// into 8; PORTNAME into 8 bytes, Mfg into 16 and Driver into 30.
constexpr DWORD SECTION_ENUM_SIZE = 21;
// Each enumeration size is the character count above plus one for the terminating null. A longer
// subkey name makes RegEnumKeyA return ERROR_MORE_DATA, and the enumerating loops skip that key.
constexpr DWORD INSTANCE_ENUM_SIZE = 9;
constexpr DWORD PORTNAME_READ_SIZE = 8;
constexpr DWORD MFG_READ_SIZE = 16;
constexpr DWORD DRIVER_READ_SIZE = 30;
// The largest section number used: its successor still has the four digits of the other names.
constexpr long MAX_SECTION_NUMBER = 9998;

// Stores base and end low byte first at offsets 20 to 23. For base 0x2F8 and end 0x2FF this gives
// the bytes 0xF8, 0x02, 0xFF, 0x02. The config must hold at least 24 bytes, which both template
// sizes do.
void PutRange(BYTE* config, WORD base, WORD end) {
    config[20] = static_cast<BYTE>(base & 0xFF);
    config[21] = static_cast<BYTE>(base >> 8);
    config[22] = static_cast<BYTE>(end & 0xFF);
    config[23] = static_cast<BYTE>(end >> 8);
}

// Narrows the size to DWORD for RegSetValueExA; the sizes passed in this file are at most 80
// bytes.
LSTATUS SetBinary(HKEY key, LPCSTR name, const BYTE* data, std::size_t size) {
    return RegSetValueExA(key, name, 0, REG_BINARY, data, static_cast<DWORD>(size));
}

// The name after the largest number among the subkey names (read as decimal numbers).
bool NextSectionName(HKEY parent, char (&name)[SECTION_NAME_SIZE]) {
    // Subkeys "0000" and "0003" give largest 3 and the name "0004". A name that does not start
    // with a digit reads as 0, so with no numbered subkeys the first name is "0001".
    long largest = 0;
    for (DWORD index = 0;; ++index) {
        char subKey[SECTION_ENUM_SIZE];
        const LSTATUS result = RegEnumKeyA(parent, index, subKey, sizeof subKey);
        // A name longer than 20 characters is never read, so it never counts toward the largest
        // number.
        if (result == ERROR_MORE_DATA) continue;
        if (result != ERROR_SUCCESS) break;
        // Digits are read from the start until a non-digit or until the value passes 9998. So
        // "12345" reads as 12345 and "99999" stops at 9999; either result ends the numbering
        // below.
        long number = 0;
        for (const char* p = subKey; *p >= '0' && *p <= '9' && number <= MAX_SECTION_NUMBER; ++p)
            number = number * 10 + (*p - '0');
        if (number > largest) largest = number;
    }
    // Past 9998 the successor would need a fifth digit, so no name is produced and nothing is
    // created.
    if (largest > MAX_SECTION_NUMBER) return false;
    // "%.4ld" pads to at least four digits with leading zeros. Here largest is at most 9998, so
    // the result always fits in 16 characters.
    std::snprintf(name, sizeof name, "%.4ld", largest + 1);
    return true;
}

// Creates the next numbered subkey of parent (reported with parentPath) with KEY_ALL_ACCESS.
LONG CreateSection(const Reporter& report, HKEY parent, const char* parentPath,
                   char (&name)[SECTION_NAME_SIZE], RegKey& section) {
    if (!NextSectionName(parent, name)) {
        report.Error("Couldn't create subkey %s at %s", "99999", parentPath);
        return -1;
    }
    DWORD disposition = 0;
    // The disposition is asked for so an existing key can be told apart from a new one. On success
    // the key stays open in `section` for the caller's writes.
    const LSTATUS result = section.Create(parent, name, KEY_ALL_ACCESS, &disposition);
    if (result != ERROR_SUCCESS) {
        report.Error("Couldn't create subkey %s at %s", name, parentPath);
        return result;
    }
    // A key that was already there belongs to someone else: writing ours into it would mix
    // two devices, and reporting success would leave the port unregistered.
    if (disposition != REG_CREATED_NEW_KEY) {
        report.Error("Subkey %s at %s not created new", name, parentPath);
        return -1;
    }
    return ERROR_SUCCESS;
}

}  // namespace

// Written unchanged as the binary "DCB" value of every driver key that SetupDriverSection creates.
const std::array<BYTE, 26> DefaultDcb = {0x1C, 0x00, 0x00, 0x00, 0x80, 0x25, 0x00, 0x00, 0x11,
                                         0x33, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x0A, 0x00,
                                         0x08, 0x00, 0x00, 0x11, 0x13, 0x00, 0x00, 0x00};

PortResource ComPortResource(LPCSTR comName) {
    PortResource resource{};
    // The name is copied with truncation to 19 characters plus the terminator.
    std::snprintf(resource.name, sizeof resource.name, "%s", comName);
    static constexpr WORD standardBases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
    // "COM2" gives 2 and the range 0x2F8 to 0x2FF. "COM9" gives base and end 0x10C. A name with no
    // digits after its third character gives 0, and so the range 0x103.
    const int number = ComNumber(comName);
    if (number >= 1 && number <= 4) {
        resource.base = standardBases[number - 1];
        resource.end = static_cast<WORD>(resource.base + 7);
    } else {
        resource.base = resource.end = static_cast<WORD>(number + 0x103);
    }
    return resource;
}

SmallConfig ForcedConfigTemplate44(WORD base, WORD end) {
    SmallConfig config = {0x00, 0x04, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x20, 0x00, 0x00,
                          0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x0C, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0x00,
                          0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00};
    // Only offsets 20 to 23 depend on the arguments; every other byte is returned as listed.
    PutRange(config.data(), base, end);
    return config;
}

SmallConfig InstallConfigTemplate44(WORD base, WORD end) {
    // The range bytes come from ForcedConfigTemplate44; only the two bytes below differ from it.
    SmallConfig config = ForcedConfigTemplate44(base, end);
    config[28] = 0xF8;  // alignment mask 0xFFF8
    config[30] = 0x08;  // 8 ports
    return config;
}

LargeConfig ForcedConfigTemplate80(WORD base, WORD end) {
    LargeConfig config = {0x00, 0x04, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x44, 0x00, 0x00, 0x00,
                          0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x08, 0x00, 0xF8, 0x03, 0xFF, 0x03,
                          0x00, 0x00, 0x00, 0x03, 0xFF, 0xFF, 0x08, 0x00, 0xF8, 0x02, 0xFF, 0x02,
                          0x00, 0x00, 0x00, 0x03, 0xFF, 0xFF, 0x08, 0x00, 0xE8, 0x03, 0xEF, 0x03,
                          0x03, 0x00, 0x00, 0x03, 0xFF, 0xFF, 0x08, 0x00, 0xE8, 0x02, 0xEF, 0x02,
                          0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00};
    // As with the 44-byte image, only the range at offsets 20 to 23 varies.
    PutRange(config.data(), base, end);
    return config;
}

// "Ports\0004" passes. "Ports\" with no digits, "Ports\12a4", a digit string of 16 or more
// characters, and any text not starting exactly with "Ports\" all fail; the prefix check is case
// sensitive.
bool IsOwnPortsDriver(const char* driver) {
    constexpr char prefix[] = "Ports\\";
    constexpr std::size_t prefixLength = sizeof prefix - 1;
    if (std::strncmp(driver, prefix, prefixLength) != 0) return false;
    const char* digits = driver + prefixLength;
    const std::size_t count = std::strlen(digits);
    if (count < 4 || count >= SECTION_NAME_SIZE) return false;
    for (const char* p = digits; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

LONG SetupDriverSection(const Reporter& report, char (&name)[SECTION_NAME_SIZE], bool flush) {
    RegKey parent;
    // Windows always has the Ports class; a fresh registry here gets it with the first port.
    LSTATUS result = parent.Create(HKEY_LOCAL_MACHINE, PORTS_DRIVER_PARENT_KEY, KEY_ALL_ACCESS);
    if (result != ERROR_SUCCESS) {
        report.Error("Couldn't open %s", PORTS_DRIVER_PARENT_KEY);
        return result;
    }
    RegKey section;
    // CreateSection fills `name` with the new key's four-digit name. The caller passes that name
    // on to SetupPortSection as the "Driver" target.
    result = CreateSection(report, parent.get(), PORTS_DRIVER_PARENT_KEY, name, section);
    if (result != ERROR_SUCCESS) return result;
    // Text values are written in table order. The first failing write is reported and returned,
    // and the values already written stay in the new key.
    const struct {
        const char* name;
        const char* text;
    } texts[] = {
        {"DevLoader", "*vcomm"},          {"DriverDesc", "Dar Eziv Uzidirered"},
        {"InfPath", "HVXRED.INF"},        {"PortDriver", "hvxred.vxd"},
        {"InfSection", "Redirector"},     {"EnumPropPages", "serialui.dll,EnumPropPages"},
        {"ConfigDialog", "serialui.dll"}, {"Enumerator", "serenum.vxd"},
    };
    for (const auto& text : texts) {
        result = SetText(section.get(), text.name, text.text, true);
        if (result != ERROR_SUCCESS) {
            report.Error("Can't set %s value", text.name);
            return result;
        }
    }
    // PortSubClass is stored as one binary byte, not as a string or a DWORD.
    const BYTE subClass = 0x01;
    result = SetBinary(section.get(), "PortSubClass", &subClass, 1);
    if (result != ERROR_SUCCESS) {
        report.Error("Can't set %s value", "PortSubClass");
        return result;
    }
    result = SetBinary(section.get(), "DCB", DefaultDcb.data(), DefaultDcb.size());
    if (result != ERROR_SUCCESS) {
        report.Error("Can't set DCB value");
        return result;
    }
    // Flushing is optional and its result is not checked; success depends only on the value
    // writes.
    if (flush) RegFlushKey(section.get());
    return ERROR_SUCCESS;
}

LONG SetupPortSection(const Reporter& report, const char* driverName, const PortResource& resource,
                      PortSectionStyle style) {
    // Both templates start with an empty range. In the Installer style, the LogConfig entry that
    // was not chosen is therefore written with base and end 0.
    LargeConfig large = ForcedConfigTemplate80(0, 0);
    SmallConfig small =
        style == PortSectionStyle::Installer ? InstallConfigTemplate44(0, 0) : SmallConfig{};
    bool useLarge = false;
    if (style == PortSectionStyle::Installer) {
        // Only the fourth character is compared. "COM3", and also "COM10" to "COM49", take the
        // 80-byte template, while "COM5" and "COM50" take the 44-byte one. A name shorter than
        // four characters takes the 44-byte one.
        useLarge = std::strlen(resource.name) >= 4 && resource.name[3] <= '4';
        // The installer always spans 8 ports from the base and ignores resource.end.
        const WORD end = static_cast<WORD>(resource.base + 7);
        if (useLarge)
            large = ForcedConfigTemplate80(resource.base, end);
        else
            small = InstallConfigTemplate44(resource.base, end);
    } else {
        // Com Setup uses the whole number instead, so "COM10" gets the 44-byte template here. A
        // name without digits gives 0 and so the 80-byte one.
        useLarge = ComNumber(resource.name) <= 4;
        if (useLarge)
            large = ForcedConfigTemplate80(resource.base, resource.end);
        else
            small = ForcedConfigTemplate44(resource.base, resource.end);
    }
    // `forced` points into the local arrays, which live until the last write below.
    const BYTE* forced = useLarge ? large.data() : small.data();
    const std::size_t forcedSize = useLarge ? large.size() : small.size();

    RegKey ports;
    // The key is opened rather than created so a missing Ports key can be recognised. In that case
    // Enum\Root is created or opened, and Ports must then be new beneath it.
    LSTATUS result = ports.Open(HKEY_LOCAL_MACHINE, ROOT_PORTS_KEY, KEY_ALL_ACCESS);
    if (result == ERROR_FILE_NOT_FOUND) {
        RegKey root;
        result = root.Create(HKEY_LOCAL_MACHINE, ENUM_ROOT_95, KEY_ALL_ACCESS);
        if (result != ERROR_SUCCESS) {
            report.Error("Couldn't open %s", ENUM_ROOT_95);
            return result;
        }
        DWORD disposition = 0;
        result = ports.Create(root.get(), "Ports", KEY_ALL_ACCESS, &disposition);
        if (result != ERROR_SUCCESS) {
            report.Error("Couldn't create subkey Ports at %s", ENUM_ROOT_95);
            return result;
        }
        if (disposition != REG_CREATED_NEW_KEY) {
            report.Error("Subkey Ports at %s not created new", ENUM_ROOT_95);
            return -1;
        }
    } else if (result != ERROR_SUCCESS) {
        report.Error("Couldn't open %s: %d", ROOT_PORTS_KEY, static_cast<int>(result));
        return result;
    }

    char name[SECTION_NAME_SIZE];
    RegKey instance;
    // Instances are numbered the same way as driver keys, but on their own under Enum\Root\Ports.
    result = CreateSection(report, ports.get(), ROOT_PORTS_KEY, name, instance);
    if (result != ERROR_SUCCESS) return result;

    // 36 bytes hold "Ports\" plus a driver name of up to 15 characters.
    char driver[PORT_RESOURCE_NAME_SIZE + SECTION_NAME_SIZE];
    std::snprintf(driver, sizeof driver, "Ports\\%s", driverName);
    char description[PORT_RESOURCE_NAME_SIZE + 32];
    std::snprintf(description, sizeof description, "Dar Eziv Uzidirered (%s)", resource.name);
    static constexpr BYTE configFlags[] = {0x04, 0x00, 0x00, 0x00};
    const struct {
        const char* name;
        const char* text;  // null: binary
        const BYTE* data;
        std::size_t size;
    } values[] = {
        {"Class", "Ports", nullptr, 0},
        {"HardwareID", "Ports", nullptr, 0},
        {"Mfg", PORT_MANUFACTURER, nullptr, 0},
        {"Driver", driver, nullptr, 0},
        {"DeviceDesc", description, nullptr, 0},
        {"FRIENDLYNAME", description, nullptr, 0},
        {"PORTNAME", resource.name, nullptr, 0},
        {"ConfigFlags", nullptr, configFlags, sizeof configFlags},
        {"ForcedConfig", nullptr, forced, forcedSize},
    };
    // Driver links this instance to the key from SetupDriverSection. Mfg is what RemoveComPort95
    // checks before it deletes anything.
    for (const auto& value : values) {
        result = value.text ? SetText(instance.get(), value.name, value.text, true)
                            : SetBinary(instance.get(), value.name, value.data, value.size);
        if (result != ERROR_SUCCESS) {
            report.Error("Can't set %s value", value.name);
            return result;
        }
    }

    // LogConfig must be new as well; an existing one is treated as a failure.
    RegKey logConfig;
    DWORD disposition = 0;
    result = logConfig.Create(instance.get(), "LogConfig", KEY_ALL_ACCESS, &disposition);
    if (result != ERROR_SUCCESS) {
        report.Error("Couldn't create subkey LogConfig at %s", ROOT_PORTS_KEY);
        return result;
    }
    if (disposition != REG_CREATED_NEW_KEY) {
        report.Error("Subkey LogConfig at %s not created new", ROOT_PORTS_KEY);
        return -1;
    }
    // Com Setup writes a single entry, the same block as ForcedConfig.
    if (style == PortSectionStyle::ComSetup) {
        result = SetBinary(logConfig.get(), "0", forced, forcedSize);
        if (result != ERROR_SUCCESS) report.Error("Can't set LogConfig 0 value");
        return result;
    }
    // The installer writes both sizes: "0" gets the 80-byte block and "1" the 44-byte block.
    result = SetBinary(logConfig.get(), "0", large.data(), large.size());
    if (result != ERROR_SUCCESS) {
        report.Error("Can't set LogConfig 0 value");
        return result;
    }
    result = SetBinary(logConfig.get(), "1", small.data(), small.size());
    if (result != ERROR_SUCCESS) report.Error("Can't set LogConfig 1 value");
    return result;
}

int AddComPort95(const Reporter& report, LPCSTR comName) {
    RegKey ports;
    // Read access is enough for the duplicate scan. A missing Ports key only means no ports exist
    // yet, so the scan is skipped.
    const LSTATUS opened = ports.Open(HKEY_LOCAL_MACHINE, ROOT_PORTS_KEY, KEY_READ);
    if (opened != ERROR_SUCCESS && opened != ERROR_FILE_NOT_FOUND) {
        report.Error("Couldn't open %s", ROOT_PORTS_KEY);
        return -1;
    }
    // The loop runs only while `ports` holds an open key.
    for (DWORD index = 0; ports; ++index) {
        char name[INSTANCE_ENUM_SIZE];
        const LSTATUS result = RegEnumKeyA(ports.get(), index, name, sizeof name);
        // Instance names longer than 8 characters are skipped.
        if (result == ERROR_MORE_DATA) continue;
        if (result != ERROR_SUCCESS) break;
        RegKey instance;
        // An instance that will not open is reported, and the scan goes on.
        if (instance.Open(ports.get(), name, KEY_READ | KEY_SET_VALUE) != ERROR_SUCCESS) {
            report.Error("Couldn't open %s", ROOT_PORTS_KEY);
            continue;
        }
        char portName[PORTNAME_READ_SIZE + 1];
        // Any instance whose PORTNAME equals the name blocks the add, whatever its Mfg; the
        // comparison is case sensitive.
        if (QueryText(instance.get(), "PORTNAME", portName, sizeof portName) &&
            std::strcmp(portName, comName) == 0) {
            report.Info("%s already exists", comName);
            return -1;
        }
    }
    // Closed before new keys are created under the same path.
    ports.Close();
    char driverName[SECTION_NAME_SIZE];
    // The driver section comes first because the port section needs its name; it is also flushed.
    if (SetupDriverSection(report, driverName, true) != ERROR_SUCCESS) {
        report.Error("Error setting up driver section in Registry");
        return -1;
    }
    if (SetupPortSection(report, driverName, ComPortResource(comName),
                         PortSectionStyle::ComSetup) != ERROR_SUCCESS) {
        report.Error("Error setting up port section in Registry");
        return -1;
    }
    return 0;
}

int RemoveComPort95(const Reporter& report, LPCSTR comName) {
    RegKey ports;
    // Unlike adding, a missing Ports key is an error here.
    if (ports.Open(HKEY_LOCAL_MACHINE, ROOT_PORTS_KEY, KEY_READ) != ERROR_SUCCESS) {
        report.Error("Couldn't open %s", ROOT_PORTS_KEY);
        return -1;
    }
    for (DWORD index = 0;; ++index) {
        char name[INSTANCE_ENUM_SIZE];
        const LSTATUS enumerated = RegEnumKeyA(ports.get(), index, name, sizeof name);
        if (enumerated == ERROR_MORE_DATA) continue;
        if (enumerated != ERROR_SUCCESS) break;
        RegKey instance;
        if (instance.Open(ports.get(), name, KEY_READ | KEY_SET_VALUE) != ERROR_SUCCESS) {
            report.Error("Couldn't open %s", ROOT_PORTS_KEY);
            continue;
        }
        char portName[PORTNAME_READ_SIZE + 1];
        char mfg[MFG_READ_SIZE + 1];
        // PORTNAME and Mfg must both be readable and match exactly. Instances from other
        // manufacturers with the same port name are left alone.
        if (!QueryText(instance.get(), "PORTNAME", portName, sizeof portName) ||
            !QueryText(instance.get(), "Mfg", mfg, sizeof mfg) ||
            std::strcmp(portName, comName) != 0 || std::strcmp(mfg, PORT_MANUFACTURER) != 0)
            continue;

        const std::string instancePath = std::string(ROOT_PORTS_KEY) + "\\" + name;
        char driver[DRIVER_READ_SIZE + 1];
        // At most 30 bytes are read into a zeroed 31-byte buffer, so the text stays
        // null-terminated even when the value fills the limit.
        DWORD got = DRIVER_READ_SIZE;
        std::memset(driver, 0, sizeof driver);
        const LSTATUS read = RegQueryValueExA(instance.get(), "Driver", nullptr, nullptr,
                                              reinterpret_cast<BYTE*>(driver), &got);
        if (read != ERROR_SUCCESS) {
            report.Error("Couldn't read Driver for %s: %d", instancePath.c_str(),
                         static_cast<int>(read));
            return -1;
        }
        // The handle is closed before the key is deleted by its full path from HKEY_LOCAL_MACHINE.
        instance.Close();
        int result = 0;
        LSTATUS deleted = RegDeleteKeyA(HKEY_LOCAL_MACHINE, instancePath.c_str());
        if (deleted != ERROR_SUCCESS) {
            report.Error("Couldn't delete %s: %d", instancePath.c_str(), static_cast<int>(deleted));
            result = -1;
        }
        // Only a driver key of the shape written here is ours to delete; any other text could
        // name the whole Ports class.
        if (IsOwnPortsDriver(driver)) {
            // A Driver value of "Ports\0004" gives that driver key's full path under the Services
            // Class key.
            const std::string driverPath = std::string(CLASS_KEYS_PREFIX) + driver;
            deleted = RegDeleteKeyA(HKEY_LOCAL_MACHINE, driverPath.c_str());
            if (deleted != ERROR_SUCCESS) {
                report.Error("Couldn't delete %s: %d", driverPath.c_str(),
                             static_cast<int>(deleted));
                result = -1;
            }
        }
        // The function returns after the first matching instance. Both deletions are tried even if
        // the first fails, and either failure makes the result -1.
        return result;
    }
    // No matching instance is not an error.
    return 0;
}
