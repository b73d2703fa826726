// The service control manager: records as registry keys, run states in per-boot files
// (service_runstate.h), handles in a per-process table.
//
// Locks: handleLock guards the handle table only; no registry call or file lock is taken while it
// is held.
#include "platform/services.h"

#include <strings.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/kernel.h"
#include "platform/registry.h"
#include "registry_key.h"
#include "registry_store.h"
#include "service_runstate.h"

namespace svc = platform::services;
using platform::RegKey;

namespace {

// Each service's record is a subkey of HKEY_LOCAL_MACHINE under this path, named after the
// service.
constexpr char kServicesKey[] = "System\\CurrentControlSet\\Services";
// The longest name validName accepts. checkDuplicate sizes its enumeration buffer as this plus a
// terminator.
constexpr std::size_t kMaxServiceName = 256;
// Rights that change a service, and so need write access to its record.
constexpr DWORD kChangingRights = SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP |
                                  SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL | DELETE;

// What an SC handle stands for. `granted` is the access asked for at open time, and serviceOf
// checks it on each later call.
struct ScObject {
    bool manager;
    std::string name;  // the service's name; empty for the manager
    DWORD granted;
};

std::mutex handleLock;
std::unordered_map<std::uintptr_t, ScObject> handles;  // guarded by handleLock
// Each new handle takes the next value, 4 above the last. Since values are never reused, a closed
// handle stays invalid.
std::uintptr_t nextHandle = 0x2000;                    // guarded by handleLock; never reused

SC_HANDLE addHandle(ScObject object) {
    std::lock_guard lock(handleLock);
    const std::uintptr_t value = nextHandle;
    nextHandle += 4;
    handles.emplace(value, std::move(object));
    return reinterpret_cast<SC_HANDLE>(value);
}

// Copies the object out, so the caller can use it after handleLock is released.
bool findHandle(SC_HANDLE handle, ScObject* out) {
    std::lock_guard lock(handleLock);
    const auto it = handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == handles.end()) return false;
    *out = it->second;
    return true;
}

// Compares folded names, so an open handle for "Foo" keeps "foo" from being reaped.
bool serviceHandleOpen(std::string_view name) {
    const std::string folded = platform::reg::fold(name);
    std::lock_guard lock(handleLock);
    for (const auto& [value, object] : handles)
        if (!object.manager && platform::reg::fold(object.name) == folded) return true;
    return false;
}

template <typename T>
T fail(LONG code, T result) {
    SetLastError(static_cast<DWORD>(code));
    return result;
}

// Rejects null, empty and over-long names, and any name containing a slash or backslash, which
// would put the record under another key or the state file in another directory.
bool validName(LPCSTR name) {
    if (!name || !*name) return false;
    const std::size_t length = std::strlen(name);
    return length <= kMaxServiceName && !std::strpbrk(name, "/\\");
}

std::string recordPath(std::string_view name) {
    return std::string(kServicesKey) + "\\" + std::string(name);
}

// The parts of a record the manager itself reads.
struct Record {
    DWORD type = 0;
    // Used when the record has no Start value.
    DWORD start = SERVICE_DEMAND_START;
    // Set when DeleteService has run and the key is waiting for reapIfDone.
    bool marked = false;
};

