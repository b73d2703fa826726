/*
 * Turns each control-protocol frame into one "frame" log event. logFrame writes the fields every
 * frame shares, then adds the fields its command carries, and controlNames spells out the bits of
 * a CMD_CONTROL payload. The event is built on one Line and written once at the end, so a
 * malformed payload still gives a whole line that is marked, not dropped.
 */
#include "tools/devsim/frame_log.h"

#include <string>

#include "engine/protocol_frames.h"

namespace devsim {

namespace {

// Names of the control bits, byte by byte, in bit order.
std::string controlNames(std::span<const std::uint8_t> bits) {
    // The index is the bit number within the byte: byte 0 bit 2 is raise_dtr, and byte 1 bit 2 is
    // break.
    static constexpr const char* kByte0[] = {"status_request", "lower_dtr", "raise_dtr",
                                             "lower_rts", "raise_rts"};
    static constexpr const char* kByte1[] = {"flush_rx", "flush_tx", "break"};
    std::string out;
    auto add = [&](const std::string& name) {
        if (!out.empty()) out += ',';
        out += name;
    };
    for (std::size_t byte = 0; byte < bits.size(); ++byte) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            // Bits are visited from the lowest up, so payload {0x05} gives
            // "status_request,raise_dtr" and {0x00, 0x04} gives "break".
            if (!(bits[byte] & (1u << bit))) continue;
            // A set bit with no name, such as bit 6 of byte 0, is logged as "bit0.6" so nothing
            // the peer sent is hidden; an empty payload gives an empty string.
            if (byte == 0 && bit < std::size(kByte0))
                add(kByte0[bit]);
            else if (byte == 1 && bit < std::size(kByte1))
                add(kByte1[bit]);
            else
                add("bit" + std::to_string(byte) + "." + std::to_string(bit));
        }
    }
    return out;
}

}  // namespace

void logFrame(EventLog& log, int conn, std::string_view dir, std::uint8_t cmd, std::uint8_t id,
              std::uint8_t length, std::span<const std::uint8_t> payload) {
    Line line(log, "frame");
    line.num("conn", conn).str("dir", dir);
    const std::string_view name = FrameCommandName(cmd);
    line.str("cmd", name.empty() ? std::string_view("unknown") : name);
    line.num("code", cmd).num("id", id).num("len", length).hex("payload", payload);
    // The announced length may exceed the bytes actually received; the event keeps both and flags
    // the gap.
    if (payload.size() < length) line.num("truncated", 1);

    switch (cmd) {
        case CMD_VER:
            if (payload.empty())
                line.num("malformed", 1);
            else
                line.num("version", payload[0]);
            break;
        case CMD_CAPS:
        case CMD_ERROR: {
            const CapsPayload caps = ReadCapsPayload(payload);
            // A payload too short to hold the port pair is logged as malformed, without rsock,
            // lsock or caps.
            if (!caps.hasPorts) {
                line.num("malformed", 1);
                break;
            }
            line.num("rsock", caps.rsock).num("lsock", caps.lsock);
            line.hex("caps", payload.subspan(CAPS_PORT_BYTES));
            break;
        }
        case CMD_BAUD:
            if (payload.size() == 1) {
                line.num("baud", BaudRateOfCode(payload[0])).num("baud_code", payload[0]);
            } else if (payload.size() == 4) {
                // Four bytes are a rate sent whole, high byte first: {0x00, 0x01, 0xC2, 0x00} is
                // 115200.
                const std::uint32_t rate = (std::uint32_t{payload[0]} << 24) |
                                           (std::uint32_t{payload[1]} << 16) |
                                           (std::uint32_t{payload[2]} << 8) | payload[3];
                line.num("baud", rate);
            } else {
                line.num("malformed", 1);
            }
            break;
        case CMD_FLOW:
        case CMD_LINE:
            if (payload.empty())
                line.num("malformed", 1);
            else
                line.num(cmd == CMD_FLOW ? "flow" : "line", payload[0]);
            break;
        case CMD_CONTROL:
            line.str("control", controlNames(payload));
            break;
        case CMD_STATUS:
            line.hex("status", payload);
            break;
        case CMD_ID: {
            std::string text;
            for (const std::uint8_t b : payload) {
                // The text ends at the first zero byte; with none, the whole payload is the text,
                // and str escapes any unprintable byte.
                if (b == 0) break;
                text += static_cast<char>(b);
            }
            line.str("text", text);
            break;
        }
        default:
            break;
    }
    line.write();
}

}  // namespace devsim
