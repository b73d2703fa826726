// WSAIoctl: the interface list, from getifaddrs (or the list a test set).
#include <cstring>
#include <mutex>

#include "platform/interface_list.h"
#include "socket_os.h"
#include "winsock_internal.h"

using namespace platform::winsock;
namespace os = platform::sockos;

namespace {

// Guards testList. It is held only while the test list is read or replaced, never while the
// machine's interfaces are queried.
std::mutex testListLock;
// When this holds a value, interfaceList returns that value in place of the machine's list, even
// if it is an empty vector. Setting it back to nullopt restores the machine's list.
std::optional<std::vector<platform::TestInterface>> testList;  // guarded by testListLock

// Puts the IPv4 address into AddressIn with a zero port. The address is kept in the byte order it
// arrives in.
sockaddr_gen addressSlot(ULONG addr) {
    sockaddr_gen slot{};
    slot.AddressIn.sin_family = AF_INET;
    slot.AddressIn.sin_addr.s_addr = addr;
    return slot;
}

INTERFACE_INFO entryOf(const platform::TestInterface& i) {
    INTERFACE_INFO entry{};
    entry.iiFlags = i.flags;
    entry.iiAddress = addressSlot(i.addr);
    entry.iiBroadcastAddress = addressSlot(i.broadcast);
    entry.iiNetmask = addressSlot(i.netmask);
    return entry;
}

// The machine's list, or the test's. 0 or -errno.
int interfaceList(std::vector<platform::TestInterface>* list) {
    {
        // The lock covers only the copy. It is released before os::listInterfaces runs, so a slow
        // query never blocks SetInterfaceListForTests.
        const std::lock_guard lock(testListLock);
        if (testList) {
            *list = *testList;
            return 0;
        }
    }
    std::vector<os::InterfaceAddress> found;
    if (const int rc = os::listInterfaces(&found); rc < 0) return rc;
    // The list is cleared only after the query succeeded. On failure the caller's vector is left
    // as it was.
    list->clear();
    for (const auto& f : found) {
        ULONG flags = 0;
        if (f.up) flags |= IFF_UP;
        if (f.broadcastCapable) flags |= IFF_BROADCAST;
        if (f.loopback) flags |= IFF_LOOPBACK;
        if (f.pointToPoint) flags |= IFF_POINTTOPOINT;
        if (f.multicast) flags |= IFF_MULTICAST;
        // This aggregate initialiser depends on TestInterface's members being declared in the
        // order addr, netmask, broadcast, flags.
        list->push_back({f.addr, f.netmask, f.broadcast, flags});
    }
    return 0;
}

}  // namespace

void platform::SetInterfaceListForTests(std::optional<std::vector<TestInterface>> list) {
    const std::lock_guard lock(testListLock);
    testList = std::move(list);
}

int WSAIoctl(SOCKET s, DWORD code, void* /*in*/, DWORD /*inLength*/, void* out, DWORD outLength,
             DWORD* bytesReturned, void* overlapped, void* completion) {
    // started() sets WSANOTINITIALISED itself, so this path returns without calling fail.
    if (!started()) return SOCKET_ERROR;
    const int fd = fdOf(s);
    if (fd < 0) return fail(WSAENOTSOCK);
    if (const int rc = os::isSocket(fd); rc < 0) return failErrno(rc);
    if (overlapped != nullptr || completion != nullptr) return fail(WSAEINVAL);
    // Only the interface list is served, and the input buffer is never read.
    if (code != SIO_GET_INTERFACE_LIST) return fail(WSAEINVAL);
    if (bytesReturned == nullptr) return fail(WSAEFAULT);
    std::vector<platform::TestInterface> list;
    if (const int rc = interfaceList(&list); rc < 0) return failErrno(rc);
    // The size is one INTERFACE_INFO per interface. For example, three interfaces need 3 *
    // sizeof(INTERFACE_INFO) bytes, with no header.
    const DWORD needed = static_cast<DWORD>(list.size() * sizeof(INTERFACE_INFO));
    // A buffer that is too small fails with WSAEFAULT and leaves *bytesReturned unset. The caller
    // learns nothing of the size it needs.
    if (out == nullptr || outLength < needed) return fail(WSAEFAULT);
    auto* entries = static_cast<unsigned char*>(out);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const INTERFACE_INFO entry = entryOf(list[i]);
        // The entries are copied byte by byte because `out` need not be aligned for
        // INTERFACE_INFO.
        std::memcpy(entries + i * sizeof entry, &entry, sizeof entry);
    }
    *bytesReturned = needed;
    return 0;
}
