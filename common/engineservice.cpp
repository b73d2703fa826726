/*
 * Installs, detects and removes the engine's Windows service through the service control manager,
 * holding each manager and service handle in a ServiceHandle. Each public function first opens the
 * active services database with full access. Installing turns vspsvc.exe into a full path based on
 * the current directory, then creates an auto-start service in its own process that depends on one
 * other service. Removing asks a running service to stop, polls its state for a bounded time, then
 * deletes it. Every failure shows a message box with the system error text and returns -1.
 */
#include "common/engineservice.h"

#include <cstdio>

#include "common/servicehandle.h"
#include "common/systemerror.h"
#include "platform/fileio.h"
#include "platform/kernel.h"
#include "platform/msgbox.h"

namespace {

constexpr char INSTALL_ERROR_CAPTION[] = "Service installation error";
constexpr char REMOVAL_CAPTION[] = "Service Removal";
constexpr DWORD BINARY_PATH_SIZE = 512;
// With STOP_POLLS this caps the wait at ten sleeps of 1000 ms, about ten seconds.
constexpr DWORD STOP_POLL_MS = 1000;
// A service that is still stopping after this many polls is reported as not stopped, so the
// dialog never waits for ever on a service that hangs in its stop.
constexpr int STOP_POLLS = 10;

// Formats into the boxes' buffer and shows the box.
void Box(HWND owner, const char* caption, UINT icon, const char* format, const char* argument) {
    // Leaves 64 characters beyond the longest error text for the format and its argument; snprintf
    // truncates anything longer.
    char text[SYSTEM_ERROR_TEXT_SIZE + 64];
    std::snprintf(text, sizeof text, format, argument);
    MessageBoxA(owner, text, caption, MB_OK | icon);
}

}  // namespace

bool IsEngineServiceInstalled() {
    ServiceHandle manager(
        OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_ALL_ACCESS));
    if (!manager) return false;
    ServiceHandle service(OpenServiceA(manager.get(), ENGINE_SERVICE_NAME, SERVICE_ALL_ACCESS));
    // A service that exists but cannot be opened with full access also counts as not installed.
    return static_cast<bool>(service);
}

int InstallEngineService(HWND owner) {
    char errorText[SYSTEM_ERROR_TEXT_SIZE];
    char path[BINARY_PATH_SIZE];
    // On success the result excludes the terminator; if the buffer is too small, it is the size
    // needed, so length >= sizeof path means the path did not fit.
    const DWORD length = GetFullPathNameA("vspsvc.exe", sizeof path, path, nullptr);
    if (length == 0 || length >= sizeof path) {
        char text[SYSTEM_ERROR_TEXT_SIZE + 64];
        std::snprintf(text, sizeof text, "Unable to install %s - %s", ENGINE_SERVICE_DISPLAY_NAME,
                      SystemErrorText(errorText));
        MessageBoxA(owner, text, INSTALL_ERROR_CAPTION, MB_OK | MB_ICONERROR);
        return -1;
    }
    ServiceHandle manager(
        OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        Box(owner, INSTALL_ERROR_CAPTION, MB_ICONERROR, "OpenSCManager failed - %s",
            SystemErrorText(errorText));
        return -1;
    }
    // A double-NUL-terminated list: the explicit \0 plus the literal's own terminator end the
    // single entry.
    static constexpr char dependencies[] = "hvxredsc\0";
    ServiceHandle service(CreateServiceA(
        manager.get(), ENGINE_SERVICE_NAME, ENGINE_SERVICE_DISPLAY_NAME, SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, path, nullptr, nullptr,
        dependencies, nullptr, nullptr));
    if (!service) {
        Box(owner, INSTALL_ERROR_CAPTION, MB_ICONERROR, "CreateService failed - %s",
            SystemErrorText(errorText));
        return -1;
    }
    Box(owner, "Service Installation", 0, "%s installed", ENGINE_SERVICE_DISPLAY_NAME);
    return 0;
}

int RemoveEngineService(HWND owner) {
    char errorText[SYSTEM_ERROR_TEXT_SIZE];
    ServiceHandle manager(
        OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        Box(owner, REMOVAL_CAPTION, MB_ICONERROR, "OpenSCManager failed - %s",
            SystemErrorText(errorText));
        return -1;
    }
    ServiceHandle service(OpenServiceA(manager.get(), ENGINE_SERVICE_NAME, SERVICE_ALL_ACCESS));
    if (!service) {
        Box(owner, REMOVAL_CAPTION, MB_ICONERROR, "OpenService failed - %s",
            SystemErrorText(errorText));
        return -1;
    }
    SERVICE_STATUS status{};
    // Waiting happens only when the stop request is accepted; otherwise the code goes straight to
    // deletion.
    if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
        int polls = 0;
        do {
            Sleep(STOP_POLL_MS);
            // A failed query ends the wait, and the last state read decides the message.
            if (!QueryServiceStatus(service.get(), &status)) break;
        } while (status.dwCurrentState == SERVICE_STOP_PENDING && ++polls < STOP_POLLS);
        // Any state other than stopped, including still stop-pending after ten polls, is reported
        // as a failure to stop, but deletion still goes ahead.
        Box(owner, REMOVAL_CAPTION, 0,
            status.dwCurrentState == SERVICE_STOPPED ? "%s stopped." : "%s failed to stop.",
            ENGINE_SERVICE_DISPLAY_NAME);
    }
    if (!DeleteService(service.get())) {
        Box(owner, REMOVAL_CAPTION, MB_ICONERROR, "DeleteService failed - %s",
            SystemErrorText(errorText));
        return -1;
    }
    Box(owner, REMOVAL_CAPTION, 0, "%s removed.", ENGINE_SERVICE_DISPLAY_NAME);
    return 0;
}
