// Records of the socket backend's protocol, without I/O.
//
// Both directions carry records: a 32-bit little-endian length of what follows, a type byte and
// a payload; all numbers little-endian.
//   harness -> device  'C' port(1) bits(4) baud(4) flow(4) line(4)   an application's action
//                      'W' port(1) data                              what the application wrote
//   device -> harness  'S' port(1) subfunction(1) argument(4) extra  a sub-function; extra is
//                                                                   the report bytes (9, 10) or
//                                                                   the key block (13)
//                      'D' port(1) data                              a write request's data
// The argument of an 'S' record: for 2 and 7, 1 when the channel pointer is non-zero, else 0; for
// 13, 1 (the key block follows: key length(4) listen kind(4) key(32)); for 9 and 10, the number
// of report bytes that follow; for the others the low 32 bits of the request's argument.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "platform/driver.h"

namespace platform {

// Longest record accepted from the harness (length field): a harness that sends more is out of
// step with us, and nothing after it can be trusted.
constexpr std::size_t DRV_RECORD_MAX = 1u << 24;

std::string encodeSubfRecord(BYTE port, BYTE subf, DWORD argument, const BYTE* extra,
                             std::size_t extraSize);
std::string encodeDataRecord(BYTE port, const BYTE* data, std::size_t size);

struct CommandRecord {
    BYTE port;
    DrvCommandOutput command;
};
struct DataRecord {
    BYTE port;
    std::string data;
};
// A record with a known framing but a type or payload we do not understand.
struct UnknownRecord {
    std::string why;
};
using HarnessRecord = std::variant<CommandRecord, DataRecord, UnknownRecord>;

// Splits the harness's byte stream into records, whatever the pieces it arrives in.
class RecordReader {
  public:
    enum class Result { Record, NeedMore, Broken };
    void feed(const BYTE* data, std::size_t size) {
        buffer_.append(reinterpret_cast<const char*>(data), size);
    }
    // Takes the next complete record. Broken: a length of 0 or above DRV_RECORD_MAX (the
    // stream cannot be resynchronised); the reader stays broken.
    Result next(HarnessRecord& record);

  private:
    std::string buffer_;
    std::size_t start_ = 0;  // first unconsumed byte of buffer_
    bool broken_ = false;
};

}  // namespace platform
