// The socket calls' side of the fault table (platform/winsock_faults.h is the tests' side).
#pragma once

#include <optional>

#include "platform/winsock_faults.h"

namespace platform {

struct FiredFault {
    SocketFault fault;
    int value;
};

// Counts one call of `call` and gives the fault that is due for it, if any.
std::optional<FiredFault> takeSocketFault(SocketCall call);

}  // namespace platform
