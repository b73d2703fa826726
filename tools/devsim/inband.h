// Reading a version-2 data stream: data bytes with two-byte commands (0xFF, command byte)
// between them. A doubled 0xFF is a data byte that the sender escaped; it is passed on as the
// two bytes it arrived as, so an echo returns exactly what was sent. A command may be split
// over two reads.
#pragma once

#include <cstdint>
#include <span>

namespace devsim {

class InbandReader {
  public:
    // Calls onData(span) for each run of data and onCommand(byte) for each command, in order.
    template <class OnData, class OnCommand>
    void feed(std::span<const std::uint8_t> in, OnData&& onData, OnCommand&& onCommand) {
        std::size_t runStart = 0;
        for (std::size_t i = 0; i < in.size(); ++i) {
            const std::uint8_t byte = in[i];
            if (escape_) {
                escape_ = false;
                if (byte == kEscape) {
                    // The pair may have started in the previous read: emit it whole here.
                    onData(std::span<const std::uint8_t>(kEscapedPair));
                } else {
                    onCommand(byte);
                }
                runStart = i + 1;
            } else if (byte == kEscape) {
                if (i > runStart) onData(in.subspan(runStart, i - runStart));
                escape_ = true;
            }
        }
        if (!escape_ && runStart < in.size()) onData(in.subspan(runStart));
    }

  private:
    static constexpr std::uint8_t kEscape = 0xFF;
    static constexpr std::uint8_t kEscapedPair[2] = {0xFF, 0xFF};
    bool escape_ = false;  // the last byte read was an escape whose partner is still to come
};

// The decoded meaning of an in-band command byte.
struct InbandMeaning {
    enum Kind { Settings, Break, Unknown } kind = Unknown;
    unsigned baudCode = 0;  // Settings: 1-12
    unsigned flowCode = 0;  // Settings: 0, 1 (bit 0x10) or 2 (bit 0x20)
};

InbandMeaning decodeInbandCommand(std::uint8_t command);

}  // namespace devsim
