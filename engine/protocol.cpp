// The port operations of the control protocol and the frame writers.
//
// Each operation picks the port's mode from its ComPort record: a channel pointer means
// control-connection mode (frames through CSWrite, serialised by the stream lock); no channel and
// not transparent means in-band mode (two bytes on the data socket in one send, without a lock,
// so they interleave with KtoNThread's data only at whole sends); otherwise nothing is sent.
#include "engine/protocol.h"

#include <algorithm>
#include <cstdio>

#include "engine/conn.h"
#include "engine/driver.h"
#include "engine/notice.h"
#include "engine/ports.h"
#include "platform/system.h"

namespace {

bool isListening(int port) {
    return portCfg[port].connState.load() == CONN_LISTENING;
}

CSPort* channelOf(int port) {
    return comPort[port].cs.load();
}

bool validPort(int port) {
    return port >= 0 && port < MAX_PORTS;
}

// Writes one frame on a channel: the frame is built under the lock with the channel's id as it is
// now, so a binding by the window thread is never read half-way. A server that has read nothing
// of the queued frames for the port's connection time-out fails the port's connection, as a
// failed send does.
template <class Build>
int writeFrame(CSPort* channel, Build build) {
    BYTE port = 0;
    int result = -1;
    {
        CSLock lock;
        if (!lock || !CSChannelLive(channel)) return -1;
        const OutFrame frame = build(channel->id);
        if (frame.size == 0) return -1;
        port = static_cast<BYTE>(channel->port);
        const DWORD stallLimitMs = std::max<DWORD>(GetPortSettings(portCfg, port).cnTmo, 1) * 1000;
        result =
            CSWrite(frame.bytes.data(), channel->owner, static_cast<int>(frame.size), stallLimitMs);
    }
    if (result == WSAETIMEDOUT) ReportSendError(port, comPort[port].connSerial);
    return result;
}

// An in-band command on the port's data socket, in one send; a failure is lost without notice
// (the data threads find a broken connection).
int sendInband(int port, const InbandCommand& command) {
    if (command.size == 0) return 0;
    // Held for the send, so the socket number cannot be closed and reused by another port
    // underneath it.
    const PortSocketUse use(static_cast<BYTE>(port));
    if (use.socket() == INVALID_SOCKET) return WSAENOTSOCK;
    const int n = send(use.socket(), reinterpret_cast<const char*>(command.bytes.data()),
                       static_cast<int>(command.size), 0);
    return n == SOCKET_ERROR ? WSAGetLastError() : 0;
}

// The frame of a control-bit operation on the port's channel; nothing for a listening port or
// one without a channel.
int sendControlOp(int port, ControlOp op) {
    if (!validPort(port)) return -1;
    CSPort* channel = channelOf(port);
    if (isListening(port) || !channel) return 0;
    const ControlBits bits = MakeControlBits(op);
    return CSSendControl(channel, bits.bits.data(), static_cast<int>(bits.count));
}

}  // namespace

int CSSendVer(CSPort* channel) {
    return writeFrame(channel, [](BYTE) { return BuildVerFrame(); });
}

int CSSendCaps(CSPort* channel, const BYTE* caps, int count) {
    const std::span<const BYTE> bytes(caps, count > 0 ? static_cast<std::size_t>(count) : 0);
    return writeFrame(channel, [&](BYTE id) { return BuildCapsFrame(id, bytes); });
}

int CSSendBaud(CSPort* channel, DWORD rate) {
    return writeFrame(channel, [&](BYTE id) { return BuildBaudFrame(id, rate); });
}

int CSSendFlow(CSPort* channel, DWORD code) {
    return writeFrame(channel, [&](BYTE id) { return BuildFlowFrame(id, code); });
}

int CSSendLine(CSPort* channel, DWORD code) {
    return writeFrame(channel, [&](BYTE id) { return BuildLineFrame(id, code); });
}

int CSSendControl(CSPort* channel, const BYTE* bits, int count) {
    const std::span<const BYTE> bytes(bits, count > 0 ? static_cast<std::size_t>(count) : 0);
    return writeFrame(channel, [&](BYTE id) { return BuildControlFrame(id, bytes); });
}

