/*
 * Starts ipxhub on an ephemeral loopback port and learns that port from the "ready port=" line on
 * its output.
 */
#include "support/ipxhub_support.h"

#include <cstdio>

namespace vsptest {

IpxHub::IpxHub(std::uint32_t network, TempEnv* env) : network_(network) {
    char text[16];
    // Eight uppercase hex digits, e.g. 0x0000ABCD gives "0000ABCD".
    std::snprintf(text, sizeof text, "%08X", network);
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{binPath("ipxhub"), "--listen", "127.0.0.1:0", "--network", text});
    waitUntil(
        [&] {
            const std::string out = process_->out();
            const auto pos = out.find("ready port=");
            // Waits for the newline after the marker, so a half-written number is never parsed.
            // Until then the wait ends early only if ipxhub has exited, which leaves port_ at 0.
            if (pos == std::string::npos || out.find('\n', pos) == std::string::npos)
                return !process_->running();
            unsigned port = 0;
            if (std::sscanf(out.c_str() + pos, "ready port=%u", &port) == 1)
                port_ = static_cast<std::uint16_t>(port);
            return true;
        },
        std::chrono::seconds(10));
    if (env && port_) env->set("VSP_IPX_HUB", address());
}

}  // namespace vsptest
