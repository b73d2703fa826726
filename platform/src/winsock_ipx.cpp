// Address family 6. Until the emulated IPX network is reachable from here, opening an IPX or SPX
// socket fails as it does on a machine without the IPX protocol installed. The hub client will
// replace this body; the other socket calls will then route IPX sockets to it.
#include "winsock_ipx.h"

namespace platform::winsock {

SOCKET openIpxSocket(int /*type*/, int /*protocol*/) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
}

}  // namespace platform::winsock