int CSSendControlWait(CSPort* channel, const BYTE* bits, int count, DWORD ms) {
    OwnedHandle event;
    BYTE port = 0;
    int result = -1;
    {
        CSLock lock;
        if (!lock || !CSChannelLive(channel)) return -1;
        // Our own handle to the event: the channel may be closed while we wait for the answer.
        event.reset(DuplicateObjectHandle(channel->event.get()));
        if (!event) return -1;
        port = static_cast<BYTE>(channel->port);
        // Reset and send under one hold of the lock, so an answer cannot slip in between.
        ResetEvent(event.get());
        result = CSSendControl(channel, bits, count);
    }
    // The window thread sets the event when the answer arrives; it must never be waited on while
    // holding the stream lock, which the window thread needs to dispatch.
    if (WaitForSingleObject(event.get(), ms) != WAIT_OBJECT_0)
        VxDSubf(port, DRV_SUBF_STATUS_TIMEOUT, 0);
    return result;
}

int SendNewSettings(int port) {
    if (!validPort(port)) return -1;
    ComPort& p = comPort[port];
    CSPort* channel = channelOf(port);
    int result = 0;
    // Baud, then flow, then line; each only when it changed, and its flag cleared once sent.
    if (p.baudChanged.load()) {
        result = CSSendBaud(channel, p.baud.load());
        p.baudChanged = 0;
    }
    if (p.flowChanged.load()) {
        const int r = CSSendFlow(channel, p.flow.load());
        if (result == 0) result = r;
        p.flowChanged = 0;
    }
    if (p.lineChanged.load()) {
        const int r = CSSendLine(channel, p.line.load());
        if (result == 0) result = r;
        p.lineChanged = 0;
    }
    return result;
}

int SendSettings(int port) {
    if (!validPort(port)) return -1;
    const ComPort& p = comPort[port];
    if (isListening(port) || p.sockState.load() != SS_CONNECTED) return 0;
    if (channelOf(port)) return SendNewSettings(port);
    if (p.transparent.load()) return 0;
    // In-band: the settings byte, only for a rate that has a code.
    return sendInband(port, BuildInbandSettings(p.baud.load(), p.flow.load()));
}

int SendCaps(int port) {
    if (!validPort(port)) return -1;
    CSPort* channel = channelOf(port);
    if (isListening(port) || !channel) return 0;
    static constexpr BYTE kCaps[] = {0xFF, 0x0F};
    return CSSendCaps(channel, kCaps, sizeof kCaps);
}

int SendBreak(int port) {
    if (!validPort(port)) return -1;
    CSPort* channel = channelOf(port);
    if (isListening(port) || (comPort[port].transparent.load() && !channel)) {
        DebugTrace("Iface32: ignoring send break\n");
        return 0;
    }
    if (channel) {
        const ControlBits bits = MakeControlBits(ControlOp::Break);
        return CSSendControl(channel, bits.bits.data(), static_cast<int>(bits.count));
    }
    return sendInband(port, BuildInbandBreak());
}

int SendFlushRx(int port) {
    return sendControlOp(port, ControlOp::FlushRx);
}
int SendFlushTx(int port) {
    return sendControlOp(port, ControlOp::FlushTx);
}
int SendRaiseRts(int port) {
    return sendControlOp(port, ControlOp::RaiseRts);
}
int SendLowerRts(int port) {
    return sendControlOp(port, ControlOp::LowerRts);
}
int SendRaiseDtr(int port) {
    return sendControlOp(port, ControlOp::RaiseDtr);
}
int SendLowerDtr(int port) {
    return sendControlOp(port, ControlOp::LowerDtr);
}

int SendStatReq(int port) {
    if (!validPort(port)) return -1;
    CSPort* channel = channelOf(port);
    if (isListening(port) || !channel) return 0;
    const ControlBits bits = MakeControlBits(ControlOp::StatReq);
    return CSSendControlWait(channel, bits.bits.data(), static_cast<int>(bits.count),
                             STAT_REQ_WAIT_MS);
}
