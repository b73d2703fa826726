// Wire format of the control protocol: the frames of a control connection (version 3), the
// two-byte in-band commands of a data connection (version 2), the baud code table, and the
// byte-at-a-time frame parser. Pure code: no I/O, no locks, no allocation. The connection
// streams own one FrameParser per control connection and hand what the builders return to
// CSWrite; the device-server simulator uses the same code for its side of the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Command codes (byte 1 of a frame).
constexpr std::uint8_t CMD_VER = 0;      // version; engine sends 3 with id 0xFF
constexpr std::uint8_t CMD_CAPS = 1;     // capabilities; from the server it binds a channel
constexpr std::uint8_t CMD_BAUD = 2;     // baud code, or the rate as 4 bytes
constexpr std::uint8_t CMD_FLOW = 3;     // low byte of the flow code
constexpr std::uint8_t CMD_LINE = 4;     // low byte of the line code
constexpr std::uint8_t CMD_CONTROL = 5;  // control-bit vector
constexpr std::uint8_t CMD_STATUS = 6;   // status bytes from the server
constexpr std::uint8_t CMD_ID = 7;       // zero-terminated text from the server
constexpr std::uint8_t CMD_ERROR = 8;    // from the server; handled like CMD_CAPS

constexpr std::uint8_t FRAME_ESCAPE = 0xFF;     // byte 0 of every frame
constexpr std::uint8_t CHANNEL_UNBOUND = 0xFF;  // channel id until the server binds it
constexpr std::uint8_t PROTOCOL_VERSION = 3;    // payload of the engine's CMD_VER

constexpr std::size_t FRAME_HEADER_SIZE = 4;    // escape, command, id, length
constexpr std::size_t FRAME_MAX_PAYLOAD = 255;  // the length is one byte
constexpr std::size_t FRAME_MAX_SIZE = FRAME_HEADER_SIZE + FRAME_MAX_PAYLOAD;
constexpr std::size_t FRAME_BUFFER_SIZE = 72;  // the parser's buffer: header + 68 payload bytes
constexpr std::size_t FRAME_KEPT_PAYLOAD = FRAME_BUFFER_SIZE - FRAME_HEADER_SIZE;

constexpr std::size_t CAPS_PORT_BYTES = 4;    // rsock and lsock ahead of the capability bytes
constexpr std::size_t CAPS_MAX = 10;          // capability bytes a channel keeps
constexpr std::size_t STATUS_MAX = 10;        // status bytes a channel keeps
constexpr std::size_t ID_TEXT_SIZE = 50;      // a channel's id text, zero byte included
constexpr std::size_t CONTROL_BITS_MAX = 10;  // length of the control-bit vector

// Baud codes: the index is the code; code 0 holds rate 0 and means "no code". 600 baud was
// added late and has code 9, out of rising order.
constexpr std::size_t BAUD_CODE_COUNT = 13;
extern const std::uint32_t BaudCodeTable[BAUD_CODE_COUNT];

// The code of a rate (1-12), or 0 when the rate has none; the rate 0 has none either.
int BaudCode(std::uint32_t rate);
// The rate of a code, or 0 for code 0 and codes beyond the table.
std::uint32_t BaudRateOfCode(unsigned code);

// One frame ready for the wire. size 0 means the frame could not be built (payload too long).
struct OutFrame {
    std::array<std::uint8_t, FRAME_MAX_SIZE> bytes{};
    std::size_t size = 0;

    std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

OutFrame BuildFrame(std::uint8_t cmd, std::uint8_t id, std::span<const std::uint8_t> payload);

// Frames the engine sends.
OutFrame BuildVerFrame(std::uint8_t version = PROTOCOL_VERSION);  // id 0xFF
// CMD_CAPS: four zero bytes, then the capability bytes (length byte n + 4).
OutFrame BuildCapsFrame(std::uint8_t id, std::span<const std::uint8_t> caps);
// CMD_BAUD: 1-byte code, or the rate as 4 big-endian bytes when it has no code (0 included).
OutFrame BuildBaudFrame(std::uint8_t id, std::uint32_t rate);
OutFrame BuildFlowFrame(std::uint8_t id, std::uint32_t flowCode);
OutFrame BuildLineFrame(std::uint8_t id, std::uint32_t lineCode);
OutFrame BuildControlFrame(std::uint8_t id, std::span<const std::uint8_t> bits);

// Frame a device server sends to bind a channel: CMD_CAPS (or CMD_ERROR) with rsock and lsock
// big-endian, then the capability bytes.
OutFrame BuildServerCapsFrame(std::uint8_t cmd, std::uint8_t id, std::uint16_t rsock,
                              std::uint16_t lsock, std::span<const std::uint8_t> caps);

// Control bits: each operation sets one bit of a zeroed vector and sends only the bytes up to
// the one holding its bit.
enum class ControlOp { StatReq, LowerDtr, RaiseDtr, LowerRts, RaiseRts, FlushRx, FlushTx, Break };

struct ControlBits {
    std::array<std::uint8_t, CONTROL_BITS_MAX> bits{};
    std::size_t count = 0;

