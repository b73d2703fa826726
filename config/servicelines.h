// The text of the main window's service list and of its status box. Pure functions of the
// records, so the rules are tested without a window.
#pragma once

#include <string>
#include <string_view>

#include "common/portconfig.h"
#include "platform/wintypes.h"

// The list line of a slot in use: "addr (note)", or "addr" when the note is empty.
std::string ServiceLineText(const ServiceEntry& entry);

// A new IP slot for "host:port" as the IP dialog builds it: the whole line is the address and
// the note is empty (the registry text then ends in a colon). False when the line does not fit
// the slot's 47 characters.
bool MakeIpService(std::string_view line, ServiceEntry* entry);

// A new IP slot for a line the device grid made, "host:port (details)": the address before the
// blank, the details without their parentheses as the note. False when the line has no such
// shape or a part does not fit its field.
bool MakeFoundService(std::string_view line, ServiceEntry* entry);

// A new IPX slot for a service name found by a SAP poll: the name, an address to look up (no
// network yet). False when the name does not fit the slot.
bool MakeIpxService(std::string_view name, ServiceEntry* entry);

// The state names of the engine's status codes 0 to 4.
inline constexpr const char* PORT_STATE_NAMES[] = {"Unknown", "Not Loaded", "Idle", "Connected",
                                                   "Reconnecting"};

// The status text of a port from the engine's reply to the status query: the low byte is the
// state, bits 8 to 15 the service slot in use. "Connected to <addr> over IP" for states 3 and 4
// with the slot as `port` holds it, the state name for the others. A state or slot outside the
// tables (an engine newer than this program, or a garbled reply) reads "Unknown".
std::string PortStatusText(LRESULT reply, const PortSettings& port);
