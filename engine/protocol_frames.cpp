#include "engine/protocol_frames.h"

#include <algorithm>

const std::uint32_t BaudCodeTable[BAUD_CODE_COUNT] = {
    0, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 600, 230400, 460800, 921600,
};

int BaudCode(std::uint32_t rate) {
    // Code 0 holds rate 0, so searching from index 0 maps rate 0 to "no code" as well.
    for (std::size_t code = 0; code < BAUD_CODE_COUNT; ++code) {
        if (BaudCodeTable[code] == rate) return static_cast<int>(code);
    }
    return 0;
}

std::uint32_t BaudRateOfCode(unsigned code) {
    return code < BAUD_CODE_COUNT ? BaudCodeTable[code] : 0;
}

OutFrame BuildFrame(std::uint8_t cmd, std::uint8_t id, std::span<const std::uint8_t> payload) {
    OutFrame frame;
    if (payload.size() > FRAME_MAX_PAYLOAD) return frame;
    frame.bytes[0] = FRAME_ESCAPE;
    frame.bytes[1] = cmd;
    frame.bytes[2] = id;
    frame.bytes[3] = static_cast<std::uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), frame.bytes.begin() + FRAME_HEADER_SIZE);
    frame.size = FRAME_HEADER_SIZE + payload.size();
    return frame;
}

OutFrame BuildVerFrame(std::uint8_t version) {
    const std::uint8_t payload[] = {version};
    return BuildFrame(CMD_VER, CHANNEL_UNBOUND, payload);
}

OutFrame BuildCapsFrame(std::uint8_t id, std::span<const std::uint8_t> caps) {
    // The engine has no ports to name, so the rsock/lsock slots go out as zeros.
    return BuildServerCapsFrame(CMD_CAPS, id, 0, 0, caps);
}

OutFrame BuildBaudFrame(std::uint8_t id, std::uint32_t rate) {
    const int code = BaudCode(rate);
    if (code != 0) {
        const std::uint8_t payload[] = {static_cast<std::uint8_t>(code)};
        return BuildFrame(CMD_BAUD, id, payload);
    }
    const std::uint8_t payload[] = {
        static_cast<std::uint8_t>(rate >> 24),
        static_cast<std::uint8_t>(rate >> 16),
        static_cast<std::uint8_t>(rate >> 8),
        static_cast<std::uint8_t>(rate),
    };
    return BuildFrame(CMD_BAUD, id, payload);
}

OutFrame BuildFlowFrame(std::uint8_t id, std::uint32_t flowCode) {
    const std::uint8_t payload[] = {static_cast<std::uint8_t>(flowCode)};
    return BuildFrame(CMD_FLOW, id, payload);
}

OutFrame BuildLineFrame(std::uint8_t id, std::uint32_t lineCode) {
    const std::uint8_t payload[] = {static_cast<std::uint8_t>(lineCode)};
    return BuildFrame(CMD_LINE, id, payload);
}

OutFrame BuildControlFrame(std::uint8_t id, std::span<const std::uint8_t> bits) {
    return BuildFrame(CMD_CONTROL, id, bits);
}

OutFrame BuildServerCapsFrame(std::uint8_t cmd, std::uint8_t id, std::uint16_t rsock,
                              std::uint16_t lsock, std::span<const std::uint8_t> caps) {
    if (caps.size() > FRAME_MAX_PAYLOAD - CAPS_PORT_BYTES) return {};
    std::array<std::uint8_t, FRAME_MAX_PAYLOAD> payload{};
    payload[0] = static_cast<std::uint8_t>(rsock >> 8);
    payload[1] = static_cast<std::uint8_t>(rsock);
    payload[2] = static_cast<std::uint8_t>(lsock >> 8);
    payload[3] = static_cast<std::uint8_t>(lsock);
    std::copy(caps.begin(), caps.end(), payload.begin() + CAPS_PORT_BYTES);
    return BuildFrame(cmd, id, std::span(payload.data(), CAPS_PORT_BYTES + caps.size()));
}

ControlBits MakeControlBits(ControlOp op) {
    struct Bit {
        std::uint8_t byte;
        std::uint8_t value;
    };
    static constexpr Bit kBits[] = {
        {0, 0x01},  // StatReq
        {0, 0x02},  // LowerDtr
        {0, 0x04},  // RaiseDtr
        {0, 0x08},  // LowerRts
        {0, 0x10},  // RaiseRts
        {1, 0x01},  // FlushRx
        {1, 0x02},  // FlushTx
        {1, 0x04},  // Break
    };
    const Bit bit = kBits[static_cast<std::size_t>(op)];
    ControlBits out;
    out.bits[bit.byte] = bit.value;
    out.count = bit.byte + 1u;
    return out;
}

InbandCommand BuildInbandSettings(std::uint32_t rate, std::uint32_t flowCode) {
    InbandCommand out;
    const int code = BaudCode(rate);
    if (code == 0) return out;
    std::uint8_t settings = static_cast<std::uint8_t>(code);
    if (flowCode == 1) settings |= INBAND_FLOW_HW;
    if (flowCode == 2) settings |= INBAND_FLOW_SW;
    out.bytes = {INBAND_ESCAPE, settings};
    out.size = 2;
    return out;
}

