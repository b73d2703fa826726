/*
 * Deletes a print monitor's registry key, with its whole subtree, under the local machine's
 * Monitors key. Failures set the thread's last error and return FALSE.
 */
#include <strings.h>

#include <cstring>
#include <string>

#include "platform/printing.h"
#include "platform/registry.h"
#include "platform/wintypes.h"

namespace {

constexpr char kMonitorsKey[] = "System\\CurrentControlSet\\Control\\Print\\Monitors";

// A null or empty environment counts as known, and names compare without regard to case.
bool knownEnvironment(LPCSTR environment) {
    return !environment || !*environment || strcasecmp(environment, "Windows NT x86") == 0 ||
           strcasecmp(environment, "Windows 4.0") == 0;
}

BOOL fail(LONG code) {
    SetLastError(static_cast<DWORD>(code));
    return FALSE;
}

}  // namespace

BOOL DeleteMonitorA(LPCSTR name, LPCSTR environment, LPCSTR monitorName) {
    // Only the local machine is served, so any server name is refused.
    if (name && *name) return fail(ERROR_INVALID_NAME);
    if (!knownEnvironment(environment)) return fail(ERROR_INVALID_ENVIRONMENT);
    // A monitor name that is empty or holds a backslash could name the parent or another key.
    if (!monitorName || !*monitorName || std::strchr(monitorName, '\\'))
        return fail(ERROR_INVALID_PARAMETER);
    const std::string path = std::string(kMonitorsKey) + "\\" + monitorName;
    const LONG error = SHDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
    // A missing key means no such monitor is installed.
    if (error == ERROR_FILE_NOT_FOUND) return fail(ERROR_UNKNOWN_PRINT_MONITOR);
    if (error != ERROR_SUCCESS) return fail(error);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
