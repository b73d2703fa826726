// The service control manager: service records, their configuration and their run states.
//
// What this gives of Windows' behaviour:
// - Only the local machine's active database exists: OpenSCManagerA with another machine fails
//   with ERROR_INVALID_NAME, with another database with ERROR_DATABASE_DOES_NOT_EXIST.
// - A service is the key HKLM\System\CurrentControlSet\Services\<name> holding a "Type" value,
//   with Windows' value names: Type, Start, ErrorControl (REG_DWORD), ImagePath
//   (REG_EXPAND_SZ), DisplayName (REG_SZ), Group (REG_SZ), DependOnService (REG_MULTI_SZ),
//   ObjectName (REG_SZ, Win32 services only). Creating a service in a key that exists without a
//   "Type" value (a driver's port list written before its installation) keeps the values the key
//   already holds; changing the configuration rewrites only the values it names.
// - Errors as on Windows, left as the thread's last error: ERROR_SERVICE_DOES_NOT_EXIST (1060),
//   ERROR_SERVICE_MARKED_FOR_DELETE (1072), ERROR_SERVICE_EXISTS (1073),
//   ERROR_DUPLICATE_SERVICE_NAME (1078, a display name already used as another service's name or
//   display name), ERROR_SERVICE_NOT_ACTIVE (1062, stopping a stopped service),
//   ERROR_SERVICE_CANNOT_ACCEPT_CTRL (1061, a control while a start or stop is pending),
//   ERROR_INVALID_SERVICE_CONTROL (1052), ERROR_CIRCULAR_DEPENDENCY (1059, a service depending on
//   itself), ERROR_INVALID_SERVICE_ACCOUNT (1057, any account but LocalSystem),
//   ERROR_INVALID_PARAMETER (87, a type, start type or error control Windows would refuse),
//   ERROR_INVALID_NAME (123), ERROR_INVALID_HANDLE (6), ERROR_ACCESS_DENIED (5).
// - Who may do what follows the registry: opening a service needs KEY_READ on its key, asking
//   for rights that change it (configuration, start, stop, pause, user controls, DELETE) needs
//   KEY_SET_VALUE (and DELETE) as well; creating one needs the right to create its key.
// - DeleteService marks the record ("DeleteFlag" = 1, as Windows does); the key tree goes once
//   the service is stopped and this process holds no handle to it. A marked record that another
//   process left behind goes when a later open or create finds it stopped. Handles held by other
//   processes are not counted.
//
// Run states. The programs behind the services do not exist here, so the manager plays them.
// Each service's state lives in the file $VSP_RUNTIME_DIR/services/<NAME>.state (the name upper-
// cased), which lasts until the machine restarts and is shared by every process (read and
// written under flock). A service without a file is in the state a restart leaves it in:
// running when its start type is boot, system or automatic, otherwise stopped; CreateServiceA
// writes "stopped". The file is one line of blank-separated fields, any of them optional:
//
//   state=<stopped|start-pending|stop-pending|running|continue-pending|pause-pending|paused|N>
//   checkpoint=<N> waithint=<milliseconds>
//   onstop=<stopped|pending|refuse>   what a stop control does to a running service: stop at once
//                                     (the default), enter stop-pending, or refuse the control
//                                     (ERROR_INVALID_SERVICE_CONTROL)
//   advance=<0|1>                     1: each status query of a pending service raises checkpoint
//   stopafter=<N>                     a stop-pending service stops at its Nth status query
//                                     (0, the default: it never leaves stop-pending)
//
// so a test puts a service into any state with one line, for example
// "state=stop-pending checkpoint=1 waithint=500" for a service that never finishes stopping, or
// "state=running onstop=pending advance=1 stopafter=3" for one that stops after three polls.
// PlatformSetServiceRunState writes that line from code.
#pragma once

#include "platform/wintypes.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

#define SERVICES_ACTIVE_DATABASEA "ServicesActive"

constexpr LONG ERROR_DEPENDENT_SERVICES_RUNNING = 1051;
constexpr LONG ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr LONG ERROR_INVALID_SERVICE_ACCOUNT = 1057;
constexpr LONG ERROR_CIRCULAR_DEPENDENCY = 1059;
constexpr LONG ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr LONG ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr LONG ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr LONG ERROR_DATABASE_DOES_NOT_EXIST = 1065;
constexpr LONG ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr LONG ERROR_SERVICE_EXISTS = 1073;
constexpr LONG ERROR_DUPLICATE_SERVICE_NAME = 1078;

// Manager rights.
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_LOCK = 0x0008;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;

// Service rights.
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;

// Service types.
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100;

// Start types.
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

// Error control.
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

// Run states.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// Controls, and what a service accepts.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;

SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess);
// dependencies: a list of names, each ending with a zero, the list with one more zero (or null).
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName,
                         DWORD desiredAccess, DWORD serviceType, DWORD startType,
                         DWORD errorControl, LPCSTR binaryPathName, LPCSTR loadOrderGroup,
                         LPDWORD tagId, LPCSTR dependencies, LPCSTR serviceStartName,
                         LPCSTR password);
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess);
// SERVICE_NO_CHANGE and null pointers leave a setting as it is.
BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCSTR binaryPathName, LPCSTR loadOrderGroup, LPDWORD tagId,
                          LPCSTR dependencies, LPCSTR serviceStartName, LPCSTR password,
                          LPCSTR displayName);
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);

// Platform addition for tests: replaces the run-state line of a service (format above).
BOOL PlatformSetServiceRunState(LPCSTR serviceName, LPCSTR line);
