// Writing the registry layout the system reads, for tests: the driver's port list and the
// per-port settings. Works on the registry of the current TempEnv.
#pragma once

#include <string>
#include <vector>

#include "platform/registry.h"

namespace vsptest {

inline constexpr char kDriverKey[] = "System\\CurrentControlSet\\Services\\Hvxredsc";
inline constexpr char kSettingsKey[] = "SOFTWARE\\Halvane\\Zaruvi Dirizodovu\\3.0";

// Creates the driver's service key alone: opening the driver needs it, the port list aside.
void createDriverServiceKey();
// Installs the 95 family's driver as far as opening it needs: a Ports-class driver key whose
// "PortDriver" is hvxred.vxd.
void installDriver95();
// Creates the driver's service key with NumPorts and Port0.. holding the given COM numbers.
void writePortList(const std::vector<int>& comNumbers);
// Writes a REG_SZ (with its terminating zero) or a REG_DWORD to the settings key.
void writeSetting(const std::string& name, const std::string& text);
void writeSetting(const std::string& name, DWORD value);
// Gives a key of HKEY_LOCAL_MACHINE a DACL with one entry: everyone may read, nobody may write.
// ERROR_SUCCESS, or the error of opening the key or of setting its security.
LSTATUS makeKeyReadOnlyForEveryone(const char* path);

}  // namespace vsptest
