/*
 * Simulates a device's replies to UDP discovery queries. discoveryAnswer turns one query into
 * reply bytes chosen by the command byte at offset 3. DiscoveryResponder::start opens a
 * non-blocking socket on DISCOVERY_PORT and must succeed before onReadable is called. onReadable
 * drains every waiting query, logs it, and either sends the answer at once or queues it in
 * pending_. The owner's loop can wait until nextDue and then call sendDue to send queued answers
 * whose time has come.
 */
#include "tools/devsim/discovery.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace devsim {
namespace {

// 97 + 33 = 130, so the 0xE2 reply ends exactly where the last name field ends.
constexpr std::size_t kAnswerLength = 130;  // up to the end of the device name's field
constexpr std::size_t kNameField = 33;

// At most 32 bytes are copied, so the field's last byte keeps its zero from the vector and the
// name stays terminated.
void putName(std::vector<std::uint8_t>& out, std::size_t offset, const std::string& name) {
    std::memcpy(out.data() + offset, name.data(), std::min(name.size(), kNameField - 1));
}

std::string endpointText(const sockaddr_in& sa) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(sa.sin_port));
}

}  // namespace

std::vector<std::uint8_t> discoveryAnswer(const DiscoveryOptions& device, const std::uint8_t* query,
                                          std::size_t length) {
    // Fewer than 4 bytes cannot hold a command byte, and an empty reply means no answer is sent.
    if (length < 4) return {};
    std::vector<std::uint8_t> out(kAnswerLength, 0);
    // Only two port slots exist in the reply layouts, so any higher portCount is capped at 2.
    const unsigned ports = std::min<unsigned>(device.portCount, 2);
    switch (query[3]) {
        case 0xF6:
            out[3] = 0xF7;
            out[8] = static_cast<std::uint8_t>(device.productId[0]);
            out[9] = static_cast<std::uint8_t>(device.productId[1]);
            std::memcpy(out.data() + 24, device.mac.data(), 6);
            out.resize(30);
            return out;
        case 0xF8: {
            out[3] = 0xF9;
            const std::size_t offsets[2] = {24, 72};
            for (unsigned k = 0; k < ports; ++k) {
                // Ports are written low byte first: port 4001 (0x0FA1) puts 0xA1 at offset 24 and
                // 0x0F at offset 25.
                out[offsets[k]] = static_cast<std::uint8_t>(device.tcpPorts[k] & 0xFF);
                out[offsets[k] + 1] = static_cast<std::uint8_t>(device.tcpPorts[k] >> 8);
            }
            out.resize(74);
            return out;
        }
        // This reply keeps the full 130 bytes; the two port names start at 31 and 64, and the
        // device name starts at 97.
        case 0xE2: {
            out[3] = 0xD2;
            const std::size_t offsets[2] = {31, 64};
            for (unsigned k = 0; k < ports; ++k) putName(out, offsets[k], device.portNames[k]);
            putName(out, 97, device.deviceName);
            return out;
        }
        default:
            return {};
    }
}

bool DiscoveryResponder::start(std::string* error) {
    fd_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_.valid()) {
        *error = "discovery socket: " + errorText(errno);
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(DISCOVERY_PORT);
    const std::string& device = opt_.discovery.device;
    // With no device set, the socket binds to bindIp. With a device set, it binds to INADDR_ANY
    // and is narrowed by SO_BINDTODEVICE unless the device is "*".
    if (device.empty()) {
        inet_pton(AF_INET, opt_.bindIp.c_str(), &local.sin_addr);
    } else {
        // Beyond loopback only inside a namespace of a test's own (checked when the options
        // were read), and only on the interface named ("*": every one of the namespace).
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (device != "*" && ::setsockopt(fd_.get(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                                          static_cast<socklen_t>(device.size())) != 0) {
            *error = "discovery device " + device + ": " + errorText(errno);
            return false;
        }
    }
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        *error = "bind discovery " + (device.empty() ? opt_.bindIp : device) + ":" +
                 std::to_string(DISCOVERY_PORT) + ": " + errorText(errno);
        return false;
    }
    return true;
}

void DiscoveryResponder::onReadable() {
    for (;;) {
        std::uint8_t query[512];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(fd_.get(), query, sizeof query, 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        // The socket is non-blocking, so the loop ends when recvfrom reports no more datagrams (or
        // any other error).
        if (n < 0) return;
        const auto length = static_cast<std::size_t>(n);
        Line line(log_, "discovery");
        line.str("cmd", length >= 4 ? hexString(std::span(query + 3, 1)) : "")
            .str("from", endpointText(from))
            .num("bytes", static_cast<std::int64_t>(length));
        auto answer = discoveryAnswer(opt_.discovery, query, length);
        // A silent device still logs each query but never replies.
        if (opt_.discovery.silent || answer.empty()) {
            line.str("answer", "none").write();
            continue;
        }
        const int delayed = opt_.discovery.delayCommand;
        // A delayCommand below zero delays every reply. Otherwise only replies to that one command
        // byte are delayed; for example, 0xF8 delays port replies only.
        const unsigned delayMs = delayed < 0 || delayed == query[3] ? opt_.discovery.delayMs : 0;
        line.num("delay_ms", delayMs).write();
        Pending p{std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs),
                  std::move(answer), from.sin_addr.s_addr, from.sin_port};
        // Every queued reply uses the same delayMs and is pushed in arrival order. While the
        // options stay unchanged, due times therefore never decrease along the queue, which is why
        // sendDue and nextDue look only at the front.
        if (delayMs == 0)
            send(p);
        else
            pending_.push_back(std::move(p));
    }
}

// The answer is always at least 30 bytes, so reading offset 3 is in range. A failed sendto is
// logged and not retried.
void DiscoveryResponder::send(const Pending& p) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = p.addr;
    to.sin_port = p.port;
    const ssize_t n = ::sendto(fd_.get(), p.answer.data(), p.answer.size(), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    Line line(log_, "discovery_answer");
    line.str("cmd", hexString(std::span(p.answer.data() + 3, 1))).str("to", endpointText(to));
    if (n < 0) line.str("error", errorText(errno));
    line.write();
}

void DiscoveryResponder::sendDue() {
    const auto now = std::chrono::steady_clock::now();
    while (!pending_.empty() && pending_.front().due <= now) {
        send(pending_.front());
        pending_.pop_front();
    }
}

std::chrono::steady_clock::time_point DiscoveryResponder::nextDue() const {
    // With nothing queued, max() lets the caller wait without a deadline.
    return pending_.empty() ? std::chrono::steady_clock::time_point::max() : pending_.front().due;
}

}  // namespace devsim
