// The command thread of a port keeps one wait-for-commands request pending at the driver for
// the engine's whole life, and hands what the application did to ProcessCmds. This file also
// holds the main thread's side of a network shutdown (finishNetShut, forceDisc) and the report
// of a closed connection.
//
// Threads: CmdThreadNT and ProcessCmds run on the port's command thread, so one port's commands
// are handled one at a time in arrival order. finishNetShut and reportClosed run on the main
// thread. The hand-over between the two is shutDoneEvent: reset by NetworkShutdown when it posts
// TM_NETSHUT, set by finishNetShut; an open waits up to 5000 ms for it. A shutdown that reaches
// the main thread while an open's connection is being made and announced waits for that to end
// (ComPort::openPhase), so the driver always learns of a connection before its end.
//
// While an open's connection attempt runs on the command thread, the port's next
// wait-for-commands request stays pending at the driver, and the attempt's waits look at it
// (WatchCommandsDuringAttempt): what the application does meanwhile is folded into one held
// command, handled once the attempt is over, and a close among it cancels the attempt, so a port
// nobody holds any more is not connected.
#include "engine/cmdthread.h"

#include <cstdio>
#include <mutex>

#include "engine/conn.h"
#include "engine/driver.h"
#include "engine/engine.h"
#include "engine/notify.h"
#include "engine/ports.h"
#include "engine/protocol.h"
#include "engine/pumps.h"
#include "platform/driver.h"

