// Fuzz target for the window endpoint's records, as a receiver sees them: the bytes arrive in
// pieces and the receiver decodes what it has after each piece, acting on the first answer that
// is not Incomplete. So the answer for a prefix must not change once given: after Bad every
// longer prefix is Bad, after Ok every longer one is Bad (one record per connection and side).
// A record that decodes must also encode back to the same bytes (reserved zero fields aside,
// and names longer than the encoder writes cut to its limit).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/src/window_wire.h"

namespace wire = platform::wire;

namespace {

// The decoder's answers for every prefix of the input, checked for the rules above. Returns the
// answer for the whole input.
template <typename Decode>
wire::Parse checkPrefixes(std::string_view bytes, Decode decode) {
    wire::Parse settled = wire::Parse::Incomplete;
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        const wire::Parse parse = decode(bytes.substr(0, n));
        if (settled != wire::Parse::Incomplete && parse != wire::Parse::Bad) std::abort();
        if (parse != wire::Parse::Incomplete) settled = parse;
    }
    return settled;
}

std::string zeroed(std::string bytes, std::initializer_list<std::size_t> offsets) {
    for (std::size_t at : offsets) bytes[at] = 0;
    return bytes;
}

void checkRequest(std::string_view bytes) {
    const wire::Parse whole = checkPrefixes(bytes, [](std::string_view b) {
        wire::Request r;
        return wire::decodeRequest(b, &r);
    });
    wire::Request request;
    if (wire::decodeRequest(bytes, &request) != whole) std::abort();
    if (whole != wire::Parse::Ok) return;
    // Reserved: the two bytes after the kind and the four after the message.
    const std::string expected = zeroed(std::string(bytes), {10, 11, 24, 25, 26, 27});
    if (wire::encodeRequest(request) != expected) std::abort();
}

void checkReply(std::string_view bytes) {
    const wire::Parse whole = checkPrefixes(bytes, [](std::string_view b) {
        wire::Reply r;
        return wire::decodeReply(b, &r);
    });
    wire::Reply reply;
    if (wire::decodeReply(bytes, &reply) != whole) std::abort();
    if (whole != wire::Parse::Ok) return;
    wire::Reply again;
    if (wire::decodeReply(wire::encodeReply(reply), &again) != wire::Parse::Ok) std::abort();
    if (again.status != reply.status || again.result != reply.result ||
        again.window != reply.window || again.pid != reply.pid ||
        again.className != reply.className.substr(0, wire::kMaxName) ||
        again.title != reply.title.substr(0, wire::kMaxName))
        std::abort();
    if (reply.className.size() <= wire::kMaxName && reply.title.size() <= wire::kMaxName) {
        // Reserved: the three bytes after the version.
        const std::string expected = zeroed(std::string(bytes), {9, 10, 11});
        if (wire::encodeReply(reply) != expected) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte says which side's record the rest is.
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        checkReply(bytes);
    else
        checkRequest(bytes);
    return 0;
}
