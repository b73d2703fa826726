// Devices and overlapped I/O: the control device of the virtual serial driver.
//
// CreateFileA opens only the driver's control device "\\.\HVXREDSC" (see driver.h for how it is
// served here); any other name fails with ERROR_FILE_NOT_FOUND. DeviceIoControl with an
// OVERLAPPED block returns FALSE with ERROR_IO_PENDING while the request waits, and signals the
// block's event when it completes; GetOverlappedResult reports the byte count. A request that
// can be answered at once completes before DeviceIoControl returns (TRUE, event signalled).
#pragma once

#include "platform/kernel.h"

struct OVERLAPPED {
    ULONG_PTR Internal;      // status of the request: ERROR_IO_PENDING while it waits
    ULONG_PTR InternalHigh;  // bytes transferred once complete
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

constexpr DWORD METHOD_BUFFERED = 0;
constexpr DWORD FILE_ANY_ACCESS = 0;
constexpr DWORD CTL_CODE(DWORD deviceType, DWORD function, DWORD method, DWORD access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES attributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inSize,
                     LPVOID outBuffer, DWORD outSize, LPDWORD bytesReturned,
                     LPOVERLAPPED overlapped);
BOOL GetOverlappedResult(HANDLE device, LPOVERLAPPED overlapped, LPDWORD bytesTransferred,
                         BOOL wait);
// Cancels the calling process's pending requests on the device; they complete with
// ERROR_OPERATION_ABORTED.
BOOL CancelIo(HANDLE device);

// --- Names of files and devices ---

// The absolute form of `fileName` against the current directory, with "." and ".." components
// and doubled slashes taken out (by the text alone, as Windows does: nothing needs to exist).
// Returns its length without the zero; when `bufferLength` (characters) cannot hold it and its
// zero, the length needed with the zero, storing nothing. *filePart, when asked for, points at
// the last component in the buffer (null when the name ends with a slash). An empty name fails
// with ERROR_INVALID_NAME; a current directory that no longer exists with ERROR_PATH_NOT_FOUND.
DWORD GetFullPathNameA(LPCSTR fileName, DWORD bufferLength, LPSTR buffer, LPSTR* filePart);

// The machine's MS-DOS device names: the COM names listed in HKLM\HARDWARE\DEVICEMAP\SERIALCOMM
// (value name the device, REG_SZ data the COM name, as serial drivers register them) and a few
// fixed names (NUL, PRN, AUX, PIPE, MAILSLOT, C:, PhysicalDrive0). Without `deviceName`, all
// names, each ending with a zero and the list with one more; with one, its target (such as
// "\Device\Serial0"), ending likewise. Returns the characters stored, zeros included; 0 with
// ERROR_INSUFFICIENT_BUFFER when they do not fit, ERROR_FILE_NOT_FOUND for an unknown name. A
// SERIALCOMM key that exists but cannot be read fails the call with the registry's error.
DWORD QueryDosDeviceA(LPCSTR deviceName, LPSTR targetPath, DWORD max);