namespace {

// An open waits this long for a shutdown of the port still pending on the main thread.
constexpr DWORD kShutDoneWaitMs = 5000;

// A port's wait-for-commands request. Outside the thread's stack, like every request the driver
// may complete later; only the port's command thread touches it.
struct CommandRequest {
    OVERLAPPED overlapped{};
    DrvCommandOutput output{};
    bool pending = false;  // issued, not yet completed
    bool ready = false;    // completed, output not yet taken
};
CommandRequest commandRequests[MAX_PORTS];

// Commands that came during an open's connection attempt, folded into one: the latest settings,
// the bits of all, and of open and close only the last.
struct HeldCommands {
    DrvCommandOutput output{};
    bool any = false;
};
HeldCommands heldCommands[MAX_PORTS];

// The port whose open's connection attempt this thread runs, or -1.
thread_local int attemptPort = -1;

// Issues the port's request unless one is out. False when the driver refused it.
bool issueCommandWait(BYTE port) {
    CommandRequest& request = commandRequests[port];
    if (request.pending || request.ready) return true;
    BYTE input[DRV_WAIT_REQUEST_SIZE] = {port};
    request.overlapped = OVERLAPPED{};
    request.overlapped.hEvent = comPort[port].cmdEvent;
    DWORD returned = 0;
    if (DeviceIoControl(hDriver, IOCTL_DRV_WAIT_CMDS, input, sizeof input, &request.output,
                        sizeof request.output, &returned, &request.overlapped)) {
        request.ready = true;
        return true;
    }
    if (GetLastError() != static_cast<DWORD>(ERROR_IO_PENDING)) return false;
    request.pending = true;
    return true;
}

// Collects the request's commands, issuing the request first when none is out; waits for them
// when `wait`. False when there are none yet, or the driver refused the request.
bool collectCommands(BYTE port, bool wait, DrvCommandOutput* commands) {
    CommandRequest& request = commandRequests[port];
    if (!issueCommandWait(port)) return false;
    if (request.pending) {
        if (WaitForSingleObject(comPort[port].cmdEvent, wait ? INFINITE : 0) != WAIT_OBJECT_0)
            return false;
        request.pending = false;
        request.ready = true;
    }
    request.ready = false;
    *commands = request.output;
    return true;
}

// The port's next commands: those held during an attempt first, then the driver's.
bool takeCommands(BYTE port, DrvCommandOutput* commands) {
    HeldCommands& held = heldCommands[port];
    if (!held.any) return collectCommands(port, true, commands);
    *commands = held.output;
    held = HeldCommands{};
    return true;
}

void holdCommands(BYTE port, const DrvCommandOutput& commands) {
    HeldCommands& held = heldCommands[port];
    DWORD bits = held.output.bits | commands.bits;
    if ((commands.bits & DRV_CMD_CLOSE) && !(commands.bits & DRV_CMD_OPEN)) {
        // The application is gone: the attempt for it ends, and no earlier open is repeated.
        bits &= ~DRV_CMD_OPEN;
        comPort[port].cancelConnect = 1;
    } else if (commands.bits & DRV_CMD_OPEN) {
        // Another application opened the port after the close: the attempt is its now.
        comPort[port].cancelConnect = 0;
    }
    held.output = commands;
    held.output.bits = bits;
    held.any = true;
}

// Tells the driver the connection is up: 7 when the data socket carries no in-band control,
// 2 when it does; the argument says whether the port has a channel.
void announceConnection(BYTE port) {
    const ComPort& com = comPort[port];
    VxDSubf(port, com.transparent == 1 ? DRV_SUBF_CONNECTED_TRANSPARENT : DRV_SUBF_CONNECTED_INBAND,
            reinterpret_cast<ULONG_PTR>(com.cs.load()));
}

void processOpen(BYTE port) {
    ComPort& com = comPort[port];
    if ((GetPortSettings(portCfg, port).flags & NoDiscon) && com.online) announceConnection(port);
    com.baudChanged = 1;
    com.flowChanged = 1;
    com.lineChanged = 1;
    WaitForSingleObject(com.shutDoneEvent, kShutDoneWaitMs);
    com.openPhase = OPEN_MAKING;

    bool initialised = false;
    bool connected = false;
    if (com.sockState == SS_IDLE) {
        initialised = true;
        if (inicom(port) == 0) com.sockState = SS_READY;
    }
    if (com.sockState == SS_READY) {
        // The pump threads start as soon as the connection exists. One that meets its end at
        // once waits here, so the driver and the server hear of this connection before anything
        // replaces or ends it, and nothing of its set-up follows the reconnection's.
        std::lock_guard shutGuard(com.shutLock);
        com.cancelConnect = 0;
        DWORD transparent = 0;
        attemptPort = port;
        const int result = conn_95(port, &transparent, false);
        attemptPort = -1;
        if (result == 0) {
            connected = true;
            com.sockState = SS_CONNECTED;
            com.transparent = transparent;
            announceConnection(port);
            if (com.cs) SendCaps(port);
            SendSettings(port);
            SendPortKey(port);
        }
        com.cancelConnect = 0;
    }
    // Decided by this attempt's own outcome: once connected, the pump threads may be reconnecting
    // or shutting the port down by now, and the state is theirs.
    if (initialised && !connected) {
        com.sockState = SS_IDLE;
        VxDSubf(port, DRV_SUBF_CONNECT_FAILED, 0);
    }
    // A shutdown put off while the connection was made runs now, on the main thread as always,
    // and the next open waits for it as for any posted shutdown.
    if (com.openPhase.exchange(OPEN_NONE) == OPEN_SHUT_OWED) {
        ResetEvent(com.shutDoneEvent);
        com.shutPosted = 1;
        PostMessageA(hMainWnd, TM_NETSHUT, com.owedShutReason.load(), port);
    }
}

// While the command thread makes an open's connection, a shutdown waits for it to be announced
// (or to fail): true when it was put off.
bool putOffUntilOpenEnds(ComPort& com, WORD reason) {
    // Written before the phase is looked at: the command thread reads it once it sees the owed
    // shutdown.
    com.owedShutReason = reason;
    BYTE phase = OPEN_MAKING;
    return com.openPhase.compare_exchange_strong(phase, OPEN_SHUT_OWED) || phase == OPEN_SHUT_OWED;
}

// The close text of a reason: the service in use and the COM name.
void formatCloseText(char* text, std::size_t size, BYTE port, WORD reason) {
    const PortSettings settings = GetPortSettings(portCfg, port);
    const int service = portCfg[port].curServ;
    const char* addr =
        service >= 0 && service < NUM_SERVICES ? settings.serv[service].addr : "getCurServi Err";
    switch (reason) {
        case CLOSE_NET_ERROR:
            std::snprintf(text, size, "Unrecoverable error: shutting down connection to %s on %s.",
                          addr, settings.name);
            break;
        case CLOSE_LOCAL:
            std::snprintf(text, size, "Closing connection to %s on %s", addr, settings.name);
            break;
        case CLOSE_BY_SERVER:
            std::snprintf(text, size, "%s closed the connection on %s", addr, settings.name);
            break;
        case CLOSE_INCOMPATIBLE:
            std::snprintf(text, size,
                          "Redirector version incompatible with server version: closing "
                          "connection to %s on %s",
                          addr, settings.name);
            break;
        default:
            std::snprintf(text, size, "Unknown close");
            break;
    }
}

}  // namespace

DWORD WINAPI CmdThreadNT(LPVOID portIndex) {
    const BYTE port = static_cast<BYTE>(reinterpret_cast<std::uintptr_t>(portIndex));
    ComPort& com = comPort[port];
    while (!shuttingDown) {
        DrvCommandOutput commands{};
        // A request the driver refuses ends the thread: the port gets no more commands.
        if (!takeCommands(port, &commands)) break;
        if (shuttingDown) break;
        if (commands.baud != com.baud) com.baudChanged = 1;
        if (commands.flow != com.flow) com.flowChanged = 1;
        if (commands.line != com.line) com.lineChanged = 1;
        com.baud = commands.baud;
        com.flow = commands.flow;
        com.line = commands.line;
        ProcessCmds(commands.bits, port);
    }
    return 0;
}

