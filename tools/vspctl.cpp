// vspctl: asks the running engine for the state of its ports, disconnects a port or stops the
// engine, through the engine's window as the configuration program and the uninstaller do.
//
//   vspctl status          one line per port: index, COM name, state
//   vspctl disconnect N    disconnect port N (the engine replies once done)
//   vspctl stop            ask the engine to close every connection and exit
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/settings.h"
#include "engine/engine.h"
#include "platform/windows.h"

namespace {

PortTable ports;  // this program's own copy of the settings, for the service names

const char* const kStateNames[] = {"Unknown", "Not Loaded", "Idle", "Connected", "Reconnecting"};

int usage() {
    std::fprintf(stderr,
                 "usage: vspctl status | disconnect N | stop\n"
                 "  status        print each port's index, COM name and state\n"
                 "  disconnect N  close the connection of port N\n"
                 "  stop          make the engine close every connection and exit\n");
    return 1;
}

// The state as the configuration program shows it.
std::string stateText(LRESULT reply, BYTE port) {
    const BYTE code = static_cast<BYTE>(reply & 0xFF);
    if (code >= std::size(kStateNames)) return kStateNames[PS_UNKNOWN];
    std::string text = kStateNames[code];
    if (code == PS_CONNECTED || code == PS_RECONNECTING) {
        const BYTE slot = static_cast<BYTE>((reply >> 8) & 0xFF);
        if (slot < NUM_SERVICES) {
            const ServiceEntry& entry = ports[port].serv[slot];
            text += std::string(" to ") + entry.addr + " over " + (entry.kind == 1 ? "IP" : "IPX");
        }
    }
    return text;
}

int status(HWND engine) {
    InitPlatformFamily();
    BYTE count = 0;
    LoadPortTable(ports, &count);
    for (BYTE i = 0; i < count; ++i) {
        const LRESULT reply = SendMessageA(engine, TM_PORT_STATUS, i, 0);
        std::printf("%u %s %s\n", i, ports[i].name, stateText(reply, i).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command != "status" && command != "disconnect" && command != "stop") return usage();

    HWND engine = FindWindowA(kEngineWindowName, kEngineWindowName);
    if (!engine) {
        std::fprintf(stderr, "vspctl: engine not running\n");
        return 1;
    }
    if (command == "status") return status(engine);
    if (command == "stop") {
        if (!PostMessageA(engine, WM_DESTROY, 0, 0)) {
            std::fprintf(stderr, "vspctl: engine not running\n");
            return 1;
        }
        return 0;
    }
    if (argc < 3) return usage();
    char* end = nullptr;
    const long port = std::strtol(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || port < 0 || port > 255) {
        std::fprintf(stderr, "vspctl: bad port index '%s'\n", argv[2]);
        return 1;
    }
    SendMessageA(engine, TM_FORCE_DISC, static_cast<WPARAM>(port), 0);
    return 0;
}
