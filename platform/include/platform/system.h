// Version information, debugger output and process-wide facts.
//
// GetVersionExA reports the NT family unless VSP_PLATFORM=95, so that both families' code paths
// run here. OutputDebugStringA writes to standard error only while VSP_TRACE is set: debugger
// output is seen only when someone listens.
#pragma once

#include "platform/wintypes.h"

constexpr DWORD VER_PLATFORM_WIN32s = 0;
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
};
using LPOSVERSIONINFOA = OSVERSIONINFOA*;

// Fails with ERROR_INSUFFICIENT_BUFFER when dwOSVersionInfoSize is not the structure's size.
BOOL GetVersionExA(LPOSVERSIONINFOA info);

void OutputDebugStringA(LPCSTR text);
