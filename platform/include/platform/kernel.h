// Kernel objects, threads, waits and time.
//
// What this gives of Windows' behaviour:
// - HANDLE points to a reference-counted object; CloseHandle drops the caller's reference and
//   the object lives on while a thread still runs or waits on it. A handle that is not live
//   fails with ERROR_INVALID_HANDLE instead of crashing.
// - Auto-reset events wake exactly one waiter and reset; manual-reset events wake all waiters and
//   stay signalled until ResetEvent.
// - Mutexes are recursive and owned by a thread; a mutex whose owner ends without releasing it is
//   handed to the next waiter with WAIT_ABANDONED_0 + index.
// - WaitForMultipleObjects with wait-all takes all objects atomically: nothing is consumed until
//   every object is signalled at once.
// - A thread object is signalled when its thread ends.
// - A named mutex is machine-wide (a lock file under VSP_RUNTIME_DIR): a second process that
//   creates it gets a handle and ERROR_ALREADY_EXISTS, and ownership is not shared across
//   processes beyond that report. Named events are not offered; nothing here uses them.
// Left out: security attributes (accepted and ignored), alertable waits (SleepEx sleeps).
#pragma once

#include "platform/wintypes.h"

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
constexpr DWORD WAIT_ABANDONED = WAIT_ABANDONED_0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
BOOL ReleaseMutex(HANDLE mutex);

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, std::size_t stackSize,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
constexpr DWORD STILL_ACTIVE = 259;

BOOL CloseHandle(HANDLE object);
// A second handle to the same object (the process argument pair of Windows is left out).
HANDLE DuplicateObjectHandle(HANDLE object);

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds);

// Milliseconds since an arbitrary start, wrapping after about 49.7 days as on Windows.
DWORD GetTickCount();
void Sleep(DWORD milliseconds);
DWORD SleepEx(DWORD milliseconds, BOOL alertable);

HINSTANCE GetModuleHandleA(LPCSTR moduleName);
