// Registering virtual COM ports on the 95 family: a root-enumerated Ports device (an instance
// key under Enum\Root\Ports, recognised as ours by its "Mfg") with its own driver key in the
// Ports class, and the configuration-manager log configuration that gives it an I/O range.
//
// All keys are under HKEY_LOCAL_MACHINE.
#pragma once

#include <array>
#include <cstddef>

#include "common/reportsink.h"

inline constexpr char PORTS_DRIVER_PARENT_KEY[] =
    "System\\CurrentControlSet\\Services\\Class\\Ports";
inline constexpr char ROOT_PORTS_KEY[] = "Enum\\Root\\Ports";
inline constexpr char CLASS_KEYS_PREFIX[] = "System\\CurrentControlSet\\Services\\Class\\";
inline constexpr char PORT_MANUFACTURER[] = "Halvane";

// Room for a numbered subkey name ("%04.4d" of any number read back from a key name).
constexpr std::size_t SECTION_NAME_SIZE = 16;
constexpr std::size_t PORT_RESOURCE_NAME_SIZE = 20;

// A COM name with the I/O range it takes.
struct PortResource {
    char name[PORT_RESOURCE_NAME_SIZE];
    WORD base;
    WORD end;
};

// COM1 to COM4 take their standard ranges (end = base + 7); every other COM n takes
// base = end = n + 0x103.
PortResource ComPortResource(LPCSTR comName);

// The log configurations, with the allocated base at offset 20 and end at offset 22.
using SmallConfig = std::array<BYTE, 44>;
using LargeConfig = std::array<BYTE, 80>;
// One range anywhere from 0x100 (the Com Setup form's ports above COM4).
SmallConfig ForcedConfigTemplate44(WORD base, WORD end);
// The four standard ranges (COM1 to COM4).
LargeConfig ForcedConfigTemplate80(WORD base, WORD end);
// The installer's: 8 ports at an 8-aligned base from 0x100.
SmallConfig InstallConfigTemplate44(WORD base, WORD end);

// The 26 bytes of the device control block stored in the driver key.
extern const std::array<BYTE, 26> DefaultDcb;

// Who writes a port section: the Com Setup form or the installer, whose log configurations
// differ (see SetupPortSection).
enum class PortSectionStyle { ComSetup, Installer };

// Creates the next numbered driver key under the Ports class and fills it. Writes its name to
// `name`. Returns 0, or the failure after reporting it (an existing key is a failure: nothing
// of ours is in it). `flush` flushes the key (the Com Setup form does).
LONG SetupDriverSection(const Reporter& report, char (&name)[SECTION_NAME_SIZE], bool flush);
// Creates the next numbered instance under Enum\Root\Ports for `resource`, driven by the driver
// key `driverName`. Com Setup: "ForcedConfig" and LogConfig "0" hold the 44-byte template above
// COM4, else the 80-byte one. Installer: "ForcedConfig" holds the 80-byte template when the
// fourth character of the name is '4' or less, else its own 44-byte one; LogConfig "0" holds the
// 80-byte and "1" the 44-byte template, each filled only if it was the one used.
LONG SetupPortSection(const Reporter& report, const char* driverName, const PortResource& resource,
                      PortSectionStyle style);

// Returns 0, or -1 after reporting (an existing port of that name is reported as existing).
int AddComPort95(const Reporter& report, LPCSTR comName);
// Deletes the first instance of ours with that PORTNAME and its driver key. Returns 0 (also when
// there is none), or non-zero when a key could not be read or deleted.
int RemoveComPort95(const Reporter& report, LPCSTR comName);

// Whether a 95-family "Driver" value has the shape written here: "Ports\" and four or more
// digits. Only such a value may name a key to delete.
bool IsOwnPortsDriver(const char* driver);
