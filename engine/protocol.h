// The control protocol: the port operations that turn an application's actions into frames on
// the port's channel (control-connection mode), two-byte commands on its data socket (in-band
// mode) or nothing (transparent mode); the frame writers; and the parse and dispatch of what a
// device server sends on a control connection. The wire format itself is protocol_frames.h.
#pragma once

#include "engine/streams.h"

// Port operations, each for a port index (0-63). They run on the port's command thread (and
// SendSettings / SendCaps also on the thread that connects). Result: 0 when sent or when the
// port's mode sends nothing, otherwise -1 or the Windows Sockets error of the send. Callers do
// not act on it.
int SendSettings(int port);
int SendNewSettings(int port);
int SendCaps(int port);
int SendBreak(int port);
int SendFlushRx(int port);
int SendFlushTx(int port);
int SendRaiseRts(int port);
int SendLowerRts(int port);
int SendRaiseDtr(int port);
int SendLowerDtr(int port);
// Asks for the modem status and waits up to 5000 ms for the answer; unanswered, the driver is
// told sub-function 11.
int SendStatReq(int port);
constexpr DWORD STAT_REQ_WAIT_MS = 5000;

// Frame writers: one frame with the channel's id, through CSWrite. 0, -1 for a channel that is
// gone or a lock that cannot be taken, or the Windows Sockets error of the send.
int CSSendVer(CSPort* channel);  // CMD_VER 3 with id 0xFF
int CSSendCaps(CSPort* channel, const BYTE* caps, int count);
int CSSendBaud(CSPort* channel, DWORD rate);
int CSSendFlow(CSPort* channel, DWORD code);
int CSSendLine(CSPort* channel, DWORD code);
int CSSendControl(CSPort* channel, const BYTE* bits, int count);
// Resets the channel's event, sends, and waits up to `ms` for the event; on a time-out tells the
// driver sub-function 11 for the channel's port.
int CSSendControlWait(CSPort* channel, const BYTE* bits, int count, DWORD ms);

// Receiving, with the stream lock held, on the window thread (CSCanRead).
// One received byte: 1 when it belongs to a frame, 0 when discarded.
int CSParseByte(CS* stream, BYTE byte);
// The channel a completed frame is for: the first from the head whose id is the frame's, or
// (for CMD_CAPS) an unbound one whose rsock and lsock are the pair the payload names, which then
// takes the frame's id. Null when none qualifies.
CSPort* CSFindPort(CS* stream, const FrameView& frame);
// Acts on the stream's completed frame and clears its complete flag.
void CSDispatchFrame(CS* stream);
// Parses received bytes one by one, dispatching each completed frame before the next byte.
void CSFeed(CS* stream, const BYTE* bytes, int count);
