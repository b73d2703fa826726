/*
 * Reads the IPv4 interface list from Windows Sockets into NetInterface values, formats it as a
 * tab-aligned table, and shows that table in a message box. ReadInterfaceList needs Windows
 * Sockets already started, while ShowInterfaceList starts and ends it around its own read.
 */
#include "config/discovery/interfaces.h"

#include <cstdio>
#include <cstring>

#include "platform/msgbox.h"
#include "platform/owned_socket.h"
#include "platform/winsock.h"

namespace discovery {

std::string DottedAddress(ULONG addr) {
    in_addr a;
    a.s_addr = addr;
    // inet_ntoa's result is copied into the returned string at once, before another call can
    // overwrite it.
    return inet_ntoa(a);
}

int ReadInterfaceList(std::vector<NetInterface>* list) {
    list->clear();
    // Any UDP socket will do here; it only carries the ioctl.
    OwnedSocket s(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!s) return WSAGetLastError();
    INTERFACE_INFO entries[kMaxInterfaces];
    DWORD bytes = 0;
    if (WSAIoctl(s.get(), SIO_GET_INTERFACE_LIST, nullptr, 0, entries, sizeof entries, &bytes,
                 nullptr, nullptr) != 0)
        return WSAGetLastError();
    // The entry count comes from the bytes written, so three entries fill 3 *
    // sizeof(INTERFACE_INFO) bytes, and the bound of ten keeps the loop inside entries.
    const std::size_t count = bytes / sizeof(INTERFACE_INFO);
    for (std::size_t i = 0; i < count && i < kMaxInterfaces; ++i)
        list->push_back({entries[i].iiFlags, entries[i].iiAddress.AddressIn.sin_addr.s_addr,
                         entries[i].iiNetmask.AddressIn.sin_addr.s_addr});
    return 0;
}

std::string InterfaceListText(const std::vector<NetInterface>& list) {
    std::string text =
        "List of interfaces found on this PC:\n"
        "IP Address\t\tNet Mask\t\t\tStatus\n"
        "===============\t===============\t======";
    for (const auto& i : list) {
        const char* status = (i.flags & IFF_UP) ? "UP" : "DOWN";
        const std::string addr = DottedAddress(i.addr), mask = DottedAddress(i.netmask);
        char line[96];
        // 96 bytes hold two 15-character dotted addresses, "UP" or "DOWN", " (loopback)" and the
        // tabs; snprintf truncates anything longer.
        std::snprintf(line, sizeof line,
                      (i.flags & IFF_LOOPBACK) ? "\n%s (loopback)\t%s\t\t%s" : "\n%s\t\t%s\t\t%s",
                      addr.c_str(), mask.c_str(), status);
        text += line;
    }
    return text;
}

void ShowInterfaceList() {
    WSADATA data;
    // Nothing is shown when Windows Sockets fails to start, and WSACleanup runs only after a
    // successful start.
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    std::vector<NetInterface> list;
    if (ReadInterfaceList(&list) == 0)
        MessageBoxA(nullptr, InterfaceListText(list).c_str(), "Interfaces", MB_OK);
    WSACleanup();
}

}  // namespace discovery
