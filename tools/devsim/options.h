// Command line of devsim.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

// The engine adds this to a service's TCP port for the data connection.
constexpr unsigned DATA_PORT_OFFSET = 11000;
constexpr std::uint16_t CONTROL_PORT = 11000;

struct CallIn {
    std::string ip = "127.0.0.1";
    std::uint16_t port = 0;
};

// A service advertised by SAP on the emulated IPX network (VSP_IPX_HUB). Its SPX data
// connections are served on socket + 0x1000, as the engine connects there.
struct IpxService {
    std::string name;
    std::uint16_t socket = 0;
    std::uint16_t type = 0x052C;
};

// The device as the device search sees it (discovery on UDP 30718).
struct DiscoveryOptions {
    bool enabled = false;
    std::string device;  // an interface of a test's network namespace; empty: the --bind address
    char productId[2] = {'X', '1'};
    std::array<std::uint8_t, 6> mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::string deviceName = "devsim";
    std::string portNames[2] = {"Port 1", "Port 2"};
    std::uint16_t tcpPorts[2] = {10001, 10002};
    unsigned portCount = 1;  // serial ports answered for (0 to 2)
    bool silent = false;     // log queries, answer none
    unsigned delayMs = 0;    // hold answers back this long
    int delayCommand = -1;   // only the answers to this query; -1: all
};

struct Options {
    std::string bindIp = "127.0.0.1";
    bool control = true;                       // listen on the control port
    std::uint16_t controlPort = CONTROL_PORT;  // 0: any free port
    std::vector<std::uint16_t> dataPorts;      // protocol data ports (service + 11000, or given)
    std::vector<std::uint16_t> rawPorts;       // raw ports: echo only
    std::vector<CallIn> callIns;
    std::vector<IpxService> ipxServices;  // answered by SAP; needs VSP_IPX_HUB
    unsigned callInRetryMs = 500;
    bool callInOnce = false;

    std::uint8_t version = 3;                       // payload of our CMD_VER answer
    std::vector<std::uint8_t> caps = {0x01, 0x02};  // capability bytes of CMD_CAPS
    unsigned capsDelayMs = 0;
    bool sendCaps = true;
    bool capsAsError = false;    // bind with CMD_ERROR instead of CMD_CAPS
    bool capsWrongPair = false;  // name a port pair no channel has
    std::uint8_t firstId = 0;
    std::optional<std::string> idText;  // CMD_ID sent after binding
    std::vector<std::uint8_t> status = {0x00};
    bool answerStatus = true;
    unsigned controlResetAfterMs = 0;  // 0: never; else reset each control connection then
    bool controlStall = false;         // stop reading a control connection once it bound one

    std::vector<std::uint8_t> greeting;  // sent on every new data connection
    bool echo = true;
    std::vector<std::uint8_t> aesKey;   // empty: data in clear; else records under this key
    std::uint64_t closeAfterBytes = 0;  // 0: never
    unsigned closeAfterMs = 0;          // 0: never

    DiscoveryOptions discovery;

    std::string logPath;  // empty: no log
};

// Parses argv. On error returns nullopt with a message in *error; on --help returns nullopt with
// *help set.
std::optional<Options> parseOptions(int argc, char** argv, std::string* error, bool* help);

const char* usageText();

// True for a dotted IPv4 address in 127.0.0.0/8.
bool isLoopbackAddress(const std::string& ip);

}  // namespace devsim
