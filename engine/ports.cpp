#include "engine/ports.h"

#include <cstring>

#include "engine/notify.h"

// The driver write request is sent as one block starting at writeHdr.
static_assert(offsetof(ComPort, writeBuf) == offsetof(ComPort, writeHdr) + 1);

ComPort comPort[MAX_PORTS];
PortTable portCfg;
std::atomic<BYTE> numPorts{0};
std::atomic<BYTE> silent{0};

void ClearComPortTable() {
    for (ComPort& p : comPort) {
        p.online = 0;
        std::memset(p.readBuf, 0, sizeof p.readBuf);
        p.writeHdr = 0;
        std::memset(p.writeBuf, 0, sizeof p.writeBuf);
        p.baud = 0;
        p.flow = 0;
        p.line = 0;
        p.baudChanged = 0;
        p.flowChanged = 0;
        p.lineChanged = 0;
        p.sockState = SS_IDLE;
        p.txCount = 0;
        p.txWindowStart = 0;
        p.cmdEvent = nullptr;
        p.readEvent = nullptr;
        p.writeEvent = nullptr;
        p.cmdThread = nullptr;
        p.ntokThread = nullptr;
        p.ktonThread = nullptr;
        p.shutDoneEvent = nullptr;
        p.transparent = 0;
        p.listenKind = LISTEN_NONE;
        std::memset(p.inband, 0, sizeof p.inband);
        p.threadsStarted = 0;
        p.cs = nullptr;
        p.cancelConnect = 0;
        p.readPending = 0;
        p.pumpGen = 0;
        p.connSerial = 0;
        p.sockUsers = 0;
        p.shutPosted = 0;
        p.sendFailed = 0;
        p.lostInReconnect = 0;
    }
}

LONG LoadEngineSettings() {
    BYTE count = 0;
    const LONG result = LoadPortTable(portCfg, &count);
    numPorts = count;
    return result;
}

LONG ReloadForConnect(int port) {
    BYTE scratch = 0;
    const LONG result = ReloadPortTable(portCfg, port, &scratch);
    if (result != 0) Notify(TM_NOTICE_ERR, NOTICE_STAYS, "Can't read service names from registry");
    DWORD value = 0;
    ReadSettingsDword("Silent", &value);
    silent = value != 0 ? 1 : 0;
    return result;
}
