/*
 * Removes an NT-family installation of the redirector. UndoitNT stops and deletes the engine
 * service and then the driver service through the service control manager, and then always calls
 * RemoveAllDeviceManagerKeysNT, even when the manager could not be opened. That function empties
 * the settings key of its values and turns on the take-ownership privilege. With the privilege on,
 * it deletes the driver's services key, the legacy enum entry, the device instances whose
 * HardwareID matches ours, and the class keys whose MatchingDeviceId matches, and then restores
 * the privilege's previous state. Failures are reported through the Reporter and the clean-up goes
 * on; only a failure to set the privilege ends it early.
 */
#include <cstring>
#include <string>

#include "common/comportnt.h"
#include "common/devicemanager.h"
#include "common/engineservice.h"
#include "common/regkey.h"
#include "common/regsecurity.h"
#include "common/regvalue.h"
#include "common/servicehandle.h"
#include "common/systemerror.h"
#include "platform/kernel.h"
#include "uninstall/uninstall.h"

namespace {

// Only the values under this key are deleted; the key itself is left in place.
constexpr char SETTINGS_KEY[] = "SOFTWARE\\Halvane\\Zaruvi Dirizodovu\\3.0";
constexpr char SERVICES_KEY[] = "SYSTEM\\CurrentControlSet\\Services";
constexpr char ENUM_ROOT_UPPER[] = "SYSTEM\\CurrentControlSet\\Enum\\Root";
constexpr char DRIVER_KEY_NAME[] = "hvxredsc";
constexpr char LEGACY_KEY_NAME[] = "LEGACY_HVXREDSC";
constexpr DWORD ENGINE_STOP_POLL_MS = 1000;
constexpr DWORD DRIVER_STOP_POLL_MS = 250;
// However a service reports its progress, the clean-up waits no longer than this for it to
// stop: a service that never leaves stop-pending is deleted anyway (it goes once it stops).
constexpr DWORD SERVICE_STOP_LIMIT_MS = 5000;
// Names are enumerated into 80 characters and texts read into 200, as the entries written by
// the installer fit; settings value names are read whole, so that every one is deleted.
constexpr DWORD ENTRY_NAME_SIZE = 81;
constexpr DWORD ENTRY_TEXT_SIZE = 200;
constexpr DWORD ANY_NAME_SIZE = 256;

// A service that cannot be opened is skipped without a message, and the result of DeleteService is
// not checked.
void DeleteServiceByName(SC_HANDLE manager, const char* name) {
    ServiceHandle service(OpenServiceA(manager, name, SERVICE_ALL_ACCESS));
    if (service) DeleteService(service.get());
}

// The wait runs only when the stop request is accepted and the first status query succeeds. It
// then polls once a second until the service leaves stop-pending, a query fails or
// SERVICE_STOP_LIMIT_MS passes, which is about five polls. The unsigned tick difference still
// counts correctly across a wrap of GetTickCount. Deletion is attempted whether or not the service
// stopped.
void StopEngineService(const Reporter& report, SC_HANDLE manager) {
    ServiceHandle service(OpenServiceA(manager, ENGINE_SERVICE_NAME, SERVICE_ALL_ACCESS));
    if (!service) return;
    SERVICE_STATUS status{};
    if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status) &&
        QueryServiceStatus(service.get(), &status)) {
        const DWORD start = GetTickCount();
        while (status.dwCurrentState == SERVICE_STOP_PENDING) {
            if (GetTickCount() - start >= SERVICE_STOP_LIMIT_MS) {
                report.Info("UndoitNT: %s did not stop within %u seconds", ENGINE_SERVICE_NAME,
                            static_cast<unsigned>(SERVICE_STOP_LIMIT_MS / 1000));
                break;
            }
            Sleep(ENGINE_STOP_POLL_MS);
            if (!QueryServiceStatus(service.get(), &status)) break;
        }
    }
    service.Close();
    DeleteServiceByName(manager, ENGINE_SERVICE_NAME);
}

// The COM name between the parentheses of a friendly name such as "... Device (COM7)".
std::string PortNameOf(const char* friendlyName) {
    const char* open = std::strchr(friendlyName, '(');
    if (!open) return {};
    const char* close = std::strchr(open + 1, ')');
    if (!close) return {};
    return std::string(open + 1, close);
}

