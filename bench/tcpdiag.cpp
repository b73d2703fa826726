/*
 * Opens a netlink sock_diag socket, asks the kernel to dump every established IPv4 TCP socket with
 * its tcp_info, and walks the reply datagrams, keeping each socket whose local address and port
 * match. NetlinkSocket owns the descriptor and closes it when the query ends. infoOf finds the
 * tcp_info attribute inside one message. Every failure returns whatever was gathered so far.
 */
#include "bench/tcpdiag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace bench {
namespace {

constexpr unsigned kTcpEstablished = 1;  // the kernel's TCP_ESTABLISHED state number

class NetlinkSocket {
  public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// The tcp_info attribute of one diagnostics message, or nullptr.
const tcp_info* infoOf(const nlmsghdr* header, std::size_t* length) {
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // The attribute bytes that follow the inet_diag_msg; RTA_OK stops the walk once no whole
    // attribute header is left.
    int left = static_cast<int>(header->nlmsg_len) - NLMSG_LENGTH(sizeof *msg);
    for (auto* attr = reinterpret_cast<const rtattr*>(msg + 1); RTA_OK(attr, left);
         attr = RTA_NEXT(attr, left)) {
        if (attr->rta_type == INET_DIAG_INFO) {
            *length = RTA_PAYLOAD(attr);
            return static_cast<const tcp_info*>(RTA_DATA(attr));
        }
    }
    return nullptr;
}

}  // namespace

std::map<std::uint16_t, std::uint64_t> tcpBytesReceived(const std::string& ip, std::uint16_t port) {
    std::map<std::uint16_t, std::uint64_t> result;
    in_addr wanted{};
    if (::inet_pton(AF_INET, ip.c_str(), &wanted) != 1) return result;
    NetlinkSocket nl;
    if (nl.get() < 0) return result;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    // idiag_states is a bitmask indexed by state number, so 1u << 1 selects established sockets
    // only.
    query.request.idiag_states = 1u << kTcpEstablished;
    // Bit n-1 of idiag_ext requests extension n, here the tcp_info attribute.
    query.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return result;

    alignas(nlmsghdr) char buffer[32768];
    // A dump can span several datagrams, so reading goes on until NLMSG_DONE, an NLMSG_ERROR, or
    // recv returning zero or failing.
    for (;;) {
        const ssize_t n = ::recv(nl.get(), buffer, sizeof buffer, 0);
        if (n <= 0) return result;
        int left = static_cast<int>(n);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR)
                return result;
            const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            // Both sides are in network byte order: idiag_src[0] holds the IPv4 address as s_addr
            // does, and only the port needs ntohs.
            if (msg->id.idiag_src[0] != wanted.s_addr || ntohs(msg->id.idiag_sport) != port)
                continue;
            std::size_t length = 0;
            const tcp_info* info = infoOf(header, &length);
            // Older kernels send a shorter tcp_info without the byte counters.
            if (!info || length < offsetof(tcp_info, tcpi_bytes_received) + sizeof(__u64)) continue;
            // The attribute payload is only 4-byte aligned, so memcpy reads the 64-bit counter
            // without assuming 8-byte alignment.
            __u64 bytes = 0;
            std::memcpy(
                &bytes,
                reinterpret_cast<const char*>(info) + offsetof(tcp_info, tcpi_bytes_received),
                sizeof bytes);
            // Keyed by remote port, so if two matching sockets share one, the one listed later
            // wins.
            result[ntohs(msg->id.idiag_dport)] = bytes;
        }
    }
}

}  // namespace bench