// Reads the record of `name`: ERROR_SERVICE_DOES_NOT_EXIST when there is no key or no "Type".
LONG readRecord(std::string_view name, Record* out) {
    // Start and DeleteFlag are optional and keep their defaults when absent. A missing Type makes
    // the key no service, which is why CreateServiceA writes Type last.
    RegKey key;
    const LONG error = key.open(HKEY_LOCAL_MACHINE, recordPath(name).c_str(), KEY_READ);
    if (error == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (error != ERROR_SUCCESS) return error;
    if (!key.dword("Type", &out->type)) return ERROR_SERVICE_DOES_NOT_EXIST;
    key.dword("Start", &out->start);
    DWORD flag = 0;
    out->marked = key.dword("DeleteFlag", &flag) && flag != 0;
    return ERROR_SUCCESS;
}

// What a restart leaves a service in: started by the system, or waiting to be started.
svc::RunState bootState(const Record& record) {
    // Serves as the initial state whenever the service has no run-state file yet. Start values up
    // to SERVICE_AUTO_START (boot, system and auto) count as running.
    svc::RunState state;
    state.state = record.start <= SERVICE_AUTO_START ? SERVICE_RUNNING : SERVICE_STOPPED;
    return state;
}

bool currentState(std::string_view name, const Record& record, svc::RunState* out) {
    // The null callback reads the state without changing it, creating the file with the boot state
    // if it is absent.
    return svc::updateRunState(name, bootState(record), nullptr, out);
}

// Ends a deletion that waited for the service to stop and for this process's handles to go.
void reapIfDone(std::string_view name) {
    // Every condition must hold: the record is marked, the service is stopped, and this process
    // has no handle to it open. The key tree goes first and the state file only once the key is
    // gone. A failure at any step leaves the record for a later call.
    Record record;
    if (readRecord(name, &record) != ERROR_SUCCESS || !record.marked) return;
    svc::RunState state;
    if (!currentState(name, record, &state) || state.state != SERVICE_STOPPED) return;
    if (serviceHandleOpen(name)) return;
    if (SHDeleteKeyA(HKEY_LOCAL_MACHINE, recordPath(name).c_str()) == ERROR_SUCCESS)
        svc::removeRunState(name);
}

void fillStatus(const Record& record, const svc::RunState& state, LPSERVICE_STATUS status) {
    // A null status is allowed and left unfilled.
    if (!status) return;
    *status = SERVICE_STATUS{};
    status->dwServiceType = record.type;
    status->dwCurrentState = state.state;
    // Stop is the only control ever reported as accepted, and only for a running or paused service
    // whose onStop is not Refuse. Fields not set here stay zero.
    const bool accepts = state.state == SERVICE_RUNNING || state.state == SERVICE_PAUSED;
    status->dwControlsAccepted =
        accepts && state.onStop != svc::OnStop::Refuse ? SERVICE_ACCEPT_STOP : 0;
    status->dwCheckPoint = state.checkpoint;
    status->dwWaitHint = state.waitHint;
}

// --- Configuration ---

// A configuration as asked for: SERVICE_NO_CHANGE and null mean "as it is".
struct Config {
    DWORD type = SERVICE_NO_CHANGE;
    DWORD start = SERVICE_NO_CHANGE;
    DWORD errorControl = SERVICE_NO_CHANGE;
    LPCSTR binaryPath = nullptr;
    LPCSTR group = nullptr;
    LPDWORD tagId = nullptr;
    LPCSTR dependencies = nullptr;
    LPCSTR startName = nullptr;
    LPCSTR displayName = nullptr;
};

bool isDriver(DWORD type) {
    return (type & (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)) != 0;
}

std::vector<std::string> splitMulti(LPCSTR list) {
    std::vector<std::string> names;
    // Walks a list of zero-terminated strings ending in an empty one. A null or empty list gives
    // no names.
    for (const char* p = list; p && *p; p += std::strlen(p) + 1) names.emplace_back(p);
    return names;
}

// Checks the configuration a service would have: its type, start type, error control and
// account as Windows accepts them.
LONG validate(std::string_view name, DWORD type, DWORD start, DWORD errorControl,
              const Config& asked) {
    // The interactive bit is allowed only with the Win32 types. On a driver type any extra bit
    // makes `base != type` and fails.
    const DWORD base = type & ~SERVICE_INTERACTIVE_PROCESS;
    const bool known = base == SERVICE_KERNEL_DRIVER || base == SERVICE_FILE_SYSTEM_DRIVER ||
                       base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
    if (!known || (isDriver(base) && base != type)) return ERROR_INVALID_PARAMETER;
    if (start > SERVICE_DISABLED) return ERROR_INVALID_PARAMETER;
    // Start types below SERVICE_AUTO_START, boot and system, are for drivers only.
    if (start < SERVICE_AUTO_START && !isDriver(base)) return ERROR_INVALID_PARAMETER;
    if (errorControl > SERVICE_ERROR_CRITICAL) return ERROR_INVALID_PARAMETER;
    if (asked.binaryPath && !*asked.binaryPath) return ERROR_INVALID_PARAMETER;
    // A tag is handed out only when there is a group for it to order the service within.
    if (asked.tagId && (!asked.group || !*asked.group)) return ERROR_INVALID_PARAMETER;
    // Services other than drivers may run only as LocalSystem, written with or without the ".\"
    // prefix.
    if (asked.startName && !isDriver(base) && strcasecmp(asked.startName, "LocalSystem") != 0 &&
        strcasecmp(asked.startName, ".\\LocalSystem") != 0)
        return ERROR_INVALID_SERVICE_ACCOUNT;
    const std::string self = platform::reg::fold(name);
    // A dependency list that names the service itself is refused.
    for (const auto& dependency : splitMulti(asked.dependencies))
        if (platform::reg::fold(dependency) == self) return ERROR_CIRCULAR_DEPENDENCY;
    return ERROR_SUCCESS;
}

// ERROR_DUPLICATE_SERVICE_NAME when `displayName` is already another service's name or display
// name, or when `name` is already another service's display name.
LONG checkDuplicate(std::string_view name, std::string_view displayName) {
    RegKey services(kServicesKey);
    // With no Services key there are no other services to clash with.
    if (!services) return ERROR_SUCCESS;
    const std::string self = platform::reg::fold(name);
    const std::string display = platform::reg::fold(displayName);
    char child[kMaxServiceName + 1];
    // Enumeration ends at the first index that does not return ERROR_SUCCESS.
    for (DWORD index = 0; RegEnumKeyA(services.get(), index, child, sizeof child) == ERROR_SUCCESS;
         ++index) {
        const std::string other = platform::reg::fold(child);
        // The service's own key is skipped, so it may keep or reuse its own display name.
        if (other == self) continue;
        const RegKey key(recordPath(child).c_str());
        DWORD type = 0;
        // Subkeys without Type are not services and cannot clash.
        if (!key.dword("Type", &type)) continue;
        std::string otherDisplay;
        const bool hasDisplay = key.text("DisplayName", 512, &otherDisplay);
        const std::string otherDisplayFold = platform::reg::fold(otherDisplay);
        // Example: with a service "Spooler" displayed as "Print Spooler", a new display name
        // "spooler" is refused, and so is a new service named "print spooler".
        if (other == display ||
            (hasDisplay && (otherDisplayFold == display || otherDisplayFold == self)))
            return ERROR_DUPLICATE_SERVICE_NAME;
    }
    return ERROR_SUCCESS;
}

LONG setDword(HKEY key, const char* name, DWORD value) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
}

