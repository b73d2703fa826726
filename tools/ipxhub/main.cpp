// ipxhub: the emulated IPX network. Processes attach through VSP_IPX_HUB=127.x.y.z:PORT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "tools/ipxhub/hub.h"

namespace {

// Printed to stdout for --help and appended to the message for a bad argument.
const char* kUsage = R"(usage: ipxhub [--listen 127.x.y.z:PORT] [--network HEX]

The emulated IPX network: IPX datagram and SPX stream sockets of the processes started with
VSP_IPX_HUB=ADDR:PORT attach here. Listens on loopback only (default 127.0.0.1:0, any free
port); --network sets the network number (8 hexadecimal digits, default 00000001).
Prints "ready port=PORT network=XXXXXXXX" once listening; exits on SIGTERM or SIGINT.
)";

bool parseListen(std::string_view text, in_addr* ip, std::uint16_t* port) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string host(text.substr(0, colon));
    if (inet_pton(AF_INET, host.c_str(), ip) != 1) return false;
    // s_addr is in network order; ntohl puts the first octet in the top byte, so any 127.x.y.z
    // shifted right by 24 gives 127.
    if ((ntohl(ip->s_addr) >> 24) != 127) return false;  // loopback only, always
    unsigned value = 0;
    const auto rest = text.substr(colon + 1);
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || end != rest.data() + rest.size() || value > 65535) return false;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    in_addr ip{htonl(INADDR_LOOPBACK)};
    std::uint16_t port = 0;
    std::uint32_t network = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The next argument when there is one; the options that use it step i past it.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--listen" && value && parseListen(value, &ip, &port)) {
            ++i;
        } else if (arg == "--network" && value) {
            const std::string_view text = value;
            const auto [end, ec] =
                std::from_chars(text.data(), text.data() + text.size(), network, 16);
            // from_chars in base 16 takes no "0x" prefix. More than 8 digits is refused even when
            // the value would fit, e.g. "000000001".
            if (ec != std::errc() || end != text.data() + text.size() || text.size() > 8) {
                std::fprintf(stderr, "ipxhub: bad network number %s\n", value);
                return 2;
            }
            ++i;
        } else {
            std::fprintf(stderr, "ipxhub: bad argument %s\n%s", argv[i], kUsage);
            return 2;
        }
    }

    // SIGTERM and SIGINT are blocked before signalfd so that they wait as readable events on
    // stopFd, which run watches, instead of ending the process. SIGPIPE is ignored so a write to a
    // closed connection fails with an error rather than killing the hub.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    const int stopFd = signalfd(-1, &stop, SFD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = ip;
    sa.sin_port = htons(port);
    if (stopFd < 0 || fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, 64) != 0) {
        std::fprintf(stderr, "ipxhub: listen: %s\n", std::strerror(errno));
        return 1;
    }
    // With port 0 the kernel picks a free port; reading the address back makes the ready line show
    // the real one.
    socklen_t length = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    std::printf("ready port=%u network=%08X\n", ntohs(sa.sin_port), network);
    std::fflush(stdout);

    // The network number in big-endian byte order, e.g. 0x00000001 becomes {0, 0, 0, 1}.
    const std::array<std::uint8_t, 4> net = {
        static_cast<std::uint8_t>(network >> 24), static_cast<std::uint8_t>(network >> 16),
        static_cast<std::uint8_t>(network >> 8), static_cast<std::uint8_t>(network)};
    ipxhub::Hub hub(net, fd);
    const int status = hub.run(stopFd);
    ::close(fd);
    return status;
}