// The index advances only past a subkey that stays. After a successful delete, the next subkey
// moves into the same index. A failed delete must still advance the index, or the loop would find
// the same key forever. Names longer than the buffer (ERROR_MORE_DATA) are skipped.
void RemoveInstances(const Reporter& report, HKEY ports) {
    for (DWORD index = 0;;) {
        char name[ENTRY_NAME_SIZE];
        const LSTATUS enumerated = RegEnumKeyA(ports, index, name, sizeof name);
        if (enumerated == ERROR_MORE_DATA) {
            ++index;
            continue;
        }
        if (enumerated != ERROR_SUCCESS) break;
        RegKey instance;
        if (instance.Open(ports, name, READ_CONTROL | WRITE_DAC | KEY_QUERY_VALUE) !=
            ERROR_SUCCESS) {
            report.Error("RemoveAllDeviceManagerKeysNT: Could not open sub key %s in %s", name,
                         INSTANCE_PARENT_KEY);
            ++index;
            continue;
        }
        // The world is granted access to the instance and its subkeys before they are read and
        // deleted.
        AddWorldSecurityAndSubKeys(report, instance.get());
        char hardwareId[ENTRY_TEXT_SIZE + 1];
        if (!QueryText(instance.get(), "HardwareID", hardwareId, sizeof hardwareId)) {
            report.Error("RemoveAllDeviceManagerKeysNT: Could not query sub key %s in %s", name,
                         INSTANCE_PARENT_KEY);
            ++index;
            continue;
        }
        if (std::strcmp(hardwareId, DEVICE_HARDWARE_ID) != 0) {
            ++index;
            continue;
        }
        char friendlyName[ENTRY_TEXT_SIZE + 1];
        const bool named =
            QueryText(instance.get(), "FriendlyName", friendlyName, sizeof friendlyName);
        // The instance's own handle is closed before its key is deleted through the parent.
        instance.Close();
        if (named) {
            const std::string port = PortNameOf(friendlyName);
            if (!port.empty()) DelPortsValue(0, port.c_str());
        }
        if (!DelKeyAndSubKeys(report, ports, name)) ++index;
    }
}

// This loop uses the same index scheme as RemoveInstances. A key is deleted only when its
// MatchingDeviceId equals DEVICE_HARDWARE_ID, and SHDeleteKeyA removes it together with its
// subkeys.
void RemoveClassKeys(const Reporter& report) {
    RegKey parent;
    if (parent.Open(HKEY_LOCAL_MACHINE, CLASS_PARENT_KEY,
                    KEY_WRITE | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS) != ERROR_SUCCESS)
        return;
    for (DWORD index = 0;;) {
        char name[ENTRY_NAME_SIZE];
        const LSTATUS enumerated = RegEnumKeyA(parent.get(), index, name, sizeof name);
        if (enumerated == ERROR_MORE_DATA) {
            ++index;
            continue;
        }
        if (enumerated != ERROR_SUCCESS) break;
        RegKey classKey;
        if (classKey.Open(parent.get(), name, KEY_WRITE | KEY_QUERY_VALUE) != ERROR_SUCCESS) {
            report.Error("RemoveAllDeviceManagerKeysNT: Could not open sub key %s in %s", name,
                         CLASS_PARENT_KEY);
            ++index;
            continue;
        }
        char matching[ENTRY_TEXT_SIZE + 1];
        if (!QueryText(classKey.get(), "MatchingDeviceId", matching, sizeof matching)) {
            report.Error("RemoveAllDeviceManagerKeysNT: Could not query sub key %s in %s", name,
                         CLASS_PARENT_KEY);
            ++index;
            continue;
        }
        classKey.Close();
        if (std::strcmp(matching, DEVICE_HARDWARE_ID) != 0) {
            ++index;
            continue;
        }
        const LSTATUS deleted = SHDeleteKeyA(parent.get(), name);
        if (deleted != ERROR_SUCCESS) {
            report.Error("RemoveAllDeviceManagerKeysNT: Failed to delete key %s in %s, Error %d",
                         name, CLASS_PARENT_KEY, static_cast<int>(deleted));
            ++index;
        }
    }
}

}  // namespace

// Returns 0 when the first query fails or when the service ends in the running state, and 1
// otherwise; UndoitNT ignores the result. Waiting ends when the state leaves stop-pending, when
// five seconds pass in all, when a query fails, or when the checkpoint has not risen for longer
// than the wait hint. For example, with a 1000 ms hint and a stuck checkpoint, it ends on about
// the fifth 250 ms poll.
int WaitServiceStopped(const Reporter& report, SC_HANDLE service) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return 0;
    const DWORD begun = GetTickCount();
    DWORD since = begun;
    DWORD checkpoint = status.dwCheckPoint;
    while (status.dwCurrentState == SERVICE_STOP_PENDING) {
        if (GetTickCount() - begun >= SERVICE_STOP_LIMIT_MS) {
            report.Info("UndoitNT: %s did not stop within %u seconds", DRIVER_SERVICE_NAME,
                        static_cast<unsigned>(SERVICE_STOP_LIMIT_MS / 1000));
            break;
        }
        Sleep(DRIVER_STOP_POLL_MS);
        if (!QueryServiceStatus(service, &status)) break;
        if (status.dwCheckPoint > checkpoint) {
            checkpoint = status.dwCheckPoint;
            since = GetTickCount();
        } else if (GetTickCount() - since > status.dwWaitHint) {
            break;
        }
    }
    return status.dwCurrentState == SERVICE_RUNNING ? 0 : 1;
}

