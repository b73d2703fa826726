/*
 * Reads and stores the search timeout T as a DWORD under a machine-wide registry key, giving 1 in
 * place of an absent or non-positive value on both paths.
 */
#include "config/discovery/search_timeout.h"

#include "common/regkey.h"
#include "common/regvalue.h"

namespace discovery {
namespace {

constexpr char kSettingsKey[] = "SOFTWARE\\Halvane\\Zaruvi Dirizodovu\\3.0";
constexpr char kTimeoutValue[] = "TimeoutValue";

}  // namespace

DWORD ReadSearchTimeout() {
    RegKey key;
    DWORD value = 0;
    // A key that will not open, a missing value or a stored 0 all read as 1.
    if (key.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_READ) != ERROR_SUCCESS ||
        !QueryDword(key.get(), kTimeoutValue, &value) || value == 0)
        return 1;
    return value;
}

DWORD StoreSearchTimeout(int position) {
    const DWORD value = position > 0 ? static_cast<DWORD>(position) : 1;
    RegKey key;
    // The value is returned whether or not the key could be created or written.
    if (key.Create(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_WRITE) == ERROR_SUCCESS)
        SetDword(key.get(), kTimeoutValue, value);
    return value;
}

}  // namespace discovery
