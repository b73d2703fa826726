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

// Console control events. SIGINT arrives as CTRL_C_EVENT, SIGHUP (the terminal went away) as
// CTRL_CLOSE_EVENT and SIGTERM (a service manager or the system stops the program) as
// CTRL_SHUTDOWN_EVENT. As on Windows, handlers run on a thread of their own, the one added last
// first, until one returns TRUE; when none does, the program ends as the signal would have ended
// it. Left out: CTRL_BREAK_EVENT and CTRL_LOGOFF_EVENT (no signal stands for them), and a null
// handler (ignoring CTRL+C).
constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;
using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrlType);
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
