/*
 * Turns devsim's command line into an Options value: each argument is matched by name, its value
 * read and range-checked on the spot, and the first bad one ends parsing with a message.
 * Single-valued options keep the last value given, while --service, --data-port, --raw-port,
 * --call-in and --ipx-service add one entry for each use. Only after the whole line has been read
 * is --discovery-device checked against the named-namespace rule, so the order of flags never
 * changes that outcome.
 */
#include "tools/devsim/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "tools/devsim/discovery.h"
#include "tools/devsim/named_netns.h"

namespace devsim {

// The text printed for --help; an option added to or changed in parseOptions needs its line here
// as well.
const char* usageText() {
    return R"(usage: devsim [options]

Device-server simulator: answers the redirector engine's control connection, data
connections and in-band commands over TCP, on loopback addresses only, and logs what it sees.

Addresses and ports:
  --bind ADDR             address to listen on and call in from; any 127.x.y.z address
                          (default 127.0.0.1). The engine always uses TCP port 11000 and
                          service port + 11000, so parallel runs each take their own address.
  --control-port PORT     control connection port (default 11000; 0 = any free port)
  --no-control            do not listen on the control port: connections to it are refused
  --service PORT          serve service PORT: a data port on PORT + 11000 (repeatable)
  --data-port PORT        a data port on PORT itself (0 = any free port; repeatable)
  --raw-port PORT         a raw port on PORT (0 = any free port; repeatable): no protocol, no
                          in-band parsing, no CMD_CAPS; data is echoed
  --call-in [ADDR:]PORT   connect out to a listening port of the engine (ADDR in 127.0.0.0/8,
                          default 127.0.0.1) from the --bind address; the connection then
                          acts as a data connection (repeatable)
  --call-in-retry-ms MS   pause before calling in again after a failed or closed call
                          (default 500)
  --call-in-once          do not call in again once a call-in connection has closed

IPX (on the emulated IPX network named by VSP_IPX_HUB):
  --ipx-service NAME:SOCKET[:TYPE]
                          advertise NAME (service type TYPE, default 052C; hexadecimal) in
                          answers to SAP general service queries, and serve SPX data
                          connections on SOCKET + 1000 (hexadecimal): echo and in-band commands,
                          as on a data port (repeatable)

Control protocol:
  --version N             version byte of the CMD_VER answer (default 3)
  --caps HEX              capability bytes of CMD_CAPS (default 0102)
  --caps-delay-ms MS      delay CMD_CAPS by MS after the data connection opened (default 0)
  --no-caps               never send CMD_CAPS, so no channel gets bound
  --caps-as-error         bind channels with CMD_ERROR instead of CMD_CAPS
  --caps-wrong-pair       send CMD_CAPS naming a port pair that no channel has (lsock + 1)
  --first-id N            first channel id handed out (default 0; 255 is never used)
  --id TEXT               send CMD_ID with TEXT after binding each channel
  --status HEX            status bytes answering a status request (default 00)
  --no-status             leave status requests unanswered
  --control-reset-after-ms MS
                          reset each control connection (RST) MS milliseconds after it opened
  --control-stall         stop reading a control connection once it has bound a channel, with
                          a small receive buffer, so that the engine's frames back up

Data connections:
  --greeting HEX          bytes to send on every new data or raw connection
  --no-echo               do not echo received data
  --close-after-bytes N   close a data or raw connection once it has received N bytes
  --close-after-ms MS     close a data or raw connection MS milliseconds after it opened
  --aes-key HEX           the ports are encrypted with this key (32, 48 or 64 hexadecimal
                          digits): data and raw connections carry records as
                          docs/encryption.md describes; received data is opened, echoed
                          sealed again, and the greeting is sealed too. A record that fails is
                          logged ("aes_refused") and the connection is closed

Device search (UDP 30718: discover 0xF6, TCP ports 0xF8, names 0xE2):
  --discovery             answer the device search's queries on the --bind address
  --discovery-device IF   answer them on interface IF (* = every interface) instead,
                          broadcasts included; only inside a named network namespace
                          (ip netns add, ip netns exec)
  --product-id XX         the two-character product id (default X1)
  --mac HEX               the MAC address, six bytes (default 020000000001)
  --device-name TEXT      the device name (default devsim; at most 32 characters)
  --port-name TEXT        a serial port name, first then second (default "Port 1", "Port 2")
  --tcp-port PORT         a serial port's TCP port, first then second (default 10001, 10002)
  --port-count N          serial ports answered for, 0 to 2 (default 1)
  --discovery-silent      log the queries but answer none
  --discovery-delay-ms MS send every answer MS milliseconds late
  --discovery-delay-cmd HEX
                          hold back only the answers to this query (f6, f8 or e2)

Output:
  --log FILE              append a JSON object per event (one line each, flushed) to FILE
  --help                  show this text

Once listening, devsim prints one line on standard output:
  ready bind=ADDR control=PORT|none data=PORT,... raw=PORT,... [ipx=NETWORK:NODE]
with the ports actually bound, in the order given. Data connections that are not yet bound to
a control channel are read as in-band (version 2) streams: two-byte commands are logged and
not echoed; a doubled 0xFF is data. devsim exits cleanly on SIGTERM or SIGINT.
Exit status: 0 after SIGTERM or SIGINT, 2 for a wrong option, 1 when an address cannot be
bound or the log cannot be opened.
)";
}

