/*
 * Runs the discovery on one interface. It opens a UDP socket with broadcast enabled and binds it
 * to the interface's address on an ephemeral port. It sends one discover query to the requested
 * address and device port, then reads replies until a silence timeout, the overall limit,
 * cancellation or the device cap. Each reply that decodes becomes a DeviceRecord with the sender's
 * address and subnet reachability, plus a port count from the product table.
 */
#include "config/discovery/collect.h"

#include <cstring>

#include "config/discovery/socket_wait.h"
#include "platform/owned_socket.h"
#include "platform/winsock.h"

namespace discovery {
namespace {

sockaddr_in endpointOf(ULONG addr, USHORT port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr;
    return sa;
}

bool searchable(const NetInterface& nic) {
    return nic.addr != 0 && !(nic.flags & IFF_LOOPBACK) && (nic.flags & IFF_UP) &&
           (nic.flags & IFF_BROADCAST);
}

}  // namespace

std::vector<DeviceRecord> CollectDevices(const NetInterface& nic, const SearchRequest& request,
                                         const std::atomic<bool>& cancelled) {
    std::vector<DeviceRecord> found;
    OwnedSocket s(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!s) return found;
    const BOOL on = 1;
    setsockopt(s.get(), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
    if (!searchable(nic)) return found;
    const sockaddr_in local = endpointOf(nic.addr, 0);
    // Binding to the interface's own address makes the query leave through that interface, where
    // its replies then arrive.
    if (bind(s.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return found;
    const auto query = MakeQuery(kDiscover);
    const sockaddr_in to = endpointOf(request.discoverAddr, request.devicePort);
    if (sendto(s.get(), reinterpret_cast<const char*>(query.data()), static_cast<int>(query.size()),
               0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == SOCKET_ERROR)
        return found;

    const auto silence = std::chrono::seconds(request.timeoutSeconds);
    // Example: with timeoutSeconds 2, each wait lasts at most 2 s after the previous reply, and
    // the whole collection ends by 4 × 2 + 1 = 9 s after the query, however often devices answer.
    const auto limit = Clock::now() + kCollectLimitFactor * silence + std::chrono::seconds(1);
    while (found.size() < kMaxDevicesPerInterface) {
        const auto deadline = std::min(Clock::now() + silence, limit);
        // Timeouts, cancellation and wait errors all end the collection with whatever has been
        // gathered so far.
        if (WaitReadable(s.get(), deadline, [&] { return cancelled.load(); }) !=
            WaitResult::Readable)
            break;
        std::uint8_t reply[kReplyBuffer];
        sockaddr_in from{};
        int fromLength = sizeof from;
        const int n = recvfrom(s.get(), reinterpret_cast<char*>(reply), sizeof reply, 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
        // A failed receive is skipped and the loop waits again.
        if (n < 0) continue;
        DiscoverReply decoded;
        if (!DecodeDiscoverReply(std::span(reply, static_cast<std::size_t>(n)), &decoded)) continue;
        DeviceRecord& record = found.emplace_back();
        record.interfaceAddr = nic.addr;
        std::memcpy(record.productId, decoded.productId, sizeof record.productId);
        record.mac = decoded.mac;
        record.ipAddr = from.sin_addr.s_addr;
        // inet_ntoa's text is copied straight into the std::string.
        record.ip = inet_ntoa(from.sin_addr);
        record.unreachable = (from.sin_addr.s_addr & nic.netmask) != (nic.addr & nic.netmask);
        record.portCount = ProductPortCount(request.products, record.productId);
    }
    return found;
}

}  // namespace discovery
