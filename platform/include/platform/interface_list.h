// Replacing the machine's interface list, for tests.
//
// WSAIoctl(SIO_GET_INTERFACE_LIST) reports the machine's IPv4 addresses. Tests of the code that
// reads the list set a list of their own here, so that they see the entries they need (an
// interface that is down, one without broadcast, more than fit a buffer) without touching the
// machine's network. The list is process-wide; an empty optional goes back to the machine's.
#pragma once

#include <optional>
#include <vector>

#include "platform/wintypes.h"

namespace platform {

struct TestInterface {
    ULONG addr = 0;       // network byte order
    ULONG netmask = 0;    // network byte order
    ULONG broadcast = 0;  // network byte order
    ULONG flags = 0;      // IFF_* of platform/winsock.h
};

void SetInterfaceListForTests(std::optional<std::vector<TestInterface>> list);

}  // namespace platform
