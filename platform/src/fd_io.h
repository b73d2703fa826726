// Writing a whole buffer to a descriptor, going on after signals and short writes.
#pragma once

#include <string_view>

namespace platform {

// write(2) until all of `data` is written; false when a call fails or writes nothing (errno
// tells why).
bool writeAll(int fd, std::string_view data);
// The same with send(2) and MSG_NOSIGNAL, so that a peer that went away gives an error instead
// of SIGPIPE.
bool sendAll(int fd, std::string_view data);

}  // namespace platform
