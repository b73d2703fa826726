/*
 * Maintains the device-manager entries of a numbered COM port on the NT family. Adding writes a
 * "COMn:" line setting into PORTS_LIST_KEY and opens the instance parent for writing; if that
 * fails, it takes the ownership privilege and widens access lists. Unless an instance with the
 * port's friendly name already exists, it then creates a numbered class key and a numbered
 * instance whose Driver value points to it. Removal deletes the "COMn:" value and every instance
 * carrying the friendly name, along with each one's class key. The friendly name is the only link
 * from an instance to its port.
 */
#include "common/devicemanager.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/regkey.h"
#include "common/regsecurity.h"
#include "common/regvalue.h"
#include "platform/kernel.h"

namespace {

// To open a key "for writing".
constexpr REGSAM FOR_WRITING = KEY_WRITE | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS;
// Stored as the data of the port's "COMn:" value.
constexpr char PORT_LINE_SETTING[] = "9600,n,8,1";
// Subkey names of the instance parent are enumerated into 40 characters and friendly names read
// into 200, as the entries written here fit.
constexpr DWORD INSTANCE_NAME_SIZE = 41;

// True when a subkey of the instance parent carries this friendly name.
bool InstanceExists(HKEY instances, const char* friendlyName) {
    // Instance names longer than 40 characters and instances that will not open are skipped. The
    // search returns false at the end of enumeration or on any other error.
    for (DWORD index = 0;; ++index) {
        char name[INSTANCE_NAME_SIZE];
        const LSTATUS result = RegEnumKeyA(instances, index, name, sizeof name);
        if (result == ERROR_MORE_DATA) continue;
        if (result != ERROR_SUCCESS) return false;
        RegKey instance;
        if (instance.Open(instances, name, KEY_READ) != ERROR_SUCCESS) continue;
        char text[DEVICE_NAME_SIZE];
        if (QueryText(instance.get(), "FriendlyName", text, sizeof text) &&
            std::strcmp(text, friendlyName) == 0)
            return true;
    }
}

// Step 2 of AddDeviceManagerKeys when the instance parent does not open for writing: with the
// take-ownership privilege, widen it (access denied) or create it under Enum\Root, whose own
// access list is put back afterwards. Returns 0 with `instances` open, or the result to return.
LONG ReachInstanceParent(const Reporter& report, LSTATUS openError, RegKey& instances,
                         LSTATUS* lastResult) {
    // The function returns ERROR_SUCCESS even when the parent was not reached. The caller checks
    // whether `instances` is open and finds the last step's result in lastResult.
    BOOL previous = 0;
    // `previous` receives the privilege's earlier state, which is put back at the end.
    const LONG privilege = SetCurrentPrivilege(report, SE_TAKE_OWNERSHIP_NAME, 1, &previous);
    if (privilege != ERROR_SUCCESS) {
        report.Info("2) AddDeviceManagerKeys: Could not set privilege thread, error %d, key %s",
                    static_cast<int>(openError), INSTANCE_PARENT_KEY);
        return privilege;
    }
    // On access denied the parent exists, so its access list is widened through a write-DAC handle
    // and the parent is opened again for writing.
    if (openError == ERROR_ACCESS_DENIED) {
        RegKey dac;
        *lastResult = dac.Open(HKEY_LOCAL_MACHINE, INSTANCE_PARENT_KEY, READ_CONTROL | WRITE_DAC);
        if (*lastResult != ERROR_SUCCESS) {
            report.Info(
                "3.2) AddDeviceManagerKeys(ACCESS_DENIED): Could not open Port Key, error %d, "
                "key %s",
                static_cast<int>(openError), INSTANCE_PARENT_KEY);
        } else {
            AddWorldSecurity(report, dac.get());
            dac.Close();
            *lastResult = instances.Open(HKEY_LOCAL_MACHINE, INSTANCE_PARENT_KEY, FOR_WRITING);
            if (*lastResult != ERROR_SUCCESS)
                report.Info(
                    "3.1) AddDeviceManagerKeys(ACCESS_DENIED): Could not open Port Key, error %d, "
                    "key %s",
                    static_cast<int>(openError), INSTANCE_PARENT_KEY);
        }
    } else {
        // On any other error, Enum\Root is created or opened and its security descriptor is saved.
        // World access is added to it, and Ports is created beneath it and widened in turn.
        std::string saved(SECURITY_DESCRIPTOR_BUFFER_SIZE, '\0');
        int savedOk = 0;
        {
            RegKey root;
            *lastResult = root.Create(HKEY_LOCAL_MACHINE, ENUM_ROOT_KEY, READ_CONTROL | WRITE_DAC);
            if (*lastResult == ERROR_SUCCESS) {
                savedOk = SaveSD(report, root.get(), saved.data(), SECURITY_DESCRIPTOR_BUFFER_SIZE);
                AddWorldSecurity(report, root.get());
                // The same RegKey is reopened with write rights once the wider access list is in
                // place.
                root.Close();
                *lastResult = root.Open(HKEY_LOCAL_MACHINE, ENUM_ROOT_KEY, FOR_WRITING);
            }
            if (*lastResult == ERROR_SUCCESS) {
                RegKey created;
                *lastResult = created.Create(root.get(), "Ports", FOR_WRITING);
                // The creating handle is closed. The key is reopened with write-DAC rights to
                // widen its list, then opened a third time for writing into `instances`.
                created.Close();
                RegKey dac;
                if (*lastResult == ERROR_SUCCESS)
                    *lastResult = dac.Open(root.get(), "Ports", READ_CONTROL | WRITE_DAC);
                if (*lastResult == ERROR_SUCCESS) {
                    AddWorldSecurity(report, dac.get());
                    dac.Close();
                    *lastResult = instances.Open(root.get(), "Ports", FOR_WRITING);
                }
            }
        }
        // Enum\Root's saved descriptor is restored only if saving succeeded; Ports keeps its
        // widened list.
        if (savedOk) {
            RegKey root;
            if (root.Open(HKEY_LOCAL_MACHINE, ENUM_ROOT_KEY, READ_CONTROL | WRITE_DAC) ==
                ERROR_SUCCESS)
                RestoreSD(report, root.get(), saved.data());
        }
    }
    // Put back on both branches, whether or not the parent was reached.
    SetCurrentPrivilege(report, SE_TAKE_OWNERSHIP_NAME, previous, nullptr);
    return ERROR_SUCCESS;
}

// Step 5: the class key with its values. Returns 0 and the key's name, or the failure.
LONG CreateClassKey(char (&classKey)[KEY_NUMBER_NAME_SIZE]) {
    // The class parent is created if absent, and FindFreeKeyNumber writes the new key's name into
    // classKey; a nonzero result from it becomes -2. Values are written in table order, and the
    // first failure is returned with the values written so far left in place.
    RegKey parent;
    LSTATUS result = parent.Create(HKEY_LOCAL_MACHINE, CLASS_PARENT_KEY, FOR_WRITING);
    if (result != ERROR_SUCCESS) return result;
    if (FindFreeKeyNumber(parent.get(), classKey) != 0) return -2;
    RegKey key;
    result = key.Create(parent.get(), classKey, KEY_READ | KEY_SET_VALUE);
    if (result != ERROR_SUCCESS) return result;
    const struct {
        const char* name;
        const char* text;
    } values[] = {
        {"DriverDate", "8-30-04"},
        {"DriverDesc", DeviceDescription},
        {"DriverVersion", "3.0"},
        {"EnumPropPages32", "MsPorts.dll,SerialPortPropPageProvider"},
        {"MatchingDeviceId", DEVICE_HARDWARE_ID},
        {"ProviderName", "Halvane"},
    };
    for (const auto& value : values) {
        result = SetText(key.get(), value.name, value.text, false);
        if (result != ERROR_SUCCESS) return result;
    }
    return ERROR_SUCCESS;
}

}  // namespace

