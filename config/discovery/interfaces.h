// The machine's network interfaces as the device search sees them: the interface list of
// Windows Sockets (at most ten entries), and its text for the About box's "Interfaces" box.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace discovery {

// One IPv4 interface; addresses in network byte order, flags IFF_* of platform/winsock.h.
struct NetInterface {
    ULONG flags = 0;
    ULONG addr = 0;
    ULONG netmask = 0;
};

// The list is read into room for this many entries; a machine with more cannot list them.
constexpr int kMaxInterfaces = 10;

// Reads the interface list with WSAIoctl(SIO_GET_INTERFACE_LIST) on a UDP socket. Windows
// Sockets must be started. 0, or the Windows Sockets error (the list is then empty).
int ReadInterfaceList(std::vector<NetInterface>* list);

// An address in network byte order as dotted decimal text.
std::string DottedAddress(ULONG addr);

// "List of interfaces found on this PC:\n" and a table of address, netmask and "UP" or "DOWN".
std::string InterfaceListText(const std::vector<NetInterface>& list);

// Starts Windows Sockets, reads the list and shows its text in a box captioned "Interfaces".
// Nothing is shown when any step fails.
void ShowInterfaceList();

}  // namespace discovery