    std::span<const std::uint8_t> view() const { return {bits.data(), count}; }
};

ControlBits MakeControlBits(ControlOp op);

// In-band commands: 0xFF and a command byte, sent in one call on the data socket.
constexpr std::uint8_t INBAND_ESCAPE = 0xFF;
constexpr std::uint8_t INBAND_BREAK = 0x40;
constexpr std::uint8_t INBAND_BAUD_MASK = 0x0F;  // settings byte: the baud code
constexpr std::uint8_t INBAND_FLOW_HW = 0x10;    // settings byte: flow code 1
constexpr std::uint8_t INBAND_FLOW_SW = 0x20;    // settings byte: flow code 2

struct InbandCommand {
    std::array<std::uint8_t, 2> bytes{};
    std::size_t size = 0;  // 0: nothing to send

    std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

// The settings byte; empty when the rate has no code, since version-2 servers have no way to
// carry other rates.
InbandCommand BuildInbandSettings(std::uint32_t rate, std::uint32_t flowCode);
InbandCommand BuildInbandBreak();

// Frame parser states.
constexpr std::uint32_t PARSE_IDLE = 0;     // outside a frame
constexpr std::uint32_t PARSE_ESCAPE = 1;   // escape seen
constexpr std::uint32_t PARSE_COMMAND = 2;  // command stored (passed through at once)
constexpr std::uint32_t PARSE_LENGTH = 3;   // waiting for the payload length
constexpr std::uint32_t PARSE_ID = 4;       // waiting for the channel id
constexpr std::uint32_t PARSE_PAYLOAD = 5;  // collecting the payload

// Parser state of one control connection. Lives in the stream record; zero-initialised is idle.
struct FrameParser {
    std::uint32_t state = PARSE_IDLE;
    std::uint8_t cmd = 0;
    // Payload length + 4. Wider than a byte: 255 + 4 does not fit in one.
    std::uint16_t expected = 0;
    // Bytes of the current frame seen so far. Only those below FRAME_BUFFER_SIZE are stored.
    std::uint16_t pos = 0;
    std::uint8_t id = CHANNEL_UNBOUND;
    std::uint32_t complete = 0;  // set when a frame is whole; the dispatcher clears it
    std::array<std::uint8_t, FRAME_BUFFER_SIZE> buf{};
};

// Takes one received byte. Returns 1 when it belongs to a frame, 0 when it was discarded; sets
// `complete` when the byte finished a frame.
int ParseFrameByte(FrameParser& parser, std::uint8_t byte);

// A completed frame, read from the parser's buffer. `payload` holds the stored payload bytes:
// all of them, or the first 68 when `length` announced more.
struct FrameView {
    std::uint8_t cmd = 0;
    std::uint8_t id = 0;
    std::uint8_t length = 0;  // payload length as announced by the frame
    std::span<const std::uint8_t> payload;
};

// Valid after ParseFrameByte set `complete`, until the next byte is parsed.
FrameView CompletedFrame(const FrameParser& parser);

// Feeds bytes to the parser and calls onFrame(const FrameView&) for each completed frame before
// the next byte is parsed, clearing the complete flag first.
template <class OnFrame>
void ParseFrames(FrameParser& parser, std::span<const std::uint8_t> bytes, OnFrame&& onFrame) {
    for (const std::uint8_t byte : bytes) {
        ParseFrameByte(parser, byte);
        if (parser.complete) {
            parser.complete = 0;
            onFrame(CompletedFrame(parser));
        }
    }
}

// Readers for the dispatch of received frames.
struct CapsPayload {
    bool hasPorts = false;  // the payload held the 4 bytes of rsock and lsock
    std::uint16_t rsock = 0;
    std::uint16_t lsock = 0;
    std::span<const std::uint8_t> caps;  // the bytes after the first four, at most CAPS_MAX
};

CapsPayload ReadCapsPayload(std::span<const std::uint8_t> payload);
// The status bytes a channel keeps: the first STATUS_MAX of the payload.
std::span<const std::uint8_t> ReadStatusPayload(std::span<const std::uint8_t> payload);
// Copies the text of a CMD_ID payload (up to its zero byte, at most 49 characters) and always
// ends `out` with a zero byte. Returns the number of characters copied.
std::size_t ReadIdText(std::span<const std::uint8_t> payload, char (&out)[ID_TEXT_SIZE]);

// "CMD_VER" ... "CMD_ERROR"; empty for codes without a name.
std::string_view FrameCommandName(std::uint8_t cmd);