void FriendlyName(int port, char (&name)[DEVICE_NAME_SIZE]) {
    // For port 5 this gives the device description followed by " (COM5)". Adding and removing both
    // call this, so they always produce the same text.
    std::snprintf(name, sizeof name, "%s (COM%d)", DeviceDescription, port);
}

bool OwnClassKeyName(const char* driver, char (&name)[5]) {
    const std::size_t guidLength = std::strlen(PORTS_CLASS_GUID);
    // Accepts exactly the GUID, a backslash and four digits, the shape AddDeviceManagerKeys
    // writes. Each driver letter is upper-cased before it is compared with PORTS_CLASS_GUID. On
    // success `name` receives the four digits, for example "0007".
    if (std::strlen(driver) != guidLength + 5) return false;
    for (std::size_t i = 0; i < guidLength; ++i)
        if (std::toupper(static_cast<unsigned char>(driver[i])) != PORTS_CLASS_GUID[i])
            return false;
    if (driver[guidLength] != '\\') return false;
    for (int i = 0; i < 4; ++i) {
        const char c = driver[guidLength + 1 + i];
        if (c < '0' || c > '9') return false;
        name[i] = c;
    }
    name[4] = '\0';
    return true;
}

void DelPortsValue(int port, LPCSTR comName) {
    char valueName[DEVICE_NAME_SIZE];
    // "COM7" gives the value name "COM7:"; without comName the port number is used instead. A
    // missing key or value is ignored.
    if (comName)
        std::snprintf(valueName, sizeof valueName, "%s:", comName);
    else
        std::snprintf(valueName, sizeof valueName, "COM%d:", port);
    RegKey ports;
    if (ports.Open(HKEY_LOCAL_MACHINE, PORTS_LIST_KEY, KEY_SET_VALUE) == ERROR_SUCCESS)
        RegDeleteValueA(ports.get(), valueName);
}

