#include <cstdio>
#include <cstring>
#include <vector>

#include "common/comportnt.h"
#include "common/devicemanager.h"
#include "common/regkey.h"
#include "common/regvalue.h"
#include "common/servicehandle.h"
#include "install/install.h"
#include "platform/fileio.h"

namespace {

constexpr DWORD DOS_DEVICE_LIST_SIZE = 50000;
constexpr int FIRST_CANDIDATE = 3;
constexpr int LAST_CONSIDERED = 20;
constexpr int FALLBACK_PORT = 5;
// Room for the driver's binary path and its key path.
constexpr std::size_t MAX_PATH_TEXT = 260;

// An earlier installation, or the configuration program, left ports in the driver key.
bool HasPortList(HKEY key) {
    DWORD numPorts = 0;
    DWORD size = sizeof numPorts;
    return RegQueryValueExA(key, "NumPorts", nullptr, nullptr, reinterpret_cast<BYTE*>(&numPorts),
                            &size) == ERROR_SUCCESS &&
           numPorts != 0;
}

// Step 3 of InstallNT: the service is there from an earlier installation; stop it and give it
// this installation's configuration. Returns the service, or null after reporting.
SC_HANDLE ReconfigureDriverService(const Reporter& report, SC_HANDLE manager, const char* path) {
    SC_HANDLE service = OpenServiceA(manager, DRIVER_SERVICE_NAME, SERVICE_ALL_ACCESS);
    if (!service) {
        report.Error("Failed to Open %s service (driver): 0x%x", DRIVER_SERVICE_NAME,
                     static_cast<unsigned>(GetLastError()));
        return nullptr;
    }
    SERVICE_STATUS status{};
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    if (!ChangeServiceConfigA(service, SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START,
                              SERVICE_ERROR_NORMAL, path, nullptr, nullptr, nullptr, nullptr,
                              nullptr, DRIVER_DISPLAY_NAME)) {
        report.Error("Failed to change %s service (driver): 0x%x", DRIVER_SERVICE_NAME,
                     static_cast<unsigned>(GetLastError()));
        CloseServiceHandle(service);
        return nullptr;
    }
    return service;
}

}  // namespace

const char* CreateServiceErrorText(DWORD error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
            return "The handle to the SCM database does not have the SC_MANAGER_CREATE_SERVICE "
                   "access right.";
        case ERROR_INVALID_HANDLE:
            return "The handle to the specified service control manager database is invalid.";
        case ERROR_INVALID_PARAMETER:
            return "A parameter that was specified is invalid.";
        case ERROR_INVALID_NAME:
            return "The specified service name is invalid.";
        case ERROR_INVALID_SERVICE_ACCOUNT:
            return "The user account name specified in the lpServiceStartName parameter does not "
                   "exist.";
        case ERROR_CIRCULAR_DEPENDENCY:
            return "A circular service dependency was specified.";
        case ERROR_DUPLICATE_SERVICE_NAME:
            return "The display name already exists in the service control manager database "
                   "either as a service name or as another display name.";
        default:
            return "Error Unknown.";
    }
}

int NextFreeComNumber(int* number) {
    std::vector<char> names(DOS_DEVICE_LIST_SIZE, '\0');
    if (QueryDosDeviceA(nullptr, names.data(), DOS_DEVICE_LIST_SIZE) == 0) return -1;
    // Each name ends with a zero, the list with one more; the buffer's last zero bounds the walk
    // even if the list were cut.
    names.back() = '\0';
    for (const char* name = names.data(); *name; name += std::strlen(name) + 1) {
        if (std::strncmp(name, "COM", 3) != 0) continue;
        const int value = ComNumber(name);
        if (value >= *number && value <= LAST_CONSIDERED) *number = value + 1;
        if (name + std::strlen(name) + 1 >= names.data() + names.size()) break;
    }
    return 0;
}

int InstallNT(const Reporter& report) {
    ServiceHandle manager(
        OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        report.Error("Couldn't open SCManager");
        return -1;
    }
    char path[MAX_PATH_TEXT];
    std::snprintf(path, sizeof path, "%s\\System32\\drivers\\%s", "%SystemRoot%", "hvxredsc.sys");
    ServiceHandle service(CreateServiceA(manager.get(), DRIVER_SERVICE_NAME, DRIVER_DISPLAY_NAME,
                                         SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                         SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL, path, nullptr,
                                         nullptr, nullptr, nullptr, nullptr));
    if (!service) {
        const DWORD error = GetLastError();
        if (error == ERROR_SERVICE_EXISTS || error == ERROR_SERVICE_MARKED_FOR_DELETE) {
            service = ReconfigureDriverService(report, manager.get(), path);
            if (!service) return -1;
        } else {
            report.Error(
                "CreateService error: 0x%x\n%s\nDriver Name = %s\nDisplay Name = %s\nPath = %s",
                static_cast<unsigned>(error), CreateServiceErrorText(error), DRIVER_SERVICE_NAME,
                DRIVER_DISPLAY_NAME, path);
            return -1;
        }
    }

    char keyPath[MAX_PATH_TEXT];
    std::snprintf(keyPath, sizeof keyPath, "%s\\%s", "System\\CurrentControlSet\\Services",
                  DRIVER_SERVICE_NAME);
    RegKey key;
    const LSTATUS opened = key.Open(HKEY_LOCAL_MACHINE, keyPath, KEY_ALL_ACCESS);
    if (opened != ERROR_SUCCESS) {
        report.Error("3. Couldn't open key %s: %d", keyPath, static_cast<int>(opened));
        return -1;
    }
    // A reinstall or an upgrade keeps the ports configured since: rewriting the list with one
    // port would lose every other, and their entries stay as they are.
    if (HasPortList(key.get())) return 0;

    int number = FIRST_CANDIDATE;
    if (NextFreeComNumber(&number) != 0) number = FALLBACK_PORT;
    if (SetDword(key.get(), "Port0", static_cast<DWORD>(number)) != ERROR_SUCCESS) {
        report.Error("Can't set Port value to %d for key %s", number, keyPath);
        return -1;
    }
    if (SetDword(key.get(), "NumPorts", 1) != ERROR_SUCCESS) {
        report.Error("Can't set NumPorts value to %d for key %s", 1, keyPath);
        return -1;
    }
    // Without its entries the port cannot be removed again later: a failure is the install's.
    const int entries = AddDeviceManagerKeys(report, number);
    if (entries != 0) {
        report.Error("Couldn't create the device-manager entries of COM%d: %d", number, entries);
        return -1;
    }
    return 0;
}
