// The registry, stored in one SQLite database shared by every process of the system.
//
// What this gives of Windows' behaviour:
// - Root keys HKEY_LOCAL_MACHINE and HKEY_DYN_DATA. Key and value names are case-insensitive and
//   case-preserving; a key path uses backslashes (empty components are skipped).
// - Values keep their type and their exact bytes: a REG_SZ written without its terminating zero
//   reads back without it. RegQueryValueExA with null data reports the size.
// - Results: ERROR_SUCCESS; missing key or value ERROR_FILE_NOT_FOUND (2); buffer too small
//   ERROR_MORE_DATA (234, with the needed data size reported); end of an enumeration
//   ERROR_NO_MORE_ITEMS (259); access denied ERROR_ACCESS_DENIED (5); a handle that is not open
//   ERROR_INVALID_HANDLE (6); a handle whose key was deleted ERROR_KEY_DELETED (1018).
//   Every call also leaves its result as the thread's last error.
// - Enumeration order: subkeys sorted by their upper-cased names (as Windows lists them); values
//   in the order they were created (rewriting a value keeps its place).
// - Every writing call is one transaction, so readers in other processes never see half of it;
//   RegFlushKey has nothing left to do. SHDeleteKeyA removes a whole tree or nothing.
// - Key handles are opaque, usable from any thread, never reused; closing the predefined root
//   keys is allowed and does nothing. RegOpenKeyA and RegCreateKeyA with an empty name give back
//   the caller's handle, as on Windows.
// - Keys may carry an owner and a DACL (see security.h); opening a key checks the rights asked
//   for, and each call checks the right it needs on its handle (KEY_QUERY_VALUE to read and
//   enumerate values, KEY_SET_VALUE to write and delete values, KEY_ENUMERATE_SUB_KEYS to
//   enumerate subkeys, KEY_CREATE_SUB_KEY to create, DELETE on the key to delete it).
// Left out: key classes (always empty), last-write times (always zero), volatile keys, links,
// notifications, and other root keys.
//
// The database path is VSP_REGISTRY; without it, /var/lib/vsp/registry.db for root and
// $XDG_STATE_HOME/vsp/registry.db (XDG_STATE_HOME defaulting to ~/.local/state) for others.
// Missing directories are created. A database that cannot be opened makes every call fail with
// ERROR_CANTOPEN (1011), a file that is not a database with ERROR_BADDB (1009); either way one
// message naming the path goes to standard error.
#pragma once

#include "platform/wintypes.h"

using REGSAM = DWORD;
using LSTATUS = LONG;

inline HKEY const HKEY_LOCAL_MACHINE =
    reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002));
inline HKEY const HKEY_DYN_DATA = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000006));

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM DELETE = 0x00010000;
constexpr REGSAM READ_CONTROL = 0x00020000;
constexpr REGSAM WRITE_DAC = 0x00040000;
constexpr REGSAM WRITE_OWNER = 0x00080000;
constexpr REGSAM KEY_READ = 0x00020019;
constexpr REGSAM KEY_WRITE = 0x00020006;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0x00000000;
constexpr DWORD REG_CREATED_NEW_KEY = 0x00000001;
constexpr DWORD REG_OPENED_EXISTING_KEY = 0x00000002;

struct SECURITY_ATTRIBUTES;
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result);
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                        REGSAM desired, SECURITY_ATTRIBUTES* attributes, PHKEY result,
                        LPDWORD disposition);
LSTATUS RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result);
LSTATUS RegCloseKey(HKEY key);
LSTATUS RegFlushKey(HKEY key);

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize);
// Reads a value only when its type is one that `flags` allows: otherwise ERROR_UNSUPPORTED_TYPE,
// and for RRF_RT_REG_DWORD a value that is not 4 bytes gives ERROR_DATATYPE_MISMATCH. So that a
// setting is read one way wherever it is read, instead of each reader making what it can of the
// bytes. Only the value of `key` itself (subKey null); no expansion of REG_EXPAND_SZ.
constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
constexpr LONG ERROR_DATATYPE_MISMATCH = 1629;
constexpr LONG ERROR_UNSUPPORTED_TYPE = 1630;
LSTATUS RegGetValueA(HKEY key, LPCSTR subKey, LPCSTR valueName, DWORD flags, LPDWORD type,
                     void* data, LPDWORD dataSize);
LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD dataSize);
LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED when it has some, as on the NT family);
// under VSP_PLATFORM=95 it deletes the subkeys with it, as the 95 family does.
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey);
// Deletes a key with all its subkeys and values.
LSTATUS SHDeleteKeyA(HKEY key, LPCSTR subKey);

LSTATUS RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD nameSize);
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved,
                      LPSTR keyClass, LPDWORD classSize, FILETIME* lastWriteTime);
LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameSize,
                      LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize);
LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classSize, LPDWORD reserved,
                         LPDWORD subKeys, LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values,
                         LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                         LPDWORD securityDescriptorSize, FILETIME* lastWriteTime);