int AddDeviceManagerKeys(const Reporter& report, int port) {
    {
        // Step 1 writes the line setting under "COMn:". A failure here does not stop the steps
        // that follow.
        RegKey ports;
        if (ports.Create(HKEY_LOCAL_MACHINE, PORTS_LIST_KEY, FOR_WRITING) == ERROR_SUCCESS) {
            char valueName[DEVICE_NAME_SIZE];
            std::snprintf(valueName, sizeof valueName, "COM%d:", port);
            SetText(ports.get(), valueName, PORT_LINE_SETTING, false);
        }
    }

    RegKey instances;
    LSTATUS lastResult = instances.Open(HKEY_LOCAL_MACHINE, INSTANCE_PARENT_KEY, FOR_WRITING);
    if (lastResult != ERROR_SUCCESS) {
        const LONG privilege = ReachInstanceParent(report, lastResult, instances, &lastResult);
        if (privilege != ERROR_SUCCESS) return privilege;
    }
    // Whatever ReachInstanceParent managed, the function goes on only with an open parent.
    if (!instances) {
        report.Info("4.1) AddDeviceManagerKeys: First Part Failed, rv = %d",
                    static_cast<int>(lastResult));
        return -1;
    }

    char friendlyName[DEVICE_NAME_SIZE];
    FriendlyName(port, friendlyName);
    // The port's entries are already there (left by an earlier installation): they stay as
    // they are, so a reinstall never adds a second instance for the same port.
    if (InstanceExists(instances.get(), friendlyName)) return 0;

    char classKey[KEY_NUMBER_NAME_SIZE];
    // The class key is made before the instance so that its name can go into the instance's Driver
    // value.
    LSTATUS result = CreateClassKey(classKey);
    if (result != ERROR_SUCCESS) return result;
    // Reopened with create-subkey rights, which replaces the earlier write handle.
    result = instances.Open(HKEY_LOCAL_MACHINE, INSTANCE_PARENT_KEY, KEY_READ | KEY_CREATE_SUB_KEY);
    if (result != ERROR_SUCCESS) return result;

    char instanceName[KEY_NUMBER_NAME_SIZE];
    if (FindFreeKeyNumber(instances.get(), instanceName) != 0) return -2;
    RegKey instance;
    // The key is created with write-DAC rights only, so its access list can be widened first. It
    // is then reopened with set-value rights for the writes.
    result = instance.Create(instances.get(), instanceName, READ_CONTROL | WRITE_DAC);
    if (result != ERROR_SUCCESS) return result;
    AddWorldSecurity(report, instance.get());
    result = instance.Open(instances.get(), instanceName, KEY_SET_VALUE);
    if (result != ERROR_SUCCESS) return result;

    char driver[DEVICE_NAME_SIZE];
    // Driver becomes "<GUID>\<class key name>", the shape OwnClassKeyName accepts on removal.
    std::snprintf(driver, sizeof driver, "%s\\%s", PORTS_CLASS_GUID, classKey);
    const HKEY key = instance.get();
    // Every write counts: an instance without its friendly name could never be found again to
    // be removed, so the first failure is the result.
    const LSTATUS results[] = {
        SetDword(key, "Capabilities", 0),
        SetText(key, "Class", "Ports", false),
        SetText(key, "ClassGUID", PORTS_CLASS_GUID, false),
        SetDword(key, "ConfigFlags", 0),
        SetText(key, "DeviceDesc", DeviceDescription, false),
        SetText(key, "Driver", driver, false),
        SetText(key, "FriendlyName", friendlyName, false),
        SetText(key, "HardwareID", DEVICE_HARDWARE_ID, false),
        SetText(key, "Mfg", "Halvane", false),
        SetText(key, "Service", "hvxredsc", false),
    };
    // Every write has already run, in list order; the first failure among them is the result.
    for (const LSTATUS r : results)
        if (r != ERROR_SUCCESS) return r;
    return 0;
}

