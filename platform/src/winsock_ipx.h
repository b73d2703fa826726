// Where the emulated IPX network (VSP_IPX_HUB) plugs into the sockets stand-in.
#pragma once

#include "platform/winsock.h"

namespace platform::winsock {

// socket(AF_IPX, type, protocol). Gives the new socket, or INVALID_SOCKET with the last error
// set: WSAEAFNOSUPPORT while this machine has no IPX network.
SOCKET openIpxSocket(int type, int protocol);

}  // namespace platform::winsock
