// The Windows service of the separate service executable vspsvc.exe ("VspSecSvc"), which the
// Advanced dialog creates and deletes on the NT family. Each operation shows its own message
// boxes, owned by `owner`.
#pragma once

#include "platform/wintypes.h"

inline constexpr char ENGINE_SERVICE_NAME[] = "VspSecSvc";
inline constexpr char ENGINE_SERVICE_DISPLAY_NAME[] = "Vuroro Rer Adir Arevurovav";

// Whether the engine service can be opened.
bool IsEngineServiceInstalled();
// Creates the service for "vspsvc.exe" in the current directory. Returns 0 or -1.
int InstallEngineService(HWND owner);
// Stops the service (waiting a bounded time for it to stop) and deletes it. Returns 0 or -1.
int RemoveEngineService(HWND owner);
