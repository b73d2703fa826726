// The machine-readable form of `vspctl status --json`: one JSON object with an array of ports, for
// monitoring scripts. Pure code: the caller asks the engine and fills the records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vspctl {

// The service a connected or reconnecting port uses.
struct ServiceInUse {
    unsigned slot = 0;    // 0 to 3, as in "<COMn>.Service<slot>"
    std::string kind;     // "IP" or "IPX"
    std::string address;  // as configured: "host:port", an IPX service name or address
};

struct PortRecord {
    unsigned index = 0;
    std::string name;   // COM name, such as "COM5"
    std::string state;  // "unknown", "not_loaded", "idle", "connected" or "reconnecting"
    std::string text;   // the state as vspctl status prints it
    std::optional<ServiceInUse> service;
    // Bytes of the port's current or last connection, since it came up; absent when the engine
    // did not answer the byte-count query (an engine older than the query).
    std::optional<std::uint64_t> bytesToServer;
    std::optional<std::uint64_t> bytesFromServer;
};

// `text` as a JSON string, quotes included. Settings texts are bytes of the system's code page,
// not necessarily UTF-8: bytes from 0x80 up are written as \u0080 to \u00FF (read as Latin-1), so
// the output is always valid JSON.
std::string jsonString(std::string_view text);

// {"ports":[{...},...]} and a line break.
std::string statusJson(const std::vector<PortRecord>& ports);

}  // namespace vspctl
