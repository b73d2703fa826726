// The record opener fed what a device server (or anyone on the path) may send: arbitrary bytes in
// arbitrary pieces. It must never read or write out of bounds, never hand on more than a record's
// data, and stay refused once refused. A second pass seals the input as data and checks that it
// opens back whole from pieces of the same sizes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/src/driver_crypto.h"

namespace {

const std::uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Feeds `wire` in pieces whose sizes come from `sizes` (1 to 8 bytes each); the data opened.
std::vector<std::uint8_t> feed(platform::RecordOpener& opener, std::span<const std::uint8_t> wire,
                               std::span<const std::uint8_t> sizes, bool* refused) {
    std::vector<std::uint8_t> opened;
    *refused = false;
    for (std::size_t k = 0; !wire.empty(); ++k) {
        const std::size_t n =
            std::min<std::size_t>(sizes.empty() ? 4 : 1 + sizes[k % sizes.size()] % 8, wire.size());
        std::span<const std::uint8_t> in = wire.first(n);
        wire = wire.subspan(n);
        while (!in.empty()) {
            std::span<const std::uint8_t> data;
            const auto step = opener.feed(in, &data);
            if (step == platform::RecordOpener::Step::Refused) {
                *refused = true;
                if (!opener.refused()) std::abort();
                return opened;
            }
            if (step == platform::RecordOpener::Step::More) break;
            if (data.empty() || data.size() > platform::kRecordMaxData) std::abort();
            opened.insert(opened.end(), data.begin(), data.end());
        }
    }
    return opened;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t split = data[0] % (size + 1);
    const std::span<const std::uint8_t> sizes(data + 1, split > 0 ? split - 1 : 0);
    const std::span<const std::uint8_t> body(data + (split > 0 ? split : 1),
                                             size - (split > 0 ? split : 1));

    bool refused = false;
    platform::RecordOpener opener(kKey, platform::kFromServer);
    feed(opener, body, sizes, &refused);

    if (body.empty()) return 0;
    platform::RecordSealer sealer(kKey, platform::kFromServer);
    std::vector<std::uint8_t> wire;
    for (std::size_t at = 0; at < body.size(); at += platform::kRecordMaxData) {
        std::uint8_t record[platform::kRecordMax];
        const std::size_t n = std::min(platform::kRecordMaxData, body.size() - at);
        const std::size_t sealed = sealer.seal(body.data() + at, n, record);
        if (sealed != n + platform::kRecordOverhead) std::abort();
        wire.insert(wire.end(), record, record + sealed);
    }
    platform::RecordOpener again(kKey, platform::kFromServer);
    const auto opened = feed(again, wire, sizes, &refused);
    if (refused || opened.size() != body.size() ||
        !std::equal(opened.begin(), opened.end(), body.begin()))
        std::abort();
    return 0;
}
