/*
 * Holds the engine's port tables and their settings loads. ClearComPortTable resets each ComPort
 * record through clearFields, which applies clearField to every listed field: arrays are filled
 * with a value-initialised element, anything else is assigned {}. LoadEngineSettings fixes
 * numPorts once at start-up. ReloadForConnect refreshes portCfg and silent before each connection
 * attempt.
 */
#include "engine/ports.h"

#include <algorithm>
#include <iterator>
#include <type_traits>

#include "engine/notify.h"

// The driver write request is sent as one block starting at writeHdr.
static_assert(offsetof(ComPort, writeBuf) == offsetof(ComPort, writeHdr) + 1);

ComPort comPort[MAX_PORTS];
PortTable portCfg;
std::atomic<BYTE> numPorts{0};
std::atomic<BYTE> silent{0};

namespace {

// Sets a field of ComPort to zero: an array element by element, an atomic by a store, the rest
// by assignment.
template <typename F>
void clearField(F& field) {
    // if constexpr instantiates the fill only for arrays, which cannot be assigned {}.
    if constexpr (std::is_array_v<F>)
        std::fill(std::begin(field), std::end(field), std::remove_extent_t<F>{});
    else
        field = {};
}
template <typename... T>
void clearFields(T&... fields) {
    (clearField(fields), ...);
}

}  // namespace

void ComPort::reset() {
    // Clearing to zero sets sockState to SS_IDLE and listenKind to LISTEN_NONE only while both are
    // 0.
    static_assert(SS_IDLE == 0 && LISTEN_NONE == 0);
    clearFields(online, readBuf, writeHdr, writeBuf, baud, flow, line, baudChanged, flowChanged,
                lineChanged, sockState, txCount, txWindowStart, cmdEvent, readEvent, writeEvent,
                cmdThread, ntokThread, ktonThread, shutDoneEvent, transparent, listenKind, inband,
                threadsStarted, cs, cancelConnect, readPending, pumpGen, connSerial, sockUsers,
                shutPosted, sendFailed, lostInReconnect, bytesToServer, bytesFromServer, openPhase,
                owedShutReason);
    // Its cleared state is not zero: READ_FOR_NONE means the reader holds no read.
    readingFor = READ_FOR_NONE;
}

void ClearComPortTable() {
    for (ComPort& p : comPort) p.reset();
}

LONG LoadEngineSettings() {
    BYTE count = 0;
    const LONG result = LoadPortTable(portCfg, &count);
    numPorts = count;
    return result;
}

LONG ReloadForConnect(int port) {
    // The count the reload reports is discarded, so numPorts keeps its start-up value.
    BYTE scratch = 0;
    const LONG result = ReloadPortTable(portCfg, port, &scratch);
    if (result != 0) Notify(TM_NOTICE_ERR, NOTICE_STAYS, "Can't read service names from registry");
    DWORD value = 0;
    ReadSettingsDword("Silent", &value);
    // Any non-zero value is stored as 1.
    silent = value != 0 ? 1 : 0;
    return result;
}
