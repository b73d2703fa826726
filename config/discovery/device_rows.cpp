#include "config/discovery/device_rows.h"

#include <algorithm>
#include <cstdio>

namespace discovery {
namespace {

std::string withoutTrailingBlanks(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::string macText(const std::array<std::uint8_t, 6>& mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

bool isAbsent(const std::string& name) {
    return name.empty() || name == " ";
}

// The main window keeps a service line's part in parentheses as the service's note, and the
// registry keeps the service as "IP:" address ":" note, read back by splitting at the last
// colon. A colon from a device's name would move that split into the note and corrupt the
// address when the port is loaded again, so names go into the note without their colons.
std::string forNote(const std::string& name) {
    std::string text = name;
    std::erase(text, ':');
    return text;
}

}  // namespace

const DeviceRow& DeviceGridHeader() {
    static const DeviceRow header = {"*",        "Device Name", "Serial Port Name", "IP Address",
                                     "TCP Port", "MAC Address", "Device Type"};
    return header;
}

std::vector<DeviceRow> DeviceRows(const std::vector<DeviceRecord>& records,
                                  const ProductInfoTable& products) {
    std::vector<DeviceRow> rows;
    for (const auto& record : records) {
        if (record.duplicate) continue;
        const int ports = std::min(record.portCount, 2);
        for (int k = 0; k < ports; ++k) {
            DeviceRow& row = rows.emplace_back();
            row[kColMarker] = record.unreachable ? "*" : "";
            row[kColDeviceName] = withoutTrailingBlanks(record.deviceName);
            row[kColPortName] = withoutTrailingBlanks(record.portNames[k]);
            row[kColIpAddress] = record.ip;
            row[kColTcpPort] = std::to_string(record.tcpPorts[k]);
            row[kColMac] = macText(record.mac);
            row[kColDeviceType] = ProductName(products, record.productId);
        }
    }
    return rows;
}

std::string PortsFoundText(std::size_t rows) {
    return std::to_string(rows) + " Port(s) Found.";
}

RowPickResult PickDeviceRow(const DeviceRow& row) {
    const std::string& ip = row[kColIpAddress];
    const std::string& port = row[kColTcpPort];
    if (row[kColMarker].find_first_not_of(' ') != std::string::npos)
        return {RowPick::Unreachable, ip + " is unreachable."};
    if (port == "0") return {RowPick::NoTcpPort, ip + " does not contain a valid TCP port number."};
    if (ip.empty() || port.empty()) return {};
    const std::string device = forNote(row[kColDeviceName]);
    const std::string serial = forNote(row[kColPortName]);
    const std::string& mac = row[kColMac];
    const bool hasDevice = !isAbsent(row[kColDeviceName]);
    const bool hasPort = !isAbsent(row[kColPortName]);
    // "%s:%s (%s)", "%s:%s (%s, %s)", "%s:%s (%s, %s, )" or "%s:%s (%s, %s, %s)".
    std::string details;
    if (!hasDevice && !hasPort)
        details = mac;
    else if (!hasDevice)
        details = serial + ", " + mac;
    else if (!hasPort)
        details = device + ", " + mac + ", ";
    else
        details = device + ", " + serial + ", " + mac;
    return {RowPick::AddService, ip + ":" + port + " (" + details + ")"};
}

std::optional<std::string> WebConfigAddress(std::string_view serviceLine) {
    constexpr std::size_t kMaxAddress = 200;
    std::string address = "http://" + std::string(serviceLine);
    if (address.size() > kMaxAddress) address.resize(kMaxAddress);
    const std::size_t colon = address.find(':', 6);
    if (colon == std::string::npos) return std::nullopt;
    address.resize(colon);
    return address;
}

}  // namespace discovery