namespace {

// Accepts only plain decimal digits: from_chars rejects a sign, spaces and a "0x" prefix, and any
// trailing character fails the end check. "70000" with max 65535 is refused, as is a value too
// large for 64 bits.
bool parseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t* out) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // text.empty() is tested as well, so "" never yields 0.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > max)
        return false;
    *out = value;
    return true;
}

// Each pair of characters becomes one byte, in either letter case: "0a0B" gives {0x0A, 0x0B},
// while an odd length or a non-hex character, as in "0g", fails. The vector is cleared first, so a
// failed parse can leave it partly filled.
bool parseHex(std::string_view text, std::vector<std::uint8_t>* out) {
    if (text.size() % 2 != 0) return false;
    out->clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        std::uint8_t byte = 0;
        // Exactly two digits go into a uint8_t, which cannot overflow, since "ff" is 255.
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
        if (ec != std::errc() || end != text.data() + i + 2) return false;
        out->push_back(byte);
    }
    return true;
}

}  // namespace

bool isLoopbackAddress(const std::string& ip) {
    in_addr addr{};
    if (inet_pton(AF_INET, ip.c_str(), &addr) != 1) return false;
    return (ntohl(addr.s_addr) >> 24) == 127;
}

// Returns the parsed options, or nullopt with either *help set or *error describing the first
// problem.
std::optional<Options> parseOptions(int argc, char** argv, std::string* error, bool* help) {
    Options opt;
    *help = false;
    // These counters fill the first and then the second serial-port slot, for --port-name and
    // --tcp-port independently.
    int portNamesGiven = 0, tcpPortsGiven = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        // Options that take a value read it here; a missing one is an error.
        auto value = [&](std::string_view* out) {
            // The value is taken by advancing i, so it is never read again as an option name.
            if (i + 1 >= argc) {
                *error = std::string(name) + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        // Reads the value as a decimal number no larger than max; the message quotes both the
        // limit and the text.
        auto number = [&](std::uint64_t max, std::uint64_t* out) {
            std::string_view text;
            if (!value(&text)) return false;
            if (!parseUnsigned(text, max, out)) {
                *error = std::string(name) + ": not a number up to " + std::to_string(max) + ": '" +
                         std::string(text) + "'";
                return false;
            }
            return true;
        };
        auto hex = [&](std::vector<std::uint8_t>* out) {
            std::string_view text;
            if (!value(&text)) return false;
            if (!parseHex(text, out)) {
                *error = std::string(name) + ": not hexadecimal bytes: '" + std::string(text) + "'";
                return false;
            }
            return true;
        };
        std::uint64_t n = 0;
        std::string_view text;

        // --help returns at once, so options after it go unchecked, while an error in an option
        // before it is reported instead of the help.
        if (name == "--help" || name == "-h") {
            *help = true;
            return std::nullopt;
        } else if (name == "--bind") {
            if (!value(&text)) return std::nullopt;
            opt.bindIp = std::string(text);
            if (!isLoopbackAddress(opt.bindIp)) {
                *error = "--bind: not a loopback address (127.x.y.z): '" + opt.bindIp + "'";
                return std::nullopt;
            }
        } else if (name == "--control-port") {
            if (!number(65535, &n)) return std::nullopt;
            opt.controlPort = static_cast<std::uint16_t>(n);
        } else if (name == "--no-control") {
            opt.control = false;
        } else if (name == "--service") {
            // The limit leaves room for the offset added below, so the stored port never passes
            // 65535.
            if (!number(65535 - DATA_PORT_OFFSET, &n)) return std::nullopt;
            opt.dataPorts.push_back(static_cast<std::uint16_t>(n + DATA_PORT_OFFSET));
        } else if (name == "--data-port") {
            if (!number(65535, &n)) return std::nullopt;
            opt.dataPorts.push_back(static_cast<std::uint16_t>(n));
        } else if (name == "--raw-port") {
            if (!number(65535, &n)) return std::nullopt;
            opt.rawPorts.push_back(static_cast<std::uint16_t>(n));
        } else if (name == "--ipx-service") {
            // NAME:SOCKET[:TYPE], numbers in hexadecimal.
            if (!value(&text)) return std::nullopt;
            IpxService service;
            // first and second are the positions of the first two colons; with no colon, second
            // stays npos too, and the check below fails on first before any substring is taken.
            const auto first = text.find(':');
            const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
            service.name = std::string(text.substr(0, first));
            // Parses one hexadecimal field, rejecting an empty field, trailing text and values
            // over 0xFFFF such as "10000".
            auto hex16 = [](std::string_view t, std::uint16_t* out) {
                unsigned v = 0;
                const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
                if (ec != std::errc() || end != t.data() + t.size() || t.empty() || v > 0xFFFF)
                    return false;
                *out = static_cast<std::uint16_t>(v);
                return true;
            };
            // "ECHO:4000:052C" gives name ECHO, socket 0x4000 and type 0x052C; "ECHO:4000" leaves
            // the type as IpxService sets it; ":4000" and a name longer than 48 characters are
            // refused.
            const bool ok =
                first != std::string_view::npos && !service.name.empty() &&
                service.name.size() <= 48 &&
                hex16(
                    text.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                            : second - first - 1),
                    &service.socket) &&
                (second == std::string_view::npos || hex16(text.substr(second + 1), &service.type));
            if (!ok) {
                *error = "--ipx-service: expected NAME:SOCKET[:TYPE] in hexadecimal: '" +
                         std::string(text) + "'";
                return std::nullopt;
            }
            opt.ipxServices.push_back(service);
        } else if (name == "--call-in") {
            if (!value(&text)) return std::nullopt;
            CallIn call;
            const auto colon = text.rfind(':');
            if (colon != std::string_view::npos) {
                call.ip = std::string(text.substr(0, colon));
                text = text.substr(colon + 1);
            }
            // The address is checked whether it came from the text or from the default.
            if (!isLoopbackAddress(call.ip)) {
                *error = "--call-in: not a loopback address (127.x.y.z): '" + call.ip + "'";
                return std::nullopt;
            }
            // Unlike the listening options, port 0 is refused, since a call-in needs a real
            // destination port.
            if (!parseUnsigned(text, 65535, &n) || n == 0) {
                *error = "--call-in: bad port '" + std::string(text) + "'";
                return std::nullopt;
            }
            call.port = static_cast<std::uint16_t>(n);
            opt.callIns.push_back(call);
        } else if (name == "--call-in-retry-ms") {
            // Millisecond options are capped at 3600000, one hour.
            if (!number(3600000, &n)) return std::nullopt;
            opt.callInRetryMs = static_cast<unsigned>(n);
        } else if (name == "--call-in-once") {
            opt.callInOnce = true;
        } else if (name == "--version") {
            if (!number(255, &n)) return std::nullopt;
            opt.version = static_cast<std::uint8_t>(n);
        } else if (name == "--caps") {
            if (!hex(&opt.caps)) return std::nullopt;
            // The caps payload may hold at most 251 bytes, the limit its message states.
            if (opt.caps.size() > 251) {
                *error = "--caps: at most 251 bytes fit in a frame";
                return std::nullopt;
            }
        } else if (name == "--caps-delay-ms") {
            if (!number(3600000, &n)) return std::nullopt;
            opt.capsDelayMs = static_cast<unsigned>(n);
        } else if (name == "--no-caps") {
            opt.sendCaps = false;
        } else if (name == "--caps-as-error") {
            opt.capsAsError = true;
        } else if (name == "--caps-wrong-pair") {
            opt.capsWrongPair = true;
        } else if (name == "--first-id") {
            // The highest first id is 254, because channel id 255 is never handed out.
            if (!number(254, &n)) return std::nullopt;
            opt.firstId = static_cast<std::uint8_t>(n);
        } else if (name == "--id") {
            if (!value(&text)) return std::nullopt;
            // The limit counts bytes of the argument, so text with multibyte characters fits fewer
            // characters.
            if (text.size() > 254) {
                *error = "--id: at most 254 characters fit in a frame";
                return std::nullopt;
            }
            opt.idText = std::string(text);
        } else if (name == "--status") {
            if (!hex(&opt.status)) return std::nullopt;
            // As with --id and --caps, the byte limit is checked only after the hex has parsed.
            if (opt.status.size() > 255) {
                *error = "--status: at most 255 bytes fit in a frame";
                return std::nullopt;
            }
        } else if (name == "--no-status") {
            opt.answerStatus = false;
        } else if (name == "--control-reset-after-ms") {
            if (!number(3600000, &n)) return std::nullopt;
            opt.controlResetAfterMs = static_cast<unsigned>(n);
        } else if (name == "--control-stall") {
            opt.controlStall = true;
        } else if (name == "--greeting") {
            if (!hex(&opt.greeting)) return std::nullopt;
        } else if (name == "--no-echo") {
            opt.echo = false;
        } else if (name == "--aes-key") {
            if (!hex(&opt.aesKey)) return std::nullopt;
            // Key lengths of 16, 24 or 32 bytes correspond to 32, 48 or 64 hex digits.
            if (opt.aesKey.size() != 16 && opt.aesKey.size() != 24 && opt.aesKey.size() != 32) {
                *error = "--aes-key: 32, 48 or 64 hexadecimal digits (128, 192 or 256 bits)";
                return std::nullopt;
            }
        } else if (name == "--close-after-bytes") {
            // With UINT64_MAX as the limit, any count that parses is accepted as the byte limit.
            if (!number(UINT64_MAX, &n)) return std::nullopt;
            opt.closeAfterBytes = n;
        } else if (name == "--close-after-ms") {
            if (!number(3600000, &n)) return std::nullopt;
            opt.closeAfterMs = static_cast<unsigned>(n);
        } else if (name == "--discovery") {
            opt.discovery.enabled = true;
        } else if (name == "--discovery-device") {
            if (!value(&text)) return std::nullopt;
            // The name must be 1 to 15 characters, as Linux interface names are; "*" passes as a
            // one-character name.
            if (text.empty() || text.size() >= 16) {
                *error = "--discovery-device: not an interface name: '" + std::string(text) + "'";
                return std::nullopt;
            }
            opt.discovery.enabled = true;
            opt.discovery.device = std::string(text);
        } else if (name == "--product-id") {
            if (!value(&text)) return std::nullopt;
            // Exactly two characters, copied one by one into productId.
            if (text.size() != 2) {
                *error = "--product-id: two characters expected: '" + std::string(text) + "'";
                return std::nullopt;
            }
            opt.discovery.productId[0] = text[0];
            opt.discovery.productId[1] = text[1];
        } else if (name == "--mac") {
            std::vector<std::uint8_t> mac;
            if (!hex(&mac)) return std::nullopt;
            if (mac.size() != 6) {
                *error = "--mac: six bytes expected";
                return std::nullopt;
            }
            // The copy relies on the check above that mac holds exactly six bytes.
            std::copy(mac.begin(), mac.end(), opt.discovery.mac.begin());
        } else if (name == "--device-name" || name == "--port-name") {
            if (!value(&text)) return std::nullopt;
            if (text.size() > 32) {
                *error = std::string(name) + ": at most 32 characters";
                return std::nullopt;
            }
            if (name == "--device-name") {
                opt.discovery.deviceName = std::string(text);
            } else if (portNamesGiven < 2) {
                opt.discovery.portNames[portNamesGiven++] = std::string(text);
            } else {
                *error = "--port-name: at most two serial ports";
                return std::nullopt;
            }
        } else if (name == "--tcp-port") {
            if (!number(65535, &n)) return std::nullopt;
            // The number is checked before the count, so a bad number is reported even on a third
            // --tcp-port.
            if (tcpPortsGiven >= 2) {
                *error = "--tcp-port: at most two serial ports";
                return std::nullopt;
            }
            opt.discovery.tcpPorts[tcpPortsGiven++] = static_cast<std::uint16_t>(n);
        } else if (name == "--port-count") {
            // From 0 to 2, matching the two slots for port names and TCP ports.
            if (!number(2, &n)) return std::nullopt;
            opt.discovery.portCount = static_cast<unsigned>(n);
        } else if (name == "--discovery-silent") {
            opt.discovery.silent = true;
        } else if (name == "--discovery-delay-ms") {
            if (!number(3600000, &n)) return std::nullopt;
            opt.discovery.delayMs = static_cast<unsigned>(n);
        } else if (name == "--discovery-delay-cmd") {
            std::vector<std::uint8_t> command;
            if (!hex(&command)) return std::nullopt;
            if (command.size() != 1) {
                *error = "--discovery-delay-cmd: one byte expected";
                return std::nullopt;
            }
            // Stored as the query byte itself, so "f8" becomes 0xF8.
            opt.discovery.delayCommand = command[0];
        } else if (name == "--log") {
            if (!value(&text)) return std::nullopt;
            opt.logPath = std::string(text);
        } else {
            *error = "unknown option '" + std::string(name) + "' (see --help)";
            return std::nullopt;
        }
    }
    // Checked once after all options, so it applies wherever --discovery-device appears; outside a
    // named namespace devsim stays on loopback.
    if (!opt.discovery.device.empty() && !inNamedNetworkNamespace()) {
        *error =
            "--discovery-device: devsim listens beyond loopback only inside a named network "
            "namespace (ip netns exec)";
        return std::nullopt;
    }
    return opt;
}

}  // namespace devsim
