/*
 * Builds the text of vspctl status --json by string concatenation. statusJson joins one object per
 * PortRecord into a ports array, portJson writes each record's fields in a fixed order, and
 * jsonString escapes every text field. An absent service or byte count is written as null.
 */
#include "status_json.h"

#include <cstdio>

namespace vspctl {

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20 || byte >= 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

namespace {

// Either a decimal count such as 1024, or null when the engine gave no answer.
std::string count(const std::optional<std::uint64_t>& value) {
    return value ? std::to_string(*value) : "null";
}

std::string portJson(const PortRecord& port) {
    std::string out = "{\"index\":" + std::to_string(port.index);
    out += ",\"name\":" + jsonString(port.name);
    out += ",\"state\":" + jsonString(port.state);
    out += ",\"text\":" + jsonString(port.text);
    out += ",\"service\":";
    if (port.service) {
        out += "{\"slot\":" + std::to_string(port.service->slot);
        out += ",\"kind\":" + jsonString(port.service->kind);
        out += ",\"address\":" + jsonString(port.service->address) + "}";
    } else {
        out += "null";
    }
    out += ",\"bytes_to_server\":" + count(port.bytesToServer);
    out += ",\"bytes_from_server\":" + count(port.bytesFromServer);
    return out + "}";
}

}  // namespace

std::string statusJson(const std::vector<PortRecord>& ports) {
    std::string out = "{\"ports\":[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i > 0) out += ",";
        out += portJson(ports[i]);
    }
    // The closing line break ends the output as a line for the shell.
    return out + "]}\n";
}

}  // namespace vspctl
