// Fuzz target for the socket driver's record reader: the harness's stream fed in pieces whose
// sizes come from the input must give the records of a plain scan of the whole stream, written
// here from the record layout rather than as a reader, and the same records when fed at once.
// Once broken, the reader stays broken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/src/driver_records.h"

using platform::HarnessRecord;
using platform::RecordReader;

namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Each record as text: "C port bits baud flow line", "W port data", or "?" for one the device
// does not understand; "broken" ends a stream that cannot be resynchronised.
std::string describe(const HarnessRecord& record) {
    if (auto* c = std::get_if<platform::CommandRecord>(&record))
        return "C " + std::to_string(c->port) + " " + std::to_string(c->command.bits) + " " +
               std::to_string(c->command.baud) + " " + std::to_string(c->command.flow) + " " +
               std::to_string(c->command.line);
    if (auto* d = std::get_if<platform::DataRecord>(&record))
        return "W " + std::to_string(d->port) + " " + d->data;
    if (std::get<platform::UnknownRecord>(record).why.empty()) std::abort();
    return "?";
}

std::vector<std::string> reference(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (size - i >= 4) {
        const std::uint32_t length = le32(data + i);
        if (length == 0 || length > platform::DRV_RECORD_MAX) {
            out.push_back("broken");
            break;
        }
        if (size - i - 4 < length) break;
        const std::uint8_t type = data[i + 4];
        const std::uint8_t* payload = data + i + 5;
        const std::size_t payloadSize = length - 1;
        if (type == 'C' && payloadSize == 17 && payload[0] < DRV_MAX_PORTS) {
            out.push_back(
                "C " + std::to_string(payload[0]) + " " + std::to_string(le32(payload + 1)) + " " +
                std::to_string(le32(payload + 5)) + " " + std::to_string(le32(payload + 9)) + " " +
                std::to_string(le32(payload + 13)));
        } else if (type == 'W' && payloadSize >= 1 && payload[0] < DRV_MAX_PORTS) {
            out.push_back("W " + std::to_string(payload[0]) + " " +
                          std::string(reinterpret_cast<const char*>(payload) + 1, payloadSize - 1));
        } else {
            out.push_back("?");
        }
        i += 4 + length;
    }
    return out;
}

// Takes every complete record; false once the reader is broken.
bool drain(RecordReader& reader, std::vector<std::string>& out) {
    HarnessRecord record;
    for (;;) {
        switch (reader.next(record)) {
            case RecordReader::Result::Record:
                out.push_back(describe(record));
                break;
            case RecordReader::Result::NeedMore:
                return true;
            case RecordReader::Result::Broken:
                out.push_back("broken");
                if (reader.next(record) != RecordReader::Result::Broken) std::abort();
                return false;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the piece sizes; the rest is the stream.
    const unsigned seed = data[0];
    ++data;
    --size;
    const std::vector<std::string> expected = reference(data, size);

    RecordReader pieces;
    std::vector<std::string> got;
    std::size_t offset = 0;
    for (unsigned step = 0; offset < size; ++step) {
        std::size_t piece = 1 + (seed * 7 + step * 13) % 64;
        if (piece > size - offset) piece = size - offset;
        pieces.feed(data + offset, piece);
        offset += piece;
        if (!drain(pieces, got)) break;
    }
    if (got != expected) std::abort();

    RecordReader whole;
    std::vector<std::string> once;
    whole.feed(data, size);
    drain(whole, once);
    if (once != expected) std::abort();
    return 0;
}
