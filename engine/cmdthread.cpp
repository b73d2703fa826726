// The command thread of a port keeps one wait-for-commands request pending at the driver for
// the engine's whole life, and hands what the application did to ProcessCmds.
#include "engine/cmdthread.h"

#include "engine/driver.h"
#include "engine/engine.h"
#include "engine/ports.h"
#include "platform/driver.h"

DWORD WINAPI CmdThreadNT(LPVOID portIndex) {
    const BYTE port = static_cast<BYTE>(reinterpret_cast<std::uintptr_t>(portIndex));
    ComPort& com = comPort[port];
    while (!shuttingDown) {
        BYTE request[DRV_WAIT_REQUEST_SIZE] = {port};
        DrvCommandOutput commands{};
        OVERLAPPED overlapped{};
        overlapped.hEvent = com.cmdEvent;
        DWORD returned = 0;
        if (!DeviceIoControl(hDriver, IOCTL_DRV_WAIT_CMDS, request, sizeof request, &commands,
                             sizeof commands, &returned, &overlapped)) {
            // Anything but a pending request ends the thread: the port gets no more commands.
            if (GetLastError() != static_cast<DWORD>(ERROR_IO_PENDING)) break;
            WaitForSingleObject(com.cmdEvent, INFINITE);
        }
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

// The reactions to the application's actions come with the connection manager; until then the
// commands are taken and the port stays idle.
void ProcessCmds(DWORD /*bits*/, BYTE /*port*/) {}

void finishNetShut(BYTE port, WORD /*reason*/) {
    ComPort& com = comPort[port];
    com.sockState = SS_IDLE;
    if (com.shutDoneEvent) SetEvent(com.shutDoneEvent);
    com.cs = nullptr;
}

void forceDisc(BYTE port) {
    if (port < numPorts) finishNetShut(port, CLOSE_LOCAL);
}
