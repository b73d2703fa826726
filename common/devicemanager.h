// The device-manager entries of a virtual COM port on the NT family: the default line setting in
// the Windows NT Ports list, a driver key in the Ports device class and an instance under the
// root enumerator. The instance's friendly name is the only link from a port number to its keys.
//
// All keys are under HKEY_LOCAL_MACHINE.
#pragma once

#include <cstddef>

#include "common/reportsink.h"

inline constexpr char PORTS_LIST_KEY[] = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Ports";
inline constexpr char ENUM_ROOT_KEY[] = "System\\CurrentControlSet\\Enum\\Root";
inline constexpr char INSTANCE_PARENT_KEY[] = "System\\CurrentControlSet\\Enum\\Root\\Ports";
inline constexpr char CLASS_ROOT_KEY[] = "System\\CurrentControlSet\\Control\\Class";
inline constexpr char PORTS_CLASS_GUID[] = "{4D36E978-E325-11CE-BFC1-08002BE10318}";
inline constexpr char CLASS_PARENT_KEY[] =
    "System\\CurrentControlSet\\Control\\Class\\{4D36E978-E325-11CE-BFC1-08002BE10318}";
inline constexpr char DeviceDescription[] = "Halvane Vuroro RerAdir Arevurovav Device";
inline constexpr char DEVICE_HARDWARE_ID[] = "*zozadurevevidiravezurova";

// Room for a friendly name or a Ports value name of any port number.
constexpr std::size_t DEVICE_NAME_SIZE = 200;

// "Halvane Vuroro RerAdir Arevurovav Device (COM<n>)".
void FriendlyName(int port, char (&name)[DEVICE_NAME_SIZE]);

// Creates the entries of COM<port>. An instance that already carries the port's friendly name is
// kept as it is (no second class or instance key). Returns 0; -1 when the instance parent could
// not be opened or created; another non-zero value (the first failed step's error) otherwise.
int AddDeviceManagerKeys(const Reporter& report, int port);

// Removes the entries of COM<port>: its Ports value, its instances and their class keys.
// Returns -1 when the privilege could not be enabled, else 0 or the first registry error.
int RemoveDeviceManagerKeys(const Reporter& report, int port);

// Deletes "<comName>:" (or, without a name, "COM<port>:") from the Windows NT Ports list. The
// result is not reported.
void DelPortsValue(int port, LPCSTR comName = nullptr);

// The class key name (four digits) of an instance's "Driver" value, when the value has the shape
// the entries are written with: the Ports class GUID, a backslash and four digits. Anything else
// names no key of ours, so nothing is deleted for it.
bool OwnClassKeyName(const char* driver, char (&name)[5]);
