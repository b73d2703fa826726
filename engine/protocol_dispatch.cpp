// Receiving on a control connection: the frame parser of a stream and the dispatch of each
// completed frame to its channel. Runs on the window thread inside CSCanRead, with the stream
// lock held; it sets channel events that other threads wait for and never waits itself.
//
// Calls out only to SetEvent and VxDSendBitVector, so the fuzz target can link it alone.
#include <algorithm>
#include <cstring>

#include "engine/driver.h"
#include "engine/protocol.h"

int CSParseByte(CS* stream, BYTE byte) {
    return ParseFrameByte(stream->parser, byte);
}

CSPort* CSFindPort(CS* stream, const FrameView& frame) {
    const CapsPayload pair = ReadCapsPayload(frame.payload);
    for (CSPort* channel = stream->ports.get(); channel; channel = channel->next.get()) {
        // (a) Bound to this id, or unbound for a frame that carries no id yet.
        if (channel->id == frame.id) return channel;
        // (b) The server binds an unbound channel by the data connection's port pair.
        if (channel->id == CHANNEL_UNBOUND && frame.cmd == CMD_CAPS && pair.hasPorts &&
            channel->rsock == pair.rsock && channel->lsock == pair.lsock) {
            channel->id = frame.id;
            return channel;
        }
    }
    return nullptr;
}

void CSDispatchFrame(CS* stream) {
    stream->parser.complete = 0;
    const FrameView frame = CompletedFrame(stream->parser);

    if (frame.cmd == CMD_VER) {
        // The server's version is kept but changes nothing.
        if (!frame.payload.empty()) stream->version = frame.payload[0];
        return;
    }
    CSPort* channel = CSFindPort(stream, frame);
    if (!channel) return;  // no channel of ours: dropped
    const BYTE port = static_cast<BYTE>(channel->port);

    switch (frame.cmd) {
        case CMD_CAPS:
        case CMD_ERROR: {
            channel->id = frame.id;
            const auto caps = ReadCapsPayload(frame.payload).caps;
            std::memset(channel->caps, 0, sizeof channel->caps);
            std::copy(caps.begin(), caps.end(), channel->caps);
            VxDSendBitVector(port, DRV_SUBF_CAPS_REPORT, static_cast<BYTE>(caps.size()),
                             channel->caps);
            SetEvent(channel->event.get());
            break;
        }
        case CMD_STATUS: {
            SetEvent(channel->event.get());
            const auto status = ReadStatusPayload(frame.payload);
            std::memset(channel->status, 0, sizeof channel->status);
            std::copy(status.begin(), status.end(), channel->status);
            VxDSendBitVector(port, DRV_SUBF_STATUS_REPORT, static_cast<BYTE>(status.size()),
                             channel->status);
            break;
        }
        case CMD_ID:
            ReadIdText(frame.payload, channel->idText);
            break;
        default:
            break;  // other codes are parsed and then ignored
    }
}

void CSFeed(CS* stream, const BYTE* bytes, int count) {
    for (int i = 0; i < count; ++i) {
        CSParseByte(stream, bytes[i]);
        if (stream->parser.complete) CSDispatchFrame(stream);
    }
}
