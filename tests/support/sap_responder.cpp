/*
 * Builds SAP response datagrams and runs a thread that answers SAP queries with them. sapEntry
 * lays out one 64-byte entry, and sapResponse puts the response type in front of a run of entries.
 * The constructor opens and binds the IPX socket and records the node and network the socket
 * reports. It starts run on its own thread only after that, and the destructor joins that thread
 * before it closes the socket.
 */
#include "support/sap_responder.h"

#include <cstring>

#include "platform/wsipx.h"

namespace vsptest {

std::vector<std::uint8_t> sapEntry(std::uint16_t type, const std::string& name,
                                   std::uint32_t network, const std::uint8_t (&node)[6],
                                   std::uint16_t socket) {
    // Layout: the big-endian type in bytes 0-1, the name in 2-49 (cut to 48 bytes, zero-padded),
    // the network in 50-53, the node in 54-59 and the socket in 60-61.
    std::vector<std::uint8_t> e(64, 0);
    e[0] = static_cast<std::uint8_t>(type >> 8);
    e[1] = static_cast<std::uint8_t>(type);
    std::memcpy(e.data() + 2, name.data(), std::min<std::size_t>(name.size(), 48));
    for (int i = 0; i < 4; ++i) e[50 + i] = static_cast<std::uint8_t>(network >> (24 - 8 * i));
    std::memcpy(e.data() + 54, node, 6);
    e[60] = static_cast<std::uint8_t>(socket >> 8);
    e[61] = static_cast<std::uint8_t>(socket);
    e[63] = 1;  // hops
    return e;
}

std::vector<std::uint8_t> sapResponse(const std::vector<std::vector<std::uint8_t>>& entries) {
    std::vector<std::uint8_t> d = {0x00, 0x02};
    for (const auto& e : entries) d.insert(d.end(), e.begin(), e.end());
    return d;
}

SapResponder::SapResponder(std::vector<std::vector<std::uint8_t>> replies,
                           std::chrono::milliseconds gap)
    : replies_(std::move(replies)), gap_(gap) {
    const SOCKET s = socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX);
    // Stored before the check, so the destructor sees INVALID_SOCKET and skips closesocket; ready_
    // stays false and no thread starts.
    socket_ = s;
    if (s == INVALID_SOCKET) return;
    const BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_ipx sa{};
    sa.sa_family = AF_IPX;
    sa.sa_socket = htons(0x0452);
    int length = sizeof sa;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length) != 0)
        return;
    std::memcpy(node_, sa.sa_nodenum, 6);
    // The network's four bytes fold in most significant first, so bytes 01 02 03 04 give
    // 0x01020304.
    for (int i = 0; i < 4; ++i)
        network_ = (network_ << 8) | static_cast<std::uint8_t>(sa.sa_netnum[i]);
    ready_ = true;
    thread_ = std::thread([this] { run(); });
}

SapResponder::~SapResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
}

void SapResponder::run() {
    while (!stop_) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(socket_, &set);
        timeval tv{0, 50000};
        // The 50 ms time-out bounds how long stop_ can go unseen; an error or a time-out just
        // loops.
        if (select(0, &set, nullptr, nullptr, &tv) != 1) continue;
        char query[64];
        sockaddr_ipx from{};
        int fromLength = sizeof from;
        const int n = recvfrom(socket_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from),
                               &fromLength);
        // Only a 4-byte datagram starting 0x00 0x01 is a query. It is counted before the replies
        // go out, so a test can see the count rise before the answers arrive.
        if (n != 4 || query[0] != 0 || query[1] != 1) continue;
        ++queries_;
        for (std::size_t i = 0; i < replies_.size(); ++i) {
            if (i > 0 && gap_.count() > 0) std::this_thread::sleep_for(gap_);
            const auto& reply = replies_[i];
            sendto(socket_, reinterpret_cast<const char*>(reply.data()),
                   static_cast<int>(reply.size()), 0, reinterpret_cast<sockaddr*>(&from),
                   fromLength);
        }
    }
}

}  // namespace vsptest
