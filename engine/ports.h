// The engine's port tables: the run-time record of the driver side of each port (ComPort) and the
// engine's PortConfig table of settings and connection data (common/settings.h).
//
// Threads and what they own of a ComPort record:
// - the port's command thread (CmdThreadNT): baud/flow/line and their changed flags, sockState,
//   cancelConnect's clearing, and the connection manager's outputs when it connects;
// - KtoNThread: readBuf, txCount, txWindowStart; NtoKThread: writeHdr/writeBuf, inband;
// - the main thread: the events (created in InitEngine before any port thread starts and closed
//   after they ended, so plain handles), and finishNetShut's updates of a shut-down port.
// Every field that one thread writes while another reads it is an atomic; the buffers belong to
// one thread at a time. Settings are read only as a copy (GetPortSettings(portCfg, port)).
#pragma once

#include <atomic>
#include <cstddef>

#include "common/portconfig.h"
#include "common/settings.h"
#include "platform/wintypes.h"

struct CSPort;  // a port's channel on a connection stream (streams)

constexpr std::size_t READ_BUF_SIZE = 1024;   // data read from the driver per request
constexpr std::size_t WRITE_BUF_SIZE = 1043;  // data from the network per driver write request

// ComPort::sockState.
constexpr BYTE SS_IDLE = 0;          // no connection
constexpr BYTE SS_READY = 1;         // Winsock started and settings reloaded for an open
constexpr BYTE SS_CONNECTED = 2;     // connected
constexpr BYTE SS_RECONNECTING = 3;  // ReconnectPort running

// ComPort::listenKind.
constexpr BYTE LISTEN_NONE = 0;  // outgoing connection
constexpr BYTE LISTEN_ONCE = 1;  // "listen"
constexpr BYTE LISTEN_AUTO = 2;  // "listen_auto": listens again after the connection ended

struct ComPort {
    std::atomic<BYTE> online;       // 1 while connected and the pump threads are to run
    BYTE readBuf[READ_BUF_SIZE];    // KtoNThread's driver read request
    BYTE writeHdr;                  // port index: first byte of every driver write request
    BYTE writeBuf[WRITE_BUF_SIZE];  // NtoKThread's data; directly follows writeHdr
    std::atomic<DWORD> baud;        // serial settings last reported by the driver
    std::atomic<DWORD> flow;
    std::atomic<DWORD> line;
    std::atomic<DWORD> baudChanged;  // 1 while the value has not been sent to the server
    std::atomic<DWORD> flowChanged;
    std::atomic<DWORD> lineChanged;
    std::atomic<BYTE> sockState;       // SS_* above
    std::atomic<DWORD> txCount;        // bytes sent in the current rate window
    std::atomic<DWORD> txWindowStart;  // tick count at the window's start
    HANDLE cmdEvent;                   // auto-reset events of the three driver requests
    HANDLE readEvent;
    HANDLE writeEvent;
    std::atomic<HANDLE> cmdThread;      // the port's CmdThreadNT
    std::atomic<HANDLE> ntokThread;     // NtoKThread, while it exists
    std::atomic<HANDLE> ktonThread;     // KtoNThread, while it exists
    HANDLE shutDoneEvent;               // manual-reset; clear while a shutdown is pending
    std::atomic<DWORD> transparent;     // 1: the data socket carries no in-band control
    std::atomic<BYTE> listenKind;       // LISTEN_* above
    BYTE inband[2];                     // a 2-byte in-band command being received
    std::atomic<DWORD> threadsStarted;  // 1 while the pump threads exist
    std::atomic<CSPort*> cs;            // channel on a connection stream; null when none
    std::atomic<BYTE> cancelConnect;    // set when the application closed during a reconnect
};

extern ComPort comPort[MAX_PORTS];
extern PortTable portCfg;
// Number of ports, fixed by the load at start-up; later reloads do not change it.
extern std::atomic<BYTE> numPorts;
// Service slots per port.
constexpr BYTE numServ = NUM_SERVICES;
// "Silent" as last read before a connection attempt: non-zero suppresses every notice box.
extern std::atomic<BYTE> silent;

// Clears every ComPort record to zero (start-up).
void ClearComPortTable();

// Loads the port list and settings at start-up and sets numPorts. Returns the loader's result.
LONG LoadEngineSettings();

// The reload before a connection attempt of `port`: clears the port's PortConfig record, reloads
// the settings of all ports (numPorts stays) and reads "Silent". Returns the loader's result;
// when it is not 0 the caller shows "Can't read service names from registry" and goes on with
// the cleared record.
LONG ReloadForConnect(int port);
