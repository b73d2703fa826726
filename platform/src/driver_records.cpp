// Encoding and decoding of the socket backend's records.
#include "driver_records.h"

#include <cstring>

namespace platform {
namespace {

// Appends the least significant byte first, so 0x01020304 becomes the bytes 04 03 02 01.
void putLe32(std::string& out, DWORD value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

DWORD getLe32(const char* p) {
    DWORD value = 0;
    // Starts from p[3] and shifts each earlier byte in below it, so p[0] ends up as the low byte;
    // exactly four bytes are read, and the caller must have them.
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<BYTE>(p[i]);
    return value;
}

std::string header(char type, std::size_t payloadSize) {
    std::string out;
    out.reserve(5 + payloadSize);
    // The length counts the type byte and the payload but not itself: a 'D' record with 3 data
    // bytes has a payload of 4, a length of 5 and 9 bytes in all.
    putLe32(out, static_cast<DWORD>(1 + payloadSize));
    out.push_back(type);
    return out;
}

HarnessRecord decode(char type, const char* payload, std::size_t size) {
    switch (type) {
        case 'C': {
            // 17 is the port byte plus four 4-byte fields.
            if (size != 17) return UnknownRecord{"C record of " + std::to_string(size) + " bytes"};
            CommandRecord r{static_cast<BYTE>(payload[0]), {}};
            r.command.bits = getLe32(payload + 1);
            r.command.baud = getLe32(payload + 5);
            r.command.flow = getLe32(payload + 9);
            r.command.line = getLe32(payload + 13);
            // A bad port gives an UnknownRecord rather than a broken stream, because the framing
            // is still intact and the next record can be read.
            if (r.port >= DRV_MAX_PORTS)
                return UnknownRecord{"C record for port " + std::to_string(r.port)};
            return r;
        }
        case 'W': {
            if (size < 1) return UnknownRecord{"empty W record"};
            const BYTE port = static_cast<BYTE>(payload[0]);
            if (port >= DRV_MAX_PORTS)
                return UnknownRecord{"W record for port " + std::to_string(port)};
            // A one-byte W record is accepted and carries empty data.
            return DataRecord{port, std::string(payload + 1, size - 1)};
        }
        default:
            // The type is shown as a number so that an unprintable byte stays readable in the
            // trace.
            return UnknownRecord{"record of type " + std::to_string(static_cast<BYTE>(type))};
    }
}

}  // namespace

std::string encodeSubfRecord(BYTE port, BYTE subf, DWORD argument, const BYTE* extra,
                             std::size_t extraSize) {
    // 6 is the port byte, the sub-function byte and the 4-byte argument.
    std::string out = header('S', 6 + extraSize);
    out.push_back(static_cast<char>(port));
    out.push_back(static_cast<char>(subf));
    putLe32(out, argument);
    if (extraSize) out.append(reinterpret_cast<const char*>(extra), extraSize);
    return out;
}

std::string encodeDataRecord(BYTE port, const BYTE* data, std::size_t size) {
    std::string out = header('D', 1 + size);
    out.push_back(static_cast<char>(port));
    if (size) out.append(reinterpret_cast<const char*>(data), size);
    return out;
}

RecordReader::Result RecordReader::next(HarnessRecord& record) {
    if (broken_) return Result::Broken;
    const std::size_t available = buffer_.size() - start_;
    if (available < 4) return Result::NeedMore;
    const DWORD length = getLe32(buffer_.data() + start_);
    if (length == 0 || length > DRV_RECORD_MAX) {
        broken_ = true;
        return Result::Broken;
    }
    // available is at least 4 here, so the subtraction cannot wrap; a length of at least 1 ensures
    // body[0], the type byte, exists.
    if (available - 4 < length) return Result::NeedMore;
    const char* body = buffer_.data() + start_ + 4;
    record = decode(body[0], body + 1, length - 1);
    // For example, with 20 buffered bytes and a record of length 5, start_ becomes 9, which is not
    // above 10, so nothing is erased yet.
    start_ += 4 + length;
    // Drop consumed bytes once they are the larger part, so the buffer does not grow without
    // end and the copy stays amortised O(1) per byte.
    if (start_ > buffer_.size() / 2) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    return Result::Record;
}

}  // namespace platform
