// Fuzz target for the control connection's frame parser. The input is fed in chunks whose sizes
// come from the input itself, and the frames must match those of a plain reference scan of the
// whole input: the parser may not depend on where reads end, and must never touch memory beyond
// its 72-byte buffer (the parser is heap-allocated at its exact size, so ASan sees any overrun).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/protocol_frames.h"

namespace {

struct Frame {
    std::uint8_t cmd;
    std::uint8_t id;
    std::uint8_t length;
    std::vector<std::uint8_t> payload;
    bool operator==(const Frame&) const = default;
};

// The wire rules written as a scan over the whole buffer rather than as a state machine.
std::vector<Frame> referenceFrames(const std::uint8_t* data, std::size_t size) {
    std::vector<Frame> frames;
    std::size_t i = 0;
    while (i < size) {
        if (data[i] != 0xFF) {
            ++i;
            continue;
        }
        if (i + 1 < size && data[i + 1] == 0xFF) {  // doubled escape: no frame
            i += 2;
            continue;
        }
        if (i + 4 > size) break;
        const std::size_t length = data[i + 3];
        if (i + 4 + length > size) break;
        const std::size_t kept = length < 68 ? length : 68;
        frames.push_back({data[i + 1], data[i + 2], data[i + 3],
                          std::vector<std::uint8_t>(data + i + 4, data + i + 4 + kept)});
        i += 4 + length;
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the chunk sizes; the rest is the received stream.
    const unsigned seed = data[0];
    ++data;
    --size;

    auto parser = std::make_unique<FrameParser>();
    std::vector<Frame> frames;
    std::size_t offset = 0;
    unsigned step = 0;
    while (offset < size) {
        std::size_t chunk = 1 + (seed * 7 + step * 13) % 50;  // a stream reads up to 50 bytes
        if (chunk > size - offset) chunk = size - offset;
        ParseFrames(*parser, std::span(data + offset, chunk), [&](const FrameView& f) {
            if (f.payload.size() != (f.length < 68 ? f.length : 68u)) std::abort();
            frames.push_back({f.cmd, f.id, f.length,
                              std::vector<std::uint8_t>(f.payload.begin(), f.payload.end())});
        });
        if (parser->state > PARSE_PAYLOAD || parser->pos > FRAME_MAX_SIZE) std::abort();
        offset += chunk;
        ++step;
    }
    if (frames != referenceFrames(data, size)) std::abort();
    return 0;
}
