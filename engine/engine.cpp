// Start-up, status queries and the shutdown sequence of the engine.
#include "engine/engine.h"

#include "common/settings.h"
#include "engine/cmdthread.h"
#include "engine/driver.h"
#include "engine/ports.h"
#include "engine/streams.h"
#include "platform/driver.h"

HINSTANCE hInstance = nullptr;
HWND hMainWnd = nullptr;
std::atomic<BYTE> shuttingDown{0};

namespace {

// The command threads wait at the driver; sub-function 4 releases them, and teardown waits this
// long for them to end.
constexpr DWORD kCmdThreadExitWaitMs = 2000;

void closeIfSet(HANDLE& handle) {
    if (handle) CloseHandle(handle);
    handle = nullptr;
}

void closeIfSet(std::atomic<HANDLE>& handle) {
    if (HANDLE old = handle.exchange(nullptr)) CloseHandle(old);
}

}  // namespace

int InitEngine(HWND window) {
    ClearComPortTable();
    if (InitPlatformFamily() != 0) {
        CloseAllHandles();
        return -1;
    }
    // With no port list the engine still runs, with an empty table.
    LoadEngineSettings();

    hDriver = nullptr;
    hMainWnd = window;

    if (DriverEventCreate() != 0) {
        CloseAllHandles();
        return -1;
    }
    for (BYTE i = 0; i < numPorts; ++i) {
        comPort[i].shutDoneEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        if (!comPort[i].shutDoneEvent) {
            CloseAllHandles();
            return -1;
        }
    }

    if (doNT(window) != 0) {
        CloseAllHandles();
        return -1;
    }

    for (BYTE i = 0; i < numPorts; ++i) {
        ComPort& com = comPort[i];
        com.cmdEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        com.readEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        com.writeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (!com.cmdEvent || !com.readEvent || !com.writeEvent) {
            CloseAllHandles();
            return -1;
        }
        com.cmdThread =
            CreateThread(nullptr, 4096, CmdThreadNT,
                         reinterpret_cast<LPVOID>(static_cast<std::uintptr_t>(i)), 0, nullptr);
        if (!com.cmdThread) {
            CloseAllHandles();
            return -1;
        }
    }

    if (CSInit() != 0) {
        CloseAllHandles();
        return -1;
    }
    return 0;
}

LRESULT PortStatus(BYTE port) {
    if (hDriver == nullptr || hDriver == INVALID_HANDLE_VALUE) return PS_NOT_LOADED;
    if (port >= numPorts) return PS_UNKNOWN;
    const ComPort& com = comPort[port];
    const BYTE state = com.sockState;
    // The service slot goes into the second byte, sign-extended as the slot is a signed byte.
    const LONG service = portCfg[port].curServ;
    switch (state) {
        case SS_IDLE:
        case SS_READY:
            return PS_IDLE;
        case SS_CONNECTED:
            return static_cast<LONG>(static_cast<DWORD>(service) << 8 | PS_CONNECTED);
        case SS_RECONNECTING:
            return static_cast<LONG>(static_cast<DWORD>(service) << 8 | PS_RECONNECTING);
        default:
            return PS_UNKNOWN;
    }
}

LRESULT PortBytes(BYTE port, LPARAM direction) {
    if (port >= numPorts) return -1;
    const ComPort& com = comPort[port];
    switch (direction) {
        case PB_TO_SERVER:
            return static_cast<LRESULT>(com.bytesToServer.load());
        case PB_FROM_SERVER:
            return static_cast<LRESULT>(com.bytesFromServer.load());
        default:
            return -1;
    }
}

void teardown() {
    for (BYTE i = 0; i < numPorts; ++i) finishNetShut(i, CLOSE_LOCAL);
    shuttingDown = 1;

    HANDLE threads[MAX_PORTS];
    DWORD count = 0;
    for (BYTE i = 0; i < numPorts; ++i) {
        VxDSubf(i, DRV_SUBF_ENGINE_EXIT, 0);
        if (comPort[i].cmdThread) threads[count++] = comPort[i].cmdThread;
    }
    // However the wait ends, the engine goes on closing: a thread stuck at the driver must not
    // keep the process alive.
    if (count > 0) WaitForMultipleObjects(count, threads, TRUE, kCmdThreadExitWaitMs);
    CloseAllHandles();
}

void CloseAllHandles() {
    for (int i = 0; i < MAX_PORTS; ++i) {
        ComPort& com = comPort[i];
        closeIfSet(com.shutDoneEvent);
        closeIfSet(com.cmdEvent);
        closeIfSet(com.readEvent);
        closeIfSet(com.writeEvent);
        closeIfSet(com.cmdThread);
        closeIfSet(com.ntokThread);
        closeIfSet(com.ktonThread);
    }
    DriverClose();
}
