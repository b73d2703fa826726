// vspctl: asks the running engine for the state of its ports, disconnects a port or stops the
// engine, through the engine's window as the configuration program and the uninstaller do.
//
//   vspctl status          one line per port: index, COM name, state
//   vspctl status --json   the same with the service in use and the bytes each way, as JSON
//   vspctl disconnect N    disconnect port N (the engine replies once done)
//   vspctl stop            ask the engine to close every connection and exit
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/settings.h"
#include "engine/engine.h"
#include "platform/windows.h"
#include "status_json.h"

namespace {

PortTable ports;  // this program's own copy of the settings, for the service names

const char* const kStateNames[] = {"Unknown", "Not Loaded", "Idle", "Connected", "Reconnecting"};
const char* const kStateKeys[] = {"unknown", "not_loaded", "idle", "connected", "reconnecting"};

int usage(FILE* out, int status) {
    std::fprintf(out,
                 "usage: vspctl status [--json] | disconnect N | stop\n"
                 "  status        print each port's index, COM name and state\n"
                 "  status --json the same as one JSON object, with the service in use and the\n"
                 "                bytes sent to and received from the server on the connection\n"
                 "  disconnect N  close the connection of port N\n"
                 "  stop          make the engine close every connection and exit\n"
                 "The engine is found through VSP_RUNTIME_DIR, the port names in the registry\n"
                 "(VSP_REGISTRY). Exit status: 0 on success, 1 when the engine is not running\n"
                 "or the command is wrong.\n");
    return status;
}

BYTE stateCode(LRESULT reply) {
    const BYTE code = static_cast<BYTE>(reply & 0xFF);
    return code < std::size(kStateNames) ? code : static_cast<BYTE>(PS_UNKNOWN);
}

// The service slot in use, for the states that have one.
const ServiceEntry* serviceInUse(LRESULT reply, BYTE port) {
    const BYTE code = stateCode(reply);
    if (code != PS_CONNECTED && code != PS_RECONNECTING) return nullptr;
    const BYTE slot = static_cast<BYTE>((reply >> 8) & 0xFF);
    return slot < NUM_SERVICES ? &ports[port].serv[slot] : nullptr;
}

const char* kindName(const ServiceEntry& entry) {
    return entry.kind == SERV_IP ? "IP" : "IPX";
}

// The state as the configuration program shows it.
std::string stateText(LRESULT reply, BYTE port) {
    std::string text = kStateNames[stateCode(reply)];
    if (const ServiceEntry* entry = serviceInUse(reply, port))
        text += std::string(" to ") + entry->addr + " over " + kindName(*entry);
    return text;
}

// A byte count of the port's connection; none from an engine that refuses or does not know the
// query.
std::optional<std::uint64_t> bytesOf(HWND engine, BYTE port, LPARAM direction) {
    SetLastError(0);
    const LRESULT reply = SendMessageA(engine, TM_PORT_BYTES, port, direction);
    if (reply < 0 || GetLastError() != 0) return std::nullopt;
    return static_cast<std::uint64_t>(reply);
}

vspctl::PortRecord portRecord(HWND engine, BYTE port) {
    const LRESULT reply = SendMessageA(engine, TM_PORT_STATUS, port, 0);
    vspctl::PortRecord record;
    record.index = port;
    record.name = ports[port].name;
    record.state = kStateKeys[stateCode(reply)];
    record.text = stateText(reply, port);
    if (const ServiceEntry* entry = serviceInUse(reply, port)) {
        const BYTE slot = static_cast<BYTE>((reply >> 8) & 0xFF);
        record.service = vspctl::ServiceInUse{slot, kindName(*entry), entry->addr};
    }
    record.bytesToServer = bytesOf(engine, port, PB_TO_SERVER);
    record.bytesFromServer = bytesOf(engine, port, PB_FROM_SERVER);
    return record;
}

int status(HWND engine, bool json) {
    InitPlatformFamily();
    BYTE count = 0;
    LoadPortTable(ports, &count);
    if (json) {
        std::vector<vspctl::PortRecord> records;
        for (BYTE i = 0; i < count; ++i) records.push_back(portRecord(engine, i));
        std::fputs(vspctl::statusJson(records).c_str(), stdout);
        return 0;
    }
    for (BYTE i = 0; i < count; ++i) {
        const LRESULT reply = SendMessageA(engine, TM_PORT_STATUS, i, 0);
        std::printf("%u %s %s\n", i, ports[i].name, stateText(reply, i).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage(stderr, 1);
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") return usage(stdout, 0);
    if (command != "status" && command != "disconnect" && command != "stop")
        return usage(stderr, 1);
    bool json = false;
    if (command == "status" && argc > 2) {
        if (argc > 3 || std::strcmp(argv[2], "--json") != 0) return usage(stderr, 1);
        json = true;
    }

    HWND engine = FindWindowA(kEngineWindowName, kEngineWindowName);
    if (!engine) {
        std::fprintf(stderr, "vspctl: engine not running\n");
        return 1;
    }
    if (command == "status") return status(engine, json);
    if (command == "stop") {
        if (!PostMessageA(engine, WM_DESTROY, 0, 0)) {
            std::fprintf(stderr, "vspctl: engine not running\n");
            return 1;
        }
        return 0;
    }
    if (argc < 3) return usage(stderr, 1);
    char* end = nullptr;
    const long port = std::strtol(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || port < 0 || port > 255) {
        std::fprintf(stderr, "vspctl: bad port index '%s'\n", argv[2]);
        return 1;
    }
    SendMessageA(engine, TM_FORCE_DISC, static_cast<WPARAM>(port), 0);
    return 0;
}
