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

// --- System message texts ---

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;
constexpr LONG ERROR_MR_MID_NOT_FOUND = 317;
constexpr LONG ERROR_RESOURCE_LANG_NOT_FOUND = 1815;

// FORMAT_MESSAGE_FROM_SYSTEM only: the system's English text of an error code, ending with
// "\r\n" as Windows' texts do. The texts known are those of the errors the platform layer gives
// (registry, services, security, files); another code fails with ERROR_MR_MID_NOT_FOUND, a
// language other than neutral or English with ERROR_RESOURCE_LANG_NOT_FOUND. Returns the characters
// stored without the terminating zero; a buffer (size in characters) that cannot hold the text
// and its zero fails with ERROR_INSUFFICIENT_BUFFER. With FORMAT_MESSAGE_ALLOCATE_BUFFER,
// `buffer` is a char** that receives a block for LocalFree. The texts have no inserts, so
// `arguments` is never read.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                     DWORD size, void* arguments);
// Frees a block FormatMessageA allocated; returns null.
HANDLE LocalFree(HANDLE memory);
