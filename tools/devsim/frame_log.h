// Logging of control-protocol frames with their decoded fields.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "tools/devsim/event_log.h"

namespace devsim {

// One "frame" event: dir "rx" or "tx", the command name and code, the id, the announced length,
// the payload in hex, and the fields the command carries:
//   CMD_VER "version"; CMD_CAPS and CMD_ERROR "rsock", "lsock", "caps" (hex, the bytes after the
//   port pair); CMD_BAUD "baud" (and "baud_code" when sent as a code); CMD_FLOW "flow";
//   CMD_LINE "line"; CMD_CONTROL "control" (comma-separated operation names); CMD_STATUS
//   "status" (hex); CMD_ID "text". A payload too short for its command gets "malformed":1.
void logFrame(EventLog& log, int conn, std::string_view dir, std::uint8_t cmd, std::uint8_t id,
              std::uint8_t length, std::span<const std::uint8_t> payload);

}  // namespace devsim
