// The records that carry window messages between processes over a window's endpoint (a Unix
// stream socket). One connection carries one request and its reply.
//
// Every record is a 32-bit length of the body that follows, then the body; all numbers are
// little-endian.
//
// Request body (40 bytes):
//   magic "VSPW" (4)  version 1 (1)  kind (1): 'I' identify, 'S' send, 'P' post  zero (2)
//   window id in the target process (8)  message (4)  zero (4)  wParam (8)  lParam (8)
// Reply body (36 bytes plus the names):
//   magic (4)  version (1)  zero (3)  status (4): 0, or the Windows error code of a failure
//   result (8): the procedure's result of a send   window id (8)  process id (4)
//   class name length (2)  title length (2)  class name  title   (names: identify only)
//
// A send is answered when the window procedure returns or calls ReplyMessage; a post as soon as
// the message is queued; an identify at once. A connection closed without a reply means the
// target is gone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::wire {

constexpr std::uint32_t kMagic = 0x57505356;  // "VSPW" read little-endian
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kRequestBody = 40;
constexpr std::size_t kReplyFixedBody = 36;
constexpr std::size_t kMaxName = 1024;  // longer names are cut when encoded

enum class Kind : std::uint8_t { Identify = 'I', Send = 'S', Post = 'P' };

struct Request {
    Kind kind = Kind::Identify;
    std::uint64_t window = 0;
    std::uint32_t message = 0;
    std::uint64_t wParam = 0;
    std::uint64_t lParam = 0;
};

struct Reply {
    std::uint32_t status = 0;
    std::int64_t result = 0;
    std::uint64_t window = 0;
    std::uint32_t pid = 0;
    std::string className;
    std::string title;
};

enum class Parse {
    Incomplete,  // a prefix of a valid record: read more
    Ok,
    Bad,  // not a record of ours: drop the connection
};

std::string encodeRequest(const Request& request);
Parse decodeRequest(std::string_view bytes, Request* out);
std::string encodeReply(const Reply& reply);
Parse decodeReply(std::string_view bytes, Reply* out);

}  // namespace platform::wire
