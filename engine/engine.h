// Engine-wide state and the private messages of the engine's main window.
//
// Threads of the engine:
// - the main thread owns the window and runs the message loop: private messages, notices,
//   socket events of the control connections and the completion of network shutdowns;
// - one command thread per port (CmdThreadNT) for the engine's whole life;
// - two pump threads per connected port.
// Workers reach the main thread only through the window: SendMessageA for notices (they wait),
// PostMessageA of TM_NETSHUT for shutdowns (they do not).
#pragma once

#include <atomic>

#include "platform/windows.h"

// Private messages of the main window.
constexpr UINT TM_NOTICE = WM_USER + 151;  // 1175: plain notice; wParam notice word, lParam text
constexpr UINT TM_KILL_NOTICE = WM_USER + 152;  // 1176: close or re-time the current notice
constexpr UINT TM_PREP_DISC = WM_USER + 153;    // 1177: "Preparing to disconnect." on timer 2
constexpr UINT TM_UNUSED_1178 = WM_USER + 154;  // 1178: consumed without action
constexpr UINT TM_SOCK_EVENT = WM_USER + 155;   // 1179: consumed without action
constexpr UINT TM_NOTICE_ERR = WM_USER + 156;   // 1180: notice with an OK button
constexpr UINT TM_PORT_STATUS = WM_USER + 157;  // 1181: wParam port index; replies PortStatus
constexpr UINT TM_FORCE_DISC = WM_USER + 158;   // 1182: wParam port index; forceDisc, replies 0
constexpr UINT TM_NETSHUT = WM_USER + 159;      // 1183: wParam close reason, lParam port index
constexpr UINT TM_NOTICE_CONN = WM_USER + 160;  // 1184: notice with a Cancel button
// 1185: wParam port index, lParam a PB_* direction; replies the bytes of the port's current
// connection that way, or -1 for a port the engine does not have. Added for monitoring beside
// the status query; clients that do not know it are unaffected.
constexpr UINT TM_PORT_BYTES = WM_USER + 161;
constexpr UINT CS_MSG = WM_USER + 300;  // 1324: socket event of a connection stream

// The timer TM_PREP_DISC starts, and its period.
constexpr UINT_PTR kPrepDiscTimer = 2;
constexpr UINT kPrepDiscMs = 8000;

// Status codes answered for TM_PORT_STATUS (low byte; the second byte is the service in use).
constexpr LRESULT PS_UNKNOWN = 0;
constexpr LRESULT PS_NOT_LOADED = 1;
constexpr LRESULT PS_IDLE = 2;
constexpr LRESULT PS_CONNECTED = 3;
constexpr LRESULT PS_RECONNECTING = 4;

// Directions of TM_PORT_BYTES.
constexpr LPARAM PB_TO_SERVER = 0;    // what the application wrote and the engine sent
constexpr LPARAM PB_FROM_SERVER = 1;  // what the engine received from the server

// Class and window name of the main window; other programs find it by both.
inline constexpr char kEngineWindowName[] = "vsprelay";

extern HINSTANCE hInstance;             // the program's instance, recorded at entry
extern HWND hMainWnd;                   // the main window: target of notices and TM_NETSHUT
extern std::atomic<BYTE> shuttingDown;  // set once by teardown; command threads end on it

int InitEngine(HWND window);
LRESULT PortStatus(BYTE port);
LRESULT PortBytes(BYTE port, LPARAM direction);
void teardown();
void CloseAllHandles();
LRESULT CALLBACK EngineWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
