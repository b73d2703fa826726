// The service control manager: records under the Services key with Windows' value names and
// error codes, run states that tests script through the state file, and deletion that waits for
// the service to stop and its handles to close.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "support/test_env.h"

namespace {

// Key under HKEY_LOCAL_MACHINE that holds one subkey per service record.
constexpr char kServices[] = "System\\CurrentControlSet\\Services";

// A service handle closed on scope exit.
class Handle {
  public:
    explicit Handle(SC_HANDLE h = nullptr) : h_(h) {}
    ~Handle() { reset(); }
    // Copying is deleted so that each handle is closed exactly once, by its one owner.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    SC_HANDLE get() const { return h_; }
    // Closes the handle it holds, if any, before taking the new one; reset() with no argument only
    // closes.
    void reset(SC_HANDLE h = nullptr) {
        if (h_) CloseServiceHandle(h_);
        h_ = h;
    }

  private:
    SC_HANDLE h_;
};

std::string keyPath(const std::string& service) {
    return std::string(kServices) + "\\" + service;
}

// Any failure to open the key for reading counts as absent.
bool keyExists(const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// A type of 0 with empty data stands for a value or key that could not be read.
struct Value {
    DWORD type = 0;
    std::string data;
};

// Returns the raw stored bytes, terminators included: a REG_SZ "new.sys" comes back as 8 bytes
// ending in NUL. Reads go through a 512-byte buffer.
Value readValue(const std::string& path, const char* name) {
    HKEY key = nullptr;
    Value v;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return v;
    char buffer[512];
    DWORD size = sizeof buffer;
    if (RegQueryValueExA(key, name, nullptr, &v.type, reinterpret_cast<BYTE*>(buffer), &size) ==
        ERROR_SUCCESS)
        v.data.assign(buffer, size);
    RegCloseKey(key);
    return v;
}

// The four in-memory bytes of a DWORD, for comparison with readValue's data for a REG_DWORD value.
std::string dword(DWORD value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// Creates the key if needed. An ASSERT_ failure in this helper only returns from the helper, so
// the calling test goes on afterwards.
void writeDword(const std::string& path, const char* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// The manager is opened with full access before each test. It is declared after env, so it is
// closed before env is torn down.
class Services : public ::testing::Test {
  protected:
    void SetUp() override {
        manager.reset(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        ASSERT_NE(manager.get(), nullptr);
    }

    // A kernel driver as the installer creates it, or a Win32 service.
    SC_HANDLE createDriver(const char* name, const char* display = nullptr) {
        return CreateServiceA(manager.get(), name, display ? display : name, SERVICE_ALL_ACCESS,
                              SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL,
                              "%SystemRoot%\\System32\\drivers\\x.sys", nullptr, nullptr, nullptr,
                              nullptr, nullptr);
    }
    // The dependency list is double-NUL terminated: the literal's own terminator adds the second
    // NUL after "hvxredsc\0".
    SC_HANDLE createWin32(const char* name, DWORD start = SERVICE_DEMAND_START) {
        return CreateServiceA(manager.get(), name, name, SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL,
                              "/opt/x/svc.exe", nullptr, nullptr, "hvxredsc\0", nullptr, nullptr);
    }

    vsptest::TempEnv env;
    Handle manager;
};

// The record a new service leaves: Windows' value names and types, and the values the key held
// before (a driver's port list written ahead of the installation) untouched.
TEST_F(Services, CreateWritesTheRecordBesideExistingValues) {
    writeDword(keyPath("Hvxredsc"), "NumPorts", 1);
    writeDword(keyPath("Hvxredsc"), "Port0", 8);
    Handle driver(createDriver("Hvxredsc", "Halvane Display"));
    ASSERT_NE(driver.get(), nullptr) << GetLastError();

    const std::string path = keyPath("Hvxredsc");
    EXPECT_EQ(readValue(path, "NumPorts").data, dword(1));
    EXPECT_EQ(readValue(path, "Port0").data, dword(8));
    EXPECT_EQ(readValue(path, "Type").data, dword(SERVICE_KERNEL_DRIVER));
    EXPECT_EQ(readValue(path, "Start").data, dword(SERVICE_SYSTEM_START));
    EXPECT_EQ(readValue(path, "ErrorControl").data, dword(SERVICE_ERROR_NORMAL));
    const Value image = readValue(path, "ImagePath");
    EXPECT_EQ(image.type, REG_EXPAND_SZ);
    // The path is stored as REG_EXPAND_SZ with %SystemRoot% left unexpanded, followed by its
    // terminator.
    EXPECT_EQ(image.data, std::string("%SystemRoot%\\System32\\drivers\\x.sys") + '\0');
    EXPECT_EQ(readValue(path, "DisplayName").data, std::string("Halvane Display") + '\0');

    Handle engine(createWin32("VspSecSvc"));
    ASSERT_NE(engine.get(), nullptr) << GetLastError();
    const Value depends = readValue(keyPath("VspSecSvc"), "DependOnService");
    EXPECT_EQ(depends.type, REG_MULTI_SZ);
    // Ten bytes: eight characters, the name's NUL and the list's closing NUL.
    EXPECT_EQ(depends.data, std::string("hvxredsc\0\0", 10));
    // No account was passed, so the record names LocalSystem.
    EXPECT_EQ(readValue(keyPath("VspSecSvc"), "ObjectName").data,
              std::string("LocalSystem") + '\0');

    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(driver.get(), &status));
    EXPECT_EQ(status.dwServiceType, SERVICE_KERNEL_DRIVER);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED) << "a new service waits to be started";
}

TEST_F(Services, CreateAndOpenRefuseWhatWindowsRefuses) {
    Handle existing(createDriver("Hvxredsc", "Taken Name"));
    ASSERT_NE(existing.get(), nullptr);
    // type, start and errorControl use Windows' numbers: type 1 is SERVICE_KERNEL_DRIVER and 0x10
    // is SERVICE_WIN32_OWN_PROCESS, start 1 is SERVICE_SYSTEM_START and 2 is SERVICE_AUTO_START,
    // and errorControl 1 is SERVICE_ERROR_NORMAL. Names are compared ignoring case, and service
    // and display names share one namespace, so "taken name" and "hvxredsc" both clash with the
    // existing driver.
    struct Case {
        const char* what;
        const char* name;
        const char* display;
        DWORD type;
        DWORD start;
        DWORD errorControl;
        const char* path;
        const char* dependencies;
        const char* account;
        LONG error;
    } const cases[] = {
        {"exists, in another case", "HVXREDSC", "x", 1, 1, 1, "p", nullptr, nullptr,
         ERROR_SERVICE_EXISTS},
        {"display name taken", "Other", "taken name", 1, 1, 1, "p", nullptr, nullptr,
         ERROR_DUPLICATE_SERVICE_NAME},
        {"display name is a service name", "Other", "hvxredsc", 1, 1, 1, "p", nullptr, nullptr,
         ERROR_DUPLICATE_SERVICE_NAME},
        {"name is a display name", "Taken Name", "x", 1, 1, 1, "p", nullptr, nullptr,
         ERROR_DUPLICATE_SERVICE_NAME},
        {"path separator in the name", "a\\b", "x", 1, 1, 1, "p", nullptr, nullptr,
         ERROR_INVALID_NAME},
        {"empty name", "", "x", 1, 1, 1, "p", nullptr, nullptr, ERROR_INVALID_NAME},
        {"unknown type", "Other", "x", 0x40, 3, 1, "p", nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {"system start for a Win32 service", "Other", "x", 0x10, 1, 1, "p", nullptr, nullptr,
         ERROR_INVALID_PARAMETER},
        {"error control 4", "Other", "x", 1, 1, 4, "p", nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {"no binary path", "Other", "x", 1, 1, 1, "", nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {"depends on itself", "Other", "x", 0x10, 2, 1, "p", "a\0OTHER\0", nullptr,
         ERROR_CIRCULAR_DEPENDENCY},
        {"an account that does not exist", "Other", "x", 0x10, 2, 1, "p", nullptr, "bob",
         ERROR_INVALID_SERVICE_ACCOUNT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared so that a code left by an earlier call cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(CreateServiceA(manager.get(), c.name, c.display, SERVICE_ALL_ACCESS, c.type,
                                 c.start, c.errorControl, c.path, nullptr, nullptr, c.dependencies,
                                 c.account, nullptr),
                  nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
    }
    // None of the refused calls left a record behind.
    EXPECT_FALSE(keyExists(keyPath("Other")));

    // A key without a "Type" value is no service.
    writeDword(keyPath("Portlist"), "NumPorts", 1);
    EXPECT_EQ(OpenServiceA(manager.get(), "Portlist", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(OpenServiceA(manager.get(), "Missing", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));

    // The lower-case name opens the driver, but without SERVICE_STOP or DELETE rights, stopping
    // and deleting are refused.
    Handle queryOnly(OpenServiceA(manager.get(), "hvxredsc", SERVICE_QUERY_STATUS));
    ASSERT_NE(queryOnly.get(), nullptr);
    SERVICE_STATUS status{};
    EXPECT_FALSE(ControlService(queryOnly.get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(DeleteService(queryOnly.get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // Only the local machine and the default database, each given as a null name, are served.
    EXPECT_EQ(OpenSCManagerA("otherhost", nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(OpenSCManagerA(nullptr, "Elsewhere", SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DATABASE_DOES_NOT_EXIST));
}

// The installer's reinstall path: change a service's configuration in place.
TEST_F(Services, ChangeConfigRewritesOnlyWhatItNames) {
    Handle driver(createDriver("Hvxredsc", "Old Display"));
    Handle other(createDriver("Other", "Other Display"));
    ASSERT_NE(driver.get(), nullptr);
    writeDword(keyPath("Hvxredsc"), "Port0", 8);

    // SERVICE_NO_CHANGE keeps Type and ErrorControl. The new start type, path and display name
    // replace the old ones, and Port0, which the manager did not write, stays.
    ASSERT_TRUE(ChangeServiceConfigA(driver.get(), SERVICE_NO_CHANGE, SERVICE_DEMAND_START,
                                     SERVICE_NO_CHANGE, "new.sys", nullptr, nullptr, nullptr,
                                     nullptr, nullptr, "New Display"));
    const std::string path = keyPath("Hvxredsc");
    EXPECT_EQ(readValue(path, "Type").data, dword(SERVICE_KERNEL_DRIVER));
    EXPECT_EQ(readValue(path, "Start").data, dword(SERVICE_DEMAND_START));
    EXPECT_EQ(readValue(path, "ImagePath").data, std::string("new.sys") + '\0');
    EXPECT_EQ(readValue(path, "DisplayName").data, std::string("New Display") + '\0');
    EXPECT_EQ(readValue(path, "Port0").data, dword(8));

    // "other display" matches the other service's display name when case is ignored.
    EXPECT_FALSE(ChangeServiceConfigA(driver.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                      SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, "other display"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DUPLICATE_SERVICE_NAME));
    // A Win32 service may not use system start. The whole request is checked before anything is
    // written, so Type stays as it was.
    EXPECT_FALSE(ChangeServiceConfigA(driver.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_SYSTEM_START,
                                      SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(readValue(path, "Type").data, dword(SERVICE_KERNEL_DRIVER)) << "nothing written";
}

// What controls and status queries do in each run state, as the state file scripts them.
TEST_F(Services, ControlsFollowTheScriptedRunState) {
    Handle driver(createDriver("Hvxredsc"));
    ASSERT_NE(driver.get(), nullptr);
    // Each line scripts the run state before the control, and onstop sets how a stop is answered.
    // With advance, each later status query moves the checkpoint on: 2 queries at advance=1 give
    // 2. With stopafter=3, the third query gives SERVICE_STOPPED with checkpoint 0. Without
    // advance, 20 or 50 queries leave the state and checkpoint unchanged.
    struct Case {
        const char* line;
        DWORD control;
        LONG error;  // of ControlService
        DWORD stateAfterControl;
        int queries;  // status queries after the control
        DWORD finalState;
        DWORD finalCheckpoint;
    } const cases[] = {
        {"state=running", SERVICE_CONTROL_STOP, 0, SERVICE_STOPPED, 1, SERVICE_STOPPED, 0},
        {"state=stopped", SERVICE_CONTROL_STOP, ERROR_SERVICE_NOT_ACTIVE, SERVICE_STOPPED, 1,
         SERVICE_STOPPED, 0},
        {"state=stop-pending checkpoint=4 waithint=500", SERVICE_CONTROL_STOP,
         ERROR_SERVICE_CANNOT_ACCEPT_CTRL, SERVICE_STOP_PENDING, 50, SERVICE_STOP_PENDING, 4},
        {"state=running onstop=refuse", SERVICE_CONTROL_STOP, ERROR_INVALID_SERVICE_CONTROL,
         SERVICE_RUNNING, 1, SERVICE_RUNNING, 0},
        {"state=running onstop=pending waithint=100", SERVICE_CONTROL_STOP, 0, SERVICE_STOP_PENDING,
         20, SERVICE_STOP_PENDING, 0},
        {"state=running onstop=pending advance=1", SERVICE_CONTROL_STOP, 0, SERVICE_STOP_PENDING, 2,
         SERVICE_STOP_PENDING, 2},
        {"state=running onstop=pending advance=1 stopafter=3", SERVICE_CONTROL_STOP, 0,
         SERVICE_STOP_PENDING, 3, SERVICE_STOPPED, 0},
        {"state=running", SERVICE_CONTROL_PAUSE, ERROR_INVALID_SERVICE_CONTROL, SERVICE_RUNNING, 1,
         SERVICE_RUNNING, 0},
        {"state=running", SERVICE_CONTROL_INTERROGATE, 0, SERVICE_RUNNING, 1, SERVICE_RUNNING, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(PlatformSetServiceRunState("hvxredsc", c.line));
        SERVICE_STATUS status{};
        SetLastError(0);
        // ControlService returns true exactly when no error is expected. status is filled either
        // way, so the state right after the control is checked for failures too.
        EXPECT_EQ(ControlService(driver.get(), c.control, &status), c.error == 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
        EXPECT_EQ(status.dwCurrentState, c.stateAfterControl);
        for (int i = 0; i < c.queries; ++i) ASSERT_TRUE(QueryServiceStatus(driver.get(), &status));
        EXPECT_EQ(status.dwCurrentState, c.finalState);
        EXPECT_EQ(status.dwCheckPoint, c.finalCheckpoint);
    }
    // An unknown state value, or an unknown key, makes the whole line rejected.
    EXPECT_FALSE(PlatformSetServiceRunState("hvxredsc", "state=sleeping"));
    EXPECT_FALSE(PlatformSetServiceRunState("hvxredsc", "colour=blue"));
}

// Run states live until the machine restarts: a service with no state yet is in the state its
// start type gives it after a restart, and every process sees the same state.
TEST_F(Services, RunStatesAreSharedAndStartFromTheBootState) {
    // The record is written by hand, without CreateServiceA, so this service has no run state yet;
    // SERVICE_AUTO_START makes it running and accepting stop.
    writeDword(keyPath("AutoSvc"), "Start", SERVICE_AUTO_START);
    writeDword(keyPath("AutoSvc"), "Type", SERVICE_WIN32_OWN_PROCESS);
    Handle autoSvc(OpenServiceA(manager.get(), "AutoSvc", SERVICE_ALL_ACCESS));
    ASSERT_NE(autoSvc.get(), nullptr);
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(autoSvc.get(), &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_STOP);

    ASSERT_TRUE(PlatformSetServiceRunState("AutoSvc", "state=running onstop=pending"));
    // The child uses its own manager handle and a differently cased name. _exit skips the test
    // framework's exit handlers in the forked copy, and its exit status tells the parent whether
    // the stop succeeded.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE s = m ? OpenServiceA(m, "autosvc", SERVICE_STOP) : nullptr;
        SERVICE_STATUS st{};
        _exit(s && ControlService(s, SERVICE_CONTROL_STOP, &st) ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    ASSERT_TRUE(QueryServiceStatus(autoSvc.get(), &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING) << "the other process's stop is seen";
}

// DeleteService marks the record; it goes once the service is stopped and the handles are
// closed. Until then the name is not free.
TEST_F(Services, DeletionWaitsForStopAndClose) {
    Handle driver(createDriver("Hvxredsc"));
    ASSERT_NE(driver.get(), nullptr);
    ASSERT_TRUE(PlatformSetServiceRunState("Hvxredsc", "state=running onstop=pending"));
    // An Enum subkey makes the record a tree, so the final removal has to take subkeys too.
    writeDword(keyPath("Hvxredsc") + "\\Enum", "Count", 1);

    ASSERT_TRUE(DeleteService(driver.get()));
    // Marking the service writes DeleteFlag = 1 into the record, and the key itself stays.
    EXPECT_EQ(readValue(keyPath("Hvxredsc"), "DeleteFlag").data, dword(1));
    EXPECT_FALSE(DeleteService(driver.get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    EXPECT_FALSE(ChangeServiceConfigA(driver.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                      SERVICE_NO_CHANGE, "x", nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    // Creating a service under the marked name is refused with the same code.
    EXPECT_EQ(createDriver("Hvxredsc"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));

    // Still running when its handle closes: the record stays until it has stopped.
    SERVICE_STATUS status{};
    // Closing the only service handle while the service is still running leaves the record in
    // place.
    driver.reset();
    EXPECT_TRUE(keyExists(keyPath("Hvxredsc")));
    Handle again(OpenServiceA(manager.get(), "Hvxredsc", SERVICE_ALL_ACCESS));
    ASSERT_NE(again.get(), nullptr);
    // Under the script, the stop only makes the service stop-pending; setting state=stopped
    // finishes it.
    ASSERT_TRUE(ControlService(again.get(), SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(PlatformSetServiceRunState("Hvxredsc", "state=stopped"));
    EXPECT_TRUE(keyExists(keyPath("Hvxredsc"))) << "a handle is still open";
    again.reset();
    EXPECT_FALSE(keyExists(keyPath("Hvxredsc"))) << "the whole tree goes";
    EXPECT_EQ(OpenServiceA(manager.get(), "Hvxredsc", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    Handle fresh(createDriver("Hvxredsc"));
    EXPECT_NE(fresh.get(), nullptr) << "the name is free again";

    // A value that was never returned as a handle is rejected.
    EXPECT_FALSE(CloseServiceHandle(reinterpret_cast<SC_HANDLE>(0x1234)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
