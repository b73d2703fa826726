// Where the emulated IPX network (VSP_IPX_HUB) plugs into the sockets stand-in. Every IPX or SPX
// socket is a TCP link to the hub (ipx_link.h); its descriptor is the SOCKET. winsock.cpp hands
// the calls on IPX sockets here: all of them while the link carries hub records (datagram
// sockets, and SPX sockets before they are connected); for a connected SPX socket only the
// address calls and options, its bytes then going the stream path of any TCP socket.
#pragma once

#include "platform/winsock.h"

namespace platform::winsock {

// socket(AF_IPX, type, protocol). Gives the new socket, or INVALID_SOCKET with the last error
// set: WSAEAFNOSUPPORT while this machine has no IPX network (VSP_IPX_HUB unset), WSAENETDOWN
// when the hub cannot be reached.
SOCKET openIpxSocket(int type, int protocol);

namespace ipx {

bool isIpx(int fd);     // an IPX or SPX socket
bool isFramed(int fd);  // its link carries hub records
// Completes an SPX connect whose answer has arrived. True when the socket is now a connected
// SPX stream (its bytes take the stream path).
bool settle(int fd);

int bind(int fd, const sockaddr* name, int length);
int listen(int fd);
SOCKET accept(int fd, sockaddr* address, int* length);
int connect(int fd, const sockaddr* name, int length);
int sendTo(int fd, const char* buffer, int length, const sockaddr* to, int toLength);
int recvFrom(int fd, char* buffer, int length, int flags, sockaddr* from, int* fromLength);
int bytesReadable(int fd, u_long* count);
// Options that IPX sockets answer themselves; *handled false hands the call to the descriptor.
int setOption(int fd, int level, int name, const char* value, int length, bool* handled);
int getOption(int fd, int level, int name, char* value, int* length, bool* handled);
int localName(int fd, sockaddr* name, int* length);
int peerName(int fd, sockaddr* name, int* length);
// closesocket: the socket's state goes (the descriptor is closed by the caller).
void forget(int fd);

}  // namespace ipx
}  // namespace platform::winsock
