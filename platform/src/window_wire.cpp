// Encoding and parsing of the window endpoint records (layout in window_wire.h). Pure functions.
#include "window_wire.h"

namespace platform::wire {

namespace {

// Appends the low `bytes` bytes of value, least significant first: put(out, 0x0102, 2) appends
// 0x02 then 0x01.
void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Callers check the length first: body only hands on views holding at least minBody bytes, so
// every fixed offset read later lies inside.
std::uint64_t get(std::string_view bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// Splits off the body of one record: Incomplete until the length and the whole body are there.
Parse body(std::string_view bytes, std::size_t minBody, std::size_t maxBody,
           std::string_view* out) {
    if (bytes.size() < 4) return Parse::Incomplete;
    const std::uint64_t length = get(bytes, 0, 4);
    // The length alone can rule a record out, so a wrong prefix is dropped without waiting for
    // more bytes.
    if (length < minBody || length > maxBody) return Parse::Bad;
    if (bytes.size() < 4 + length) return Parse::Incomplete;
    // Any byte past the one record makes the whole input Bad.
    if (bytes.size() > 4 + length) return Parse::Bad;  // one record per connection and side
    *out = bytes.substr(4, length);
    if (get(*out, 0, 4) != kMagic || static_cast<std::uint8_t>((*out)[4]) != kVersion)
        return Parse::Bad;
    return Parse::Ok;
}

}  // namespace

std::string encodeRequest(const Request& request) {
    std::string out;
    // The prefix counts only the body: 4+1+1+2+8+4+4+8+8 = 40 bytes follow it, so the record is 44
    // bytes.
    put(out, kRequestBody, 4);
    put(out, kMagic, 4);
    put(out, kVersion, 1);
    put(out, static_cast<std::uint8_t>(request.kind), 1);
    put(out, 0, 2);
    put(out, request.window, 8);
    put(out, request.message, 4);
    put(out, 0, 4);
    put(out, request.wParam, 8);
    put(out, request.lParam, 8);
    return out;
}

Parse decodeRequest(std::string_view bytes, Request* out) {
    std::string_view b;
    const Parse parse = body(bytes, kRequestBody, kRequestBody, &b);
    if (parse != Parse::Ok) return parse;
    // The kind byte sits after the magic (4) and version (1); any other value is Bad, and the zero
    // fields are not checked.
    const auto kind = static_cast<Kind>(b[5]);
    if (kind != Kind::Identify && kind != Kind::Send && kind != Kind::Post) return Parse::Bad;
    out->kind = kind;
    out->window = get(b, 8, 8);
    out->message = static_cast<std::uint32_t>(get(b, 16, 4));
    out->wParam = get(b, 24, 8);
    out->lParam = get(b, 32, 8);
    return Parse::Ok;
}

std::string encodeReply(const Reply& reply) {
    // Cutting the names keeps the body within decodeReply's limit of kReplyFixedBody + 2 *
    // kMaxName.
    const std::string_view className = std::string_view(reply.className).substr(0, kMaxName);
    const std::string_view title = std::string_view(reply.title).substr(0, kMaxName);
    std::string out;
    // Class "Foo" and title "Bar" give a body length of 36 + 3 + 3 = 42.
    put(out, kReplyFixedBody + className.size() + title.size(), 4);
    put(out, kMagic, 4);
    put(out, kVersion, 1);
    put(out, 0, 3);
    put(out, reply.status, 4);
    // The signed result travels as its two's-complement bits and is cast back on decoding, so -1
    // comes through as -1.
    put(out, static_cast<std::uint64_t>(reply.result), 8);
    put(out, reply.window, 8);
    put(out, reply.pid, 4);
    put(out, className.size(), 2);
    put(out, title.size(), 2);
    out += className;
    out += title;
    return out;
}

Parse decodeReply(std::string_view bytes, Reply* out) {
    std::string_view b;
    const Parse parse = body(bytes, kReplyFixedBody, kReplyFixedBody + 2 * kMaxName, &b);
    if (parse != Parse::Ok) return parse;
    const std::size_t classLength = get(b, 32, 2);
    const std::size_t titleLength = get(b, 34, 2);
    // The two name lengths must account for exactly the bytes after the fixed part.
    if (kReplyFixedBody + classLength + titleLength != b.size()) return Parse::Bad;
    out->status = static_cast<std::uint32_t>(get(b, 8, 4));
    out->result = static_cast<std::int64_t>(get(b, 12, 8));
    out->window = get(b, 20, 8);
    out->pid = static_cast<std::uint32_t>(get(b, 28, 4));
    out->className = std::string(b.substr(kReplyFixedBody, classLength));
    out->title = std::string(b.substr(kReplyFixedBody + classLength, titleLength));
    return Parse::Ok;
}

}  // namespace platform::wire