InbandCommand BuildInbandBreak() {
    InbandCommand out;
    out.bytes = {INBAND_ESCAPE, INBAND_BREAK};
    out.size = 2;
    return out;
}

namespace {

// Stores a frame byte when it fits; the position counts every byte of the frame either way, so
// the end of an over-long frame is still found and the stream stays in step.
void StoreFrameByte(FrameParser& parser, std::uint8_t byte) {
    if (parser.pos < FRAME_BUFFER_SIZE) parser.buf[parser.pos] = byte;
    ++parser.pos;
}

void FinishFrame(FrameParser& parser) {
    parser.pos = 0;
    parser.complete = 1;
    parser.state = PARSE_IDLE;
}

}  // namespace

int ParseFrameByte(FrameParser& parser, std::uint8_t byte) {
    switch (parser.state) {
        case PARSE_IDLE:
            if (byte != FRAME_ESCAPE) return 0;
            parser.pos = 0;
            StoreFrameByte(parser, byte);
            parser.state = PARSE_ESCAPE;
            return 1;
        case PARSE_ESCAPE:
            if (byte == FRAME_ESCAPE) {
                // A doubled 0xFF is no frame: drop the escape and wait for the next one.
                parser.pos = 0;
                parser.state = PARSE_IDLE;
                return 0;
            }
            parser.cmd = byte;
            StoreFrameByte(parser, byte);
            // PARSE_COMMAND is a passing state: the channel id comes next.
            parser.state = PARSE_ID;
            return 1;
        case PARSE_ID:
            parser.id = byte;
            StoreFrameByte(parser, byte);
            parser.state = PARSE_LENGTH;
            return 1;
        case PARSE_LENGTH:
            StoreFrameByte(parser, byte);
            parser.expected = static_cast<std::uint16_t>(byte + FRAME_HEADER_SIZE);
            // A frame with no payload ends at its length byte. Waiting for a payload byte
            // instead would swallow the escape of the next frame and shift the whole stream.
            if (byte == 0) {
                FinishFrame(parser);
            } else {
                parser.state = PARSE_PAYLOAD;
            }
            return 1;
        case PARSE_PAYLOAD:
            // A frame may announce up to 255 payload bytes, more than the 68 the buffer keeps.
            // Such a frame is still delimited by its length, so its tail is consumed without
            // being stored and the frame is delivered with its first 68 bytes: nothing the
            // engine reads from a payload (4 port bytes and 10 capability bytes, 10 status
            // bytes, 49 characters of id text) lies beyond them, and dropping the frame would
            // lose a binding or an answer that a server sent in good faith.
            StoreFrameByte(parser, byte);
            if (parser.pos == parser.expected) FinishFrame(parser);
            return 1;
        default:
            // Unreachable unless the record was corrupted; start over rather than index with it.
            parser.state = PARSE_IDLE;
            parser.pos = 0;
            return 0;
    }
}

FrameView CompletedFrame(const FrameParser& parser) {
    FrameView frame;
    frame.cmd = parser.buf[1];
    frame.id = parser.buf[2];
    frame.length = parser.buf[3];
    const std::size_t kept = std::min<std::size_t>(frame.length, FRAME_KEPT_PAYLOAD);
    frame.payload = std::span(parser.buf.data() + FRAME_HEADER_SIZE, kept);
    return frame;
}

CapsPayload ReadCapsPayload(std::span<const std::uint8_t> payload) {
    CapsPayload out;
    // A payload too short to name a port pair binds by id only and carries no capabilities.
    if (payload.size() < CAPS_PORT_BYTES) return out;
    out.hasPorts = true;
    out.rsock = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
    out.lsock = static_cast<std::uint16_t>((payload[2] << 8) | payload[3]);
    const auto rest = payload.subspan(CAPS_PORT_BYTES);
    out.caps = rest.first(std::min(rest.size(), CAPS_MAX));
    return out;
}

std::span<const std::uint8_t> ReadStatusPayload(std::span<const std::uint8_t> payload) {
    return payload.first(std::min(payload.size(), STATUS_MAX));
}

std::size_t ReadIdText(std::span<const std::uint8_t> payload, char (&out)[ID_TEXT_SIZE]) {
    std::size_t n = 0;
    while (n < payload.size() && n < ID_TEXT_SIZE - 1 && payload[n] != 0) {
        out[n] = static_cast<char>(payload[n]);
        ++n;
    }
    out[n] = '\0';
    return n;
}

std::string_view FrameCommandName(std::uint8_t cmd) {
    static constexpr std::string_view kNames[] = {
        "CMD_VER",     "CMD_CAPS",   "CMD_BAUD", "CMD_FLOW",  "CMD_LINE",
        "CMD_CONTROL", "CMD_STATUS", "CMD_ID",   "CMD_ERROR",
    };
    return cmd < std::size(kNames) ? kNames[cmd] : std::string_view();
}
