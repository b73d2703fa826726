// The engine's port tables: the run-time record of the driver side of each port (ComPort) and the
// engine's PortConfig table of settings and connection data (common/settings.h).
//
// Threads and what they own of a ComPort record:
// - the port's command thread (CmdThreadNT): baud/flow/line and their changed flags, sockState,
//   cancelConnect's clearing, and the connection manager's outputs when it connects;
// - KtoNThread: readBuf, txCount, txWindowStart; NtoKThread: writeHdr/writeBuf, inband. Their
//   driver requests' OVERLAPPED blocks live beside this table (pumps.cpp). The driver fills
//   readBuf under its own lock, which GetOverlappedResult takes too, so the thread that
//   collects a completion sees its bytes;
// - the main thread: the events (created in InitEngine before any port thread starts and closed
//   after they ended, so plain handles), and finishNetShut's updates of a shut-down port.
// Every field that one thread writes while another reads it is an atomic; the buffers belong to
// one thread at a time. Settings are read only as a copy (GetPortSettings(portCfg, port)).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/portconfig.h"
#include "common/settings.h"
#include "platform/wintypes.h"

struct CSPort;  // a port's channel on a connection stream (streams)

constexpr std::size_t READ_BUF_SIZE = 1024;   // data read from the driver per request
constexpr std::size_t WRITE_BUF_SIZE = 1043;  // data from the network per driver write request

// ComPort::readingFor when KtoNThread holds no driver read.
constexpr DWORD READ_FOR_NONE = 0xFFFFFFFFu;

// ComPort::sockState.
constexpr BYTE SS_IDLE = 0;          // no connection
constexpr BYTE SS_READY = 1;         // Winsock started and settings reloaded for an open
constexpr BYTE SS_CONNECTED = 2;     // connected
constexpr BYTE SS_RECONNECTING = 3;  // ReconnectPort running

// ComPort::openPhase: where the command thread is in making an open's connection.
constexpr BYTE OPEN_NONE = 0;       // no open is being connected
constexpr BYTE OPEN_MAKING = 1;     // connecting, or announcing the connection made
constexpr BYTE OPEN_SHUT_OWED = 2;  // as OPEN_MAKING, and a shutdown came meanwhile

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

    // 1 while KtoNThread's driver read is pending. A read still pending when the thread ends is
    // completed later, into readBuf: the port's next KtoNThread collects it instead of issuing a
    // second one (two reads into one buffer would let the second completion overwrite the first's
    // bytes).
    std::atomic<BYTE> readPending;
    // The connection (connSerial) that KtoNThread's driver read is for, or READ_FOR_NONE while
    // the thread holds no read (it sends a block, pauses, or has ended). A reconnection waits
    // for the reader to come back for the new connection before it hands the driver the new key
    // (ReleaseReaderForConnection): a read issued for the lost connection that completed with
    // what the application wrote after the key would be dropped as the lost connection's.
    std::atomic<DWORD> readingFor;
    // Generation of the port's pump threads: each pair carries the value it was started with and
    // ends once it changes (StopNetworkThreads), so a thread that outlived its stop never serves
    // the next connection.
    std::atomic<DWORD> pumpGen;
    // Counts the data connections made or accepted; a pump thread that met an error on connection
    // n learns from it whether another thread already replaced that connection.
    std::atomic<DWORD> connSerial;
    // Calls that hold the port's data socket (PortSocketUse); the socket is closed only at 0.
    std::atomic<int> sockUsers;
    // Serialises NetworkShutdown of one port between its pump threads and its command thread, so
    // one of them disconnects and reconnects while the others wait or step aside; an open holds
    // it while it makes and announces its connection. Never taken on the main thread (it must
    // not wait on a thread that may be sending it a notice).
    std::mutex shutLock;
    // 1 from the TM_NETSHUT a port posted until finishNetShut ran for it: a second error of the
    // same connection does not post again.
    std::atomic<BYTE> shutPosted;
    // 1 when KtoNThread met an error on the current connection: the receiving thread, woken by
    // the socket's shutdown, ends the connection with reason 0. Cleared for each new connection.
    std::atomic<BYTE> sendFailed;
    // 1 when the last connection ended while reconnecting and no reconnection followed; the
    // shutdown then still tells the driver and the user that the connection closed.
    std::atomic<BYTE> lostInReconnect;
    // Bytes of the current connection: sent to the server by KtoNThread, and received from it by
    // NtoKThread. Cleared when a connection comes up, so a monitor sees each connection's traffic;
    // read by the status query (TM_PORT_BYTES) on the main thread.
    std::atomic<std::uint64_t> bytesToServer;
    std::atomic<std::uint64_t> bytesFromServer;
    // OPEN_* above. A shutdown of the connection an open is making, or the user's disconnect,
    // that reaches the main thread meanwhile is put off until the connection has been announced
    // to the driver (or the attempt failed): run in between, it would end the connection and tell
    // the driver so, and the announcement after it would then tell the driver of a connection
    // that no longer exists. The put-off shutdown's reason waits in owedShutReason.
    std::atomic<BYTE> openPhase;
    std::atomic<WORD> owedShutReason;

    // Clears every field to zero (the states to SS_IDLE and LISTEN_NONE, handles to null,
    // closing nothing), except shutLock, which is left as it is. A new field is added here too.
    void reset();
};

extern ComPort comPort[MAX_PORTS];
extern PortTable portCfg;
// Number of ports, fixed by the load at start-up; later reloads do not change it.
extern std::atomic<BYTE> numPorts;
// Service slots per port.
constexpr BYTE numServ = NUM_SERVICES;
// "Silent" as last read before a connection attempt: non-zero suppresses every notice box.
extern std::atomic<BYTE> silent;

// Resets every ComPort record (start-up).
void ClearComPortTable();

// Loads the port list and settings at start-up and sets numPorts. Returns the loader's result.
LONG LoadEngineSettings();

// The reload before a connection attempt of `port`: clears the port's PortConfig record, reloads
// the settings of all ports (numPorts stays) and reads "Silent". When the loader fails it shows
// "Can't read service names from registry" (a notice with OK) and the attempt goes on with the
// cleared record. Returns the loader's result.
LONG ReloadForConnect(int port);
