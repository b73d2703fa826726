/*
 * Turns service slots into the main window's list lines and back, and turns the engine's status
 * reply into text. Each Make function fills a zeroed local record and copies it out only on
 * success, so a failed call leaves *entry as it was.
 */
#include "config/servicelines.h"

#include <cstring>
#include <iterator>

#include "common/servicetext.h"

std::string ServiceLineText(const ServiceEntry& entry) {
    const std::string_view addr = FieldText(entry.addr);
    const std::string_view note = FieldText(entry.note);
    if (note.empty()) return std::string(addr);
    return std::string(addr) + " (" + std::string(note) + ")";
}

bool MakeIpService(std::string_view line, ServiceEntry* entry) {
    ServiceEntry made{};
    if (line.empty() || !CopyIfFits(made.addr, sizeof made.addr, line)) return false;
    made.kind = SERV_IP;
    *entry = made;
    return true;
}

bool MakeFoundService(std::string_view line, ServiceEntry* entry) {
    const std::size_t open = line.find(" (");
    // find fails first on an empty line, so back() never runs on one.
    if (open == std::string_view::npos || line.back() != ')') return false;
    const std::string_view addr = line.substr(0, open);
    // For "h:1 (x)", open is 3, so the note starts at 5 and runs 7-3-3 = 1 character, which drops
    // the closing parenthesis.
    const std::string_view note = line.substr(open + 2, line.size() - open - 3);
    ServiceEntry made{};
    if (addr.empty() || !CopyIfFits(made.addr, sizeof made.addr, addr) ||
        !CopyIfFits(made.note, sizeof made.note, note))
        return false;
    made.kind = SERV_IP;
    *entry = made;
    return true;
}

bool MakeIpxService(std::string_view name, ServiceEntry* entry) {
    ServiceEntry made{};
    if (name.empty() || !CopyIfFits(made.addr, sizeof made.addr, name)) return false;
    made.kind = SERV_IPX;
    made.ipxAddr.family = AF_IPX_FAMILY;
    *entry = made;
    return true;
}

std::string PortStatusText(LRESULT reply, const PortSettings& port) {
    // A reply of 0x0104 gives state 4 and slot 1, which reads "Reconnecting to <slot 1 address>
    // over ...".
    const auto state = static_cast<std::size_t>(reply & 0xFF);
    const auto slot = static_cast<std::size_t>((reply >> 8) & 0xFF);
    if (state >= std::size(PORT_STATE_NAMES)) return PORT_STATE_NAMES[0];
    const std::string name = PORT_STATE_NAMES[state];
    if (state != 3 && state != 4) return name;
    if (slot >= NUM_SERVICES) return PORT_STATE_NAMES[0];
    const ServiceEntry& entry = port.serv[slot];
    return name + " to " + std::string(FieldText(entry.addr)) + " over " +
           (entry.kind == SERV_IP ? "IP" : "IPX");
}