void ProcessCmds(DWORD bits, BYTE port) {
    ComPort& com = comPort[port];

    // A reconnection is running: the application's action is answered with "not connected",
    // and a close stops the reconnection.
    if (com.sockState == SS_RECONNECTING) {
        if (bits & DRV_CMD_CLOSE) com.cancelConnect = 1;
        VxDSubf(port, DRV_SUBF_CONNECT_FAILED, 0);
        return;
    }
    // An open (or re-announce) of a port still connected repeats the announcement only.
    if ((bits & (DRV_CMD_OPEN | DRV_CMD_REANNOUNCE)) && com.sockState == SS_CONNECTED) {
        announceConnection(port);
        return;
    }

    // Opened and closed in one burst: the open wins and the connection stays.
    if ((bits & DRV_CMD_OPEN) && (bits & DRV_CMD_CLOSE)) bits &= ~DRV_CMD_CLOSE;
    if (bits & DRV_CMD_OPEN) processOpen(port);
    if ((bits & (DRV_CMD_CLOSE | DRV_CMD_INCOMPATIBLE)) && com.sockState == SS_CONNECTED)
        NetworkShutdown(port, (bits & DRV_CMD_INCOMPATIBLE) ? CLOSE_INCOMPATIBLE : CLOSE_LOCAL);
    if (bits & DRV_CMD_DTR_DROPPED) {
        // In-band (version 2) servers have no DTR command: dropping DTR ends the connection.
        if (!com.cs && com.transparent != 1) {
            if (com.sockState == SS_CONNECTED) {
                com.sockState = SS_IDLE;
                NetworkShutdown(port, CLOSE_LOCAL);
            }
        } else {
            SendLowerDtr(port);
        }
    }
    if (bits & DRV_CMD_SETTINGS) {
        SetRateLimit(com.baud);
        SendSettings(port);
    }
    if (bits & DRV_CMD_PURGE_TX) SendFlushTx(port);
    if (bits & DRV_CMD_PURGE_RX) SendFlushRx(port);
    if (bits & DRV_CMD_BREAK) SendBreak(port);
    if (bits & DRV_CMD_RAISE_DTR) SendRaiseDtr(port);
    if (bits & DRV_CMD_RAISE_RTS) SendRaiseRts(port);
    if (bits & DRV_CMD_LOWER_RTS) SendLowerRts(port);
    if (bits & DRV_CMD_STATUS_REQUEST) SendStatReq(port);
}

void WatchCommandsDuringAttempt(BYTE port) {
    if (attemptPort != port) return;
    DrvCommandOutput commands{};
    while (collectCommands(port, false, &commands)) holdCommands(port, commands);
}

void finishNetShut(BYTE port, WORD reason) {
    // The index comes with a message; a stray one must not reach past the table.
    if (port >= numPorts) return;
    ComPort& com = comPort[port];
    // Only a shutdown of the connection the open made waits: one that comes before it exists is
    // of an earlier connection.
    if (com.online && putOffUntilOpenEnds(com, reason)) return;
    com.shutPosted = 0;
    bool wasOnline = com.online.exchange(0) != 0;
    if (wasOnline) disconn_95(com.cs, port);
    // A connection lost while reconnecting is reported as closed as well.
    if (com.lostInReconnect.exchange(0)) wasOnline = true;
    // A reconnection still running elsewhere stops at its next check.
    if (com.sockState == SS_RECONNECTING) com.cancelConnect = 1;
    StopNetworkThreads(port);
    com.sockState = SS_IDLE;
    if (com.shutDoneEvent) SetEvent(com.shutDoneEvent);
    com.cs = nullptr;
    if (!wasOnline) return;
    // Listening again takes one pass: a listen completes at once or fails (its port taken), and
    // the main thread must not sit out the 10 s pauses of a retry, answering nothing meanwhile.
    if ((reason == CLOSE_NET_ERROR || reason == CLOSE_BY_SERVER) && com.listenKind == LISTEN_AUTO &&
        ReconnectPort(port, false) == 0)
        return;
    reportClosed(port, reason);
}

void forceDisc(BYTE port) {
    if (port >= numPorts) return;
    // The user's disconnect during an attempt ends the connection the attempt makes.
    if (!putOffUntilOpenEnds(comPort[port], CLOSE_LOCAL)) finishNetShut(port, CLOSE_LOCAL);
}

void reportClosed(BYTE port, WORD reason) {
    if (portCfg[port].connState.exchange(CONN_CLOSED) == CONN_CLOSED) return;
    VxDSubf(port, DRV_SUBF_CLOSED, 0);
    char text[200];
    formatCloseText(text, sizeof text, port, reason);
    Notify(TM_NOTICE_ERR, NOTICE_STAYS, text);
}
