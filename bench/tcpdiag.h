// How many bytes a TCP peer has received, read from the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, tcp_info.tcpi_bytes_received). The sending benchmark uses it to see when
// the last byte reached devsim without asking devsim to log every byte it gets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bench {

// Bytes received so far on the established TCP connection whose local end is ip:port (an IPv4
// loopback address); nullopt when no such connection exists or the kernel does not say.
std::optional<std::uint64_t> tcpBytesReceived(const std::string& ip, std::uint16_t port);

}  // namespace bench
