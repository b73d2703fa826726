// How many bytes a TCP peer has received, read from the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, tcp_info.tcpi_bytes_received). The sending benchmark uses it to see when
// the last byte reached devsim without asking devsim to log every byte it gets.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace bench {

// The established TCP connections whose local end is ip:port (an IPv4 address), by the remote
// end's port, each with the bytes it has received so far. Empty when there are none or the
// kernel does not say.
std::map<std::uint16_t, std::uint64_t> tcpBytesReceived(const std::string& ip, std::uint16_t port);

}  // namespace bench