// Strings are stored with their terminating zero, as Windows stores them.
LONG setText(HKEY key, const char* name, DWORD type, std::string_view text) {
    const std::string data = std::string(text) + '\0';
    return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size()));
}

// Writes the values a configuration names; the key's other values stay as they are.
LONG writeConfig(HKEY key, const Config& c) {
    LONG error = ERROR_SUCCESS;
    // Every value asked for is still attempted after a failure, and the first error is the one
    // returned.
    const auto step = [&](LONG result) {
        if (error == ERROR_SUCCESS) error = result;
    };
    if (c.type != SERVICE_NO_CHANGE) step(setDword(key, "Type", c.type));
    if (c.start != SERVICE_NO_CHANGE) step(setDword(key, "Start", c.start));
    if (c.errorControl != SERVICE_NO_CHANGE) step(setDword(key, "ErrorControl", c.errorControl));
    if (c.binaryPath) step(setText(key, "ImagePath", REG_EXPAND_SZ, c.binaryPath));
    if (c.displayName) step(setText(key, "DisplayName", REG_SZ, c.displayName));
    if (c.group) step(setText(key, "Group", REG_SZ, c.group));
    // The tag handed back is always 1, and the same value is stored.
    if (c.tagId) {
        *c.tagId = 1;
        step(setDword(key, "Tag", 1));
    }
    // The list is rebuilt from the split names, so the stored value ends with exactly the one
    // extra zero that REG_MULTI_SZ needs.
    if (c.dependencies) {
        std::string list;
        for (const auto& name : splitMulti(c.dependencies)) list += name + '\0';
        list += '\0';
        step(RegSetValueExA(key, "DependOnService", 0, REG_MULTI_SZ,
                            reinterpret_cast<const BYTE*>(list.data()),
                            static_cast<DWORD>(list.size())));
    }
    if (c.startName) step(setText(key, "ObjectName", REG_SZ, c.startName));
    return error;
}

// The service object behind a handle, which must carry `needed`.
LONG serviceOf(SC_HANDLE handle, DWORD needed, ScObject* out) {
    // A manager handle is refused as invalid here. Every bit of `needed` must be among the rights
    // the handle was opened with.
    if (!findHandle(handle, out) || out->manager) return ERROR_INVALID_HANDLE;
    if ((out->granted & needed) != needed) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

}  // namespace

SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess) {
    // Only the local machine and the active database are served. desiredAccess is recorded as the
    // handle's rights exactly as asked.
    if (machineName && *machineName) return fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
    if (databaseName && std::strcmp(databaseName, SERVICES_ACTIVE_DATABASEA) != 0)
        return fail<SC_HANDLE>(ERROR_DATABASE_DOES_NOT_EXIST, nullptr);
    SC_HANDLE handle = addHandle({true, {}, desiredAccess});
    SetLastError(ERROR_SUCCESS);
    return handle;
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName,
                         DWORD desiredAccess, DWORD serviceType, DWORD startType,
                         DWORD errorControl, LPCSTR binaryPathName, LPCSTR loadOrderGroup,
                         LPDWORD tagId, LPCSTR dependencies, LPCSTR serviceStartName,
                         LPCSTR /*password*/) {
    ScObject owner{};
    if (!findHandle(manager, &owner) || !owner.manager)
        return fail<SC_HANDLE>(ERROR_INVALID_HANDLE, nullptr);
    // Creating a service needs SC_MANAGER_CREATE_SERVICE on the manager handle. The registry's
    // DACL is then checked by RegCreateKeyExA below.
    if (!(owner.granted & SC_MANAGER_CREATE_SERVICE))
        return fail<SC_HANDLE>(ERROR_ACCESS_DENIED, nullptr);
    if (!validName(serviceName)) return fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
    if (!binaryPathName || !*binaryPathName)
        return fail<SC_HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
    Config config;
    config.type = serviceType;
    config.start = startType;
    config.errorControl = errorControl;
    config.binaryPath = binaryPathName;
    // Empty group and dependency strings count as none, and an empty display name becomes the
    // service name, so the duplicate check below always has a display name.
    config.group = loadOrderGroup && *loadOrderGroup ? loadOrderGroup : nullptr;
    config.tagId = tagId;
    config.dependencies = dependencies && *dependencies ? dependencies : nullptr;
    config.displayName = displayName && *displayName ? displayName : serviceName;
    // Drivers get no account, while other services default to LocalSystem, which validate then
    // accepts.
    if (!isDriver(serviceType))
        config.startName = serviceStartName && *serviceStartName ? serviceStartName : "LocalSystem";
    LONG error = validate(serviceName, serviceType, startType, errorControl, config);
    if (error != ERROR_SUCCESS) return fail<SC_HANDLE>(error, nullptr);

    // A marked service whose deletion can now finish is removed first, so that its name becomes
    // free again.
    reapIfDone(serviceName);
    Record existing;
    error = readRecord(serviceName, &existing);
    // The name is taken. ERROR_SERVICE_MARKED_FOR_DELETE tells the caller the old service is still
    // waiting to go.
    if (error == ERROR_SUCCESS)
        return fail<SC_HANDLE>(
            existing.marked ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS, nullptr);
    if (error != ERROR_SERVICE_DOES_NOT_EXIST) return fail<SC_HANDLE>(error, nullptr);
    error = checkDuplicate(serviceName, config.displayName);
    if (error != ERROR_SUCCESS) return fail<SC_HANDLE>(error, nullptr);

    HKEY key = nullptr;
    error = RegCreateKeyExA(HKEY_LOCAL_MACHINE, recordPath(serviceName).c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (error != ERROR_SUCCESS) return fail<SC_HANDLE>(error, nullptr);
    // A key that already held the driver's port list keeps it: only the record's values are
    // written, and "Type" last, so a record that could not be completed is no service.
    Config values = config;
    // Type is kept out of this first write so that only the separate write below can make the key
    // a service.
    values.type = SERVICE_NO_CHANGE;
    error = writeConfig(key, values);
    if (error == ERROR_SUCCESS) error = setDword(key, "Type", serviceType);
    RegCloseKey(key);
    if (error != ERROR_SUCCESS) return fail<SC_HANDLE>(error, nullptr);
    // Resets the state to stopped, replacing any file left by an earlier service of this name.
    svc::writeRunState(serviceName, svc::RunState{});
    SC_HANDLE handle = addHandle({false, serviceName, desiredAccess});
    SetLastError(ERROR_SUCCESS);
    return handle;
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess) {
    ScObject owner{};
    if (!findHandle(manager, &owner) || !owner.manager)
        return fail<SC_HANDLE>(ERROR_INVALID_HANDLE, nullptr);
    if (!validName(serviceName)) return fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
    // Finishing a pending deletion first makes a service that could already be removed report
    // ERROR_SERVICE_DOES_NOT_EXIST.
    reapIfDone(serviceName);
    Record record;
    const LONG error = readRecord(serviceName, &record);
    if (error != ERROR_SUCCESS) return fail<SC_HANDLE>(error, nullptr);
    // Rights that change the service are granted only if the record's key can be opened for
    // setting values, and for DELETE as well, so the key's DACL decides. The test key is closed
    // again at once.
    if (desiredAccess & kChangingRights) {
        const REGSAM needed = KEY_SET_VALUE | ((desiredAccess & DELETE) ? DELETE : 0);
        RegKey writable;
        const LONG denied =
            writable.open(HKEY_LOCAL_MACHINE, recordPath(serviceName).c_str(), needed);
        if (denied != ERROR_SUCCESS) return fail<SC_HANDLE>(denied, nullptr);
    }
    SC_HANDLE handle = addHandle({false, serviceName, desiredAccess});
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCSTR binaryPathName, LPCSTR loadOrderGroup, LPDWORD tagId,
                          LPCSTR dependencies, LPCSTR serviceStartName, LPCSTR /*password*/,
                          LPCSTR displayName) {
    ScObject object{};
    LONG error = serviceOf(service, SERVICE_CHANGE_CONFIG, &object);
    if (error != ERROR_SUCCESS) return fail(error, FALSE);
    Record record;
    error = readRecord(object.name, &record);
    if (error != ERROR_SUCCESS) return fail(error, FALSE);
    if (record.marked) return fail(ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
    RegKey key;
    error = key.open(HKEY_LOCAL_MACHINE, recordPath(object.name).c_str(), KEY_READ | KEY_SET_VALUE);
    if (error != ERROR_SUCCESS) return fail(error, FALSE);
    // Stands in when the record has no ErrorControl, so validate checks a complete configuration.
    DWORD errorNow = SERVICE_ERROR_NORMAL;
    key.dword("ErrorControl", &errorNow);

    Config config;
    config.type = serviceType;
    config.start = startType;
    config.errorControl = errorControl;
    config.binaryPath = binaryPathName;
    config.group = loadOrderGroup;
    config.tagId = tagId;
    config.dependencies = dependencies;
    config.startName = serviceStartName;
    config.displayName = displayName;
    // Validation runs on the configuration as it would be after the change, mixing asked and
    // stored values. Changing only startType to SERVICE_BOOT_START on a Win32 service therefore
    // fails.
    const DWORD type = serviceType != SERVICE_NO_CHANGE ? serviceType : record.type;
    const DWORD start = startType != SERVICE_NO_CHANGE ? startType : record.start;
    const DWORD control = errorControl != SERVICE_NO_CHANGE ? errorControl : errorNow;
    error = validate(object.name, type, start, control, config);
    // The duplicate check runs only when a non-empty display name is given.
    if (error == ERROR_SUCCESS && displayName && *displayName)
        error = checkDuplicate(object.name, displayName);
    if (error != ERROR_SUCCESS) return fail(error, FALSE);
    // Only the values asked for are written, so SERVICE_NO_CHANGE and null leave the stored ones
    // in place.
    error = writeConfig(key.get(), config);
    if (error != ERROR_SUCCESS) return fail(error, FALSE);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
    DWORD needed = 0;
    // Picks the right the control needs. Controls 128 to 255 are the user-defined ones, and any
    // other value is refused before the handle is even looked at.
    if (control == SERVICE_CONTROL_STOP)
        needed = SERVICE_STOP;
    else if (control == SERVICE_CONTROL_INTERROGATE)
        needed = SERVICE_INTERROGATE;
    else if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE)
        needed = SERVICE_PAUSE_CONTINUE;
    else if (control >= 128 && control <= 255)
        needed = SERVICE_USER_DEFINED_CONTROL;
    else
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!status) return fail(ERROR_INVALID_PARAMETER, FALSE);
    ScObject object{};
    LONG error = serviceOf(service, needed, &object);
    if (error != ERROR_SUCCESS) return fail(error, FALSE);
    Record record;
    error = readRecord(object.name, &record);
    if (error != ERROR_SUCCESS) return fail(error, FALSE);

    LONG result = ERROR_SUCCESS;
    svc::RunState state;
    // The decision and the state change are made under the state file's lock, so two processes
    // stopping the same service see each other's result.
    const bool ok = svc::updateRunState(
        object.name, bootState(record),
        [&](svc::RunState& s) {
            const bool pending =
                s.state == SERVICE_START_PENDING || s.state == SERVICE_STOP_PENDING;
            if (s.state == SERVICE_STOPPED) {
                // A stopped service takes no control at all, not even interrogate.
                result = ERROR_SERVICE_NOT_ACTIVE;
            } else if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE) {
                // Pause, continue and user-defined controls reach a running service but are
                // refused.
                result = ERROR_INVALID_SERVICE_CONTROL;  // the services here accept only a stop
            } else if (control == SERVICE_CONTROL_INTERROGATE) {
                // Interrogate only reports the state. The unchanged state is still written back if
                // the file was missing.
                result = ERROR_SUCCESS;
            } else if (pending) {
                // A service already starting or stopping cannot take a stop.
                result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
            } else if (s.onStop == svc::OnStop::Refuse) {
                result = ERROR_INVALID_SERVICE_CONTROL;
            } else if (s.onStop == svc::OnStop::Pending) {
                // The stop is accepted but not finished. queries restarts so that stopAfter counts
                // from this stop.
                s.state = SERVICE_STOP_PENDING;
                s.queries = 0;
            } else {
                s.state = SERVICE_STOPPED;
                s.checkpoint = 0;
                s.waitHint = 0;
            }
        },
        &state);
    if (!ok) return fail(ERROR_GEN_FAILURE, FALSE);
    // status is filled even when the control fails, with the state as read.
    fillStatus(record, state, status);
    if (result != ERROR_SUCCESS) return fail(result, FALSE);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    if (!status) return fail(ERROR_INVALID_PARAMETER, FALSE);
    ScObject object{};
    LONG error = serviceOf(service, SERVICE_QUERY_STATUS, &object);
    if (error != ERROR_SUCCESS) return fail(error, FALSE);
    Record record;
    error = readRecord(object.name, &record);
    if (error != ERROR_SUCCESS) return fail(error, FALSE);
    svc::RunState state;
    // Each query is a moment in the life of a stopping service: it may advance its checkpoint and
    // finish after the number of queries it was given.
    const bool ok = svc::updateRunState(
        object.name, bootState(record),
        [](svc::RunState& s) {
            if (s.state != SERVICE_STOP_PENDING) return;
            ++s.queries;
            if (s.advance) ++s.checkpoint;
            // Example: with stopAfter 3 and advance set, the first and second queries each raise
            // the checkpoint by one, and the third reports stopped with checkpoint 0.
            if (s.stopAfter != 0 && s.queries >= s.stopAfter) {
                s.state = SERVICE_STOPPED;
                s.checkpoint = 0;
                s.waitHint = 0;
                s.queries = 0;
            }
        },
        &state);
    if (!ok) return fail(ERROR_GEN_FAILURE, FALSE);
    fillStatus(record, state, status);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
    ScObject object{};
    // Only DeleteFlag is set here. reapIfDone removes the key once the service is stopped and this
    // process holds no handle to it, at the earliest when this handle closes.
    LONG error = serviceOf(service, DELETE, &object);
    if (error != ERROR_SUCCESS) return fail(error, FALSE);
    Record record;
    error = readRecord(object.name, &record);
    if (error != ERROR_SUCCESS) return fail(error, FALSE);
    // A second delete on a marked service fails rather than succeeding twice.
    if (record.marked) return fail(ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
    RegKey key;
    error = key.open(HKEY_LOCAL_MACHINE, recordPath(object.name).c_str(), KEY_SET_VALUE);
    if (error == ERROR_SUCCESS) error = setDword(key.get(), "DeleteFlag", 1);
    if (error != ERROR_SUCCESS) return fail(error, FALSE);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    ScObject object{};
    {
        std::lock_guard lock(handleLock);
        const auto it = handles.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == handles.end()) return fail(ERROR_INVALID_HANDLE, FALSE);
        // The entry is erased under handleLock so that serviceHandleOpen already counts it as
        // closed. reapIfDone runs after the lock is released, so no registry call happens while it
        // is held.
        object = std::move(it->second);
        handles.erase(it);
    }
    if (!object.manager) reapIfDone(object.name);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Sets a service's run state from a run-state line such as "state=running onstop=pending
// stopafter=3". No service record is needed.
BOOL PlatformSetServiceRunState(LPCSTR serviceName, LPCSTR line) {
    if (!validName(serviceName) || !line) return fail(ERROR_INVALID_PARAMETER, FALSE);
    const auto state = svc::parseRunState(line);
    if (!state) return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!svc::writeRunState(serviceName, *state)) return fail(ERROR_GEN_FAILURE, FALSE);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
