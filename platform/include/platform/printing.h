// The printing subsystem, as far as the system uses it: print monitors.
//
// A print monitor is the key HKLM\System\CurrentControlSet\Control\Print\Monitors\<name>, as
// Windows keeps it. DeleteMonitorA removes that key with everything below it. Only the local
// machine (null or empty server) exists: another server fails with ERROR_INVALID_NAME. The
// environment may be null (the default), "Windows NT x86" or "Windows 4.0"; another fails with
// ERROR_INVALID_ENVIRONMENT. A monitor that is not installed fails with
// ERROR_UNKNOWN_PRINT_MONITOR. Registry failures (ERROR_ACCESS_DENIED) are passed on.
#pragma once

#include "platform/wintypes.h"

constexpr LONG ERROR_INVALID_ENVIRONMENT = 1805;
constexpr LONG ERROR_UNKNOWN_PRINT_MONITOR = 3000;

BOOL DeleteMonitorA(LPCSTR name, LPCSTR environment, LPCSTR monitorName);