int RemoveDeviceManagerKeys(const Reporter& report, int port) {
    // The "COMn:" value is deleted first, even if the privilege below cannot be taken.
    DelPortsValue(port);
    BOOL previous = 0;
    // If the privilege cannot be taken, -1 is returned and nothing else is removed.
    if (SetCurrentPrivilege(report, SE_TAKE_OWNERSHIP_NAME, 1, &previous) != ERROR_SUCCESS)
        return -1;

    LSTATUS result = ERROR_SUCCESS;
    RegKey instances;
    if (instances.Open(HKEY_LOCAL_MACHINE, INSTANCE_PARENT_KEY, FOR_WRITING) != ERROR_SUCCESS) {
        RegKey dac;
        if (dac.Open(HKEY_LOCAL_MACHINE, INSTANCE_PARENT_KEY, READ_CONTROL | WRITE_DAC) ==
            ERROR_SUCCESS) {
            AddWorldSecurity(report, dac.get());
            dac.Close();
        }
        // This second attempt follows the widening. Its error becomes the result unless the parent
        // does not exist.
        const LSTATUS reopened =
            instances.Open(HKEY_LOCAL_MACHINE, INSTANCE_PARENT_KEY, FOR_WRITING);
        // No instance parent: the port has no entries left to remove.
        if (reopened != ERROR_FILE_NOT_FOUND) result = reopened;
    }

    char friendlyName[DEVICE_NAME_SIZE];
    FriendlyName(port, friendlyName);
    // The index advances only past instances that stay; when one is deleted, the next moves into
    // its index. If `instances` never opened, the loop is skipped.
    for (DWORD index = 0; instances;) {
        char name[INSTANCE_NAME_SIZE];
        const LSTATUS enumerated = RegEnumKeyA(instances.get(), index, name, sizeof name);
        if (enumerated == ERROR_MORE_DATA) {
            ++index;
            continue;
        }
        if (enumerated != ERROR_SUCCESS) break;
        RegKey instance;
        if (instance.Open(instances.get(), name, READ_CONTROL | WRITE_DAC | KEY_QUERY_VALUE) !=
            ERROR_SUCCESS) {
            ++index;
            continue;
        }
        // The access lists of the instance and its subkeys are widened before the instance is
        // reopened to read and write it.
        AddWorldSecurityAndSubKeys(report, instance.get());
        char text[DEVICE_NAME_SIZE];
        // Instances with another friendly name, or none, are kept. Every instance carrying this
        // port's friendly name is removed, not only the first.
        if (instance.Open(instances.get(), name, KEY_WRITE | KEY_QUERY_VALUE) != ERROR_SUCCESS ||
            !QueryText(instance.get(), "FriendlyName", text, sizeof text) ||
            std::strcmp(text, friendlyName) != 0) {
            ++index;
            continue;
        }
        char driver[DEVICE_NAME_SIZE];
        char classKey[5];
        // A class key is deleted only when Driver names one by a four-digit name under the Ports
        // class GUID.
        if (QueryText(instance.get(), "Driver", driver, sizeof driver) &&
            OwnClassKeyName(driver, classKey)) {
            RegKey classParent;
            LSTATUS deleted = classParent.Open(HKEY_LOCAL_MACHINE, CLASS_PARENT_KEY, KEY_WRITE);
            // SHDeleteKeyA removes the class key together with its subkeys; a key already gone is
            // not a failure.
            if (deleted == ERROR_SUCCESS) deleted = SHDeleteKeyA(classParent.get(), classKey);
            if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND &&
                result == ERROR_SUCCESS)
                result = deleted;
        }
        instance.Close();
        if (DelKeyAndSubKeys(report, instances.get(), name)) continue;  // the next moved here
        // If the instance cannot be deleted, the result becomes -1 unless an earlier failure is
        // already kept, and the scan moves past it.
        if (result == ERROR_SUCCESS) result = -1;
        ++index;
    }
    instances.Close();
    // The privilege goes back to its earlier state after the parent handle is closed.
    SetCurrentPrivilege(report, SE_TAKE_OWNERSHIP_NAME, previous, nullptr);
    return result;
}