void UndoitNT(const Reporter& report) {
    char errorText[SYSTEM_ERROR_TEXT_SIZE];
    ServiceHandle manager(
        OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        report.Error("Couldn't open SCManager - %s", SystemErrorText(errorText));
    } else {
        StopEngineService(report, manager.get());
        ServiceHandle driver(OpenServiceA(manager.get(), DRIVER_SERVICE_NAME, SERVICE_ALL_ACCESS));
        if (!driver) {
            report.Error("UndoitNT: Unable to open driver %s - %s", DRIVER_SERVICE_NAME,
                         SystemErrorText(errorText));
        } else {
            SERVICE_STATUS status{};
            // The stop result is not checked. A service that is already stopped is not
            // stop-pending, so the wait returns at once.
            ControlService(driver.get(), SERVICE_CONTROL_STOP, &status);
            WaitServiceStopped(report, driver.get());
            driver.Close();
            DeleteServiceByName(manager.get(), DRIVER_SERVICE_NAME);
        }
        manager.Close();
    }
    // The registry clean-up runs even when the service manager could not be opened.
    RemoveAllDeviceManagerKeysNT(report);
}

int RemoveAllDeviceManagerKeysNT(const Reporter& report) {
    {
        RegKey settings;
        if (settings.Open(HKEY_LOCAL_MACHINE, SETTINGS_KEY, KEY_ALL_ACCESS) == ERROR_SUCCESS) {
            // Deleting a value moves the later values down to the same index, so the index rises
            // only past a value that could not be deleted. The size is reset each time because
            // RegEnumValueA overwrites it.
            for (DWORD index = 0;;) {
                char name[ANY_NAME_SIZE];
                DWORD size = sizeof name;
                if (RegEnumValueA(settings.get(), index, name, &size, nullptr, nullptr, nullptr,
                                  nullptr) != ERROR_SUCCESS)
                    break;
                if (RegDeleteValueA(settings.get(), name) != ERROR_SUCCESS) ++index;
            }
        }
    }
    // previous receives the privilege's earlier state, which is put back at the end.
    BOOL previous = 0;
    const LONG privilege = SetCurrentPrivilege(report, SE_TAKE_OWNERSHIP_NAME, 1, &previous);
    if (privilege != ERROR_SUCCESS) {
        report.Info("RemoveAllDeviceManagerKeysNT: Error Setting Privileges. error = %d",
                    static_cast<int>(privilege));
        return -1;
    }
    LSTATUS result = ERROR_SUCCESS;
    {
        RegKey services;
        result = services.Open(HKEY_LOCAL_MACHINE, SERVICES_KEY, KEY_ALL_ACCESS);
        if (result == ERROR_SUCCESS) DelKeyAndSubKeys(report, services.get(), DRIVER_KEY_NAME);
    }
    {
        RegKey root;
        result = root.Open(HKEY_LOCAL_MACHINE, ENUM_ROOT_UPPER, KEY_ALL_ACCESS);
        // The legacy entry is deleted only when AddWorldSecurity on the Root key returns exactly
        // 1.
        if (result == ERROR_SUCCESS && AddWorldSecurity(report, root.get()) == 1)
            DelKeyAndSubKeys(report, root.get(), LEGACY_KEY_NAME);
    }
    {
        RegKey ports;
        result = ports.Open(HKEY_LOCAL_MACHINE, INSTANCE_PARENT_KEY, KEY_ALL_ACCESS);
        // Class keys are visited only when the instance parent key opened and its security was
        // set. That key is closed before RemoveClassKeys runs.
        if (result == ERROR_SUCCESS && AddWorldSecurity(report, ports.get())) {
            RemoveInstances(report, ports.get());
            ports.Close();
            RemoveClassKeys(report);
        }
    }
    SetCurrentPrivilege(report, SE_TAKE_OWNERSHIP_NAME, previous, nullptr);
    // The value returned is the status of opening the instance parent key, the last key opened.
    return result;
}
