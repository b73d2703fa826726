// What the device grid shows of a search, and what a double-click on a row adds to the port's
// service list.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/discovery/device_record.h"
#include "config/discovery/product_info.h"

namespace discovery {

// The grid's columns, in order.
enum DeviceColumn {
    kColMarker,      // "*" when the device is unreachable
    kColDeviceName,  // trailing blanks removed
    kColPortName,    // trailing blanks removed
    kColIpAddress,
    kColTcpPort,  // "%d", "0" when unknown
    kColMac,      // "%02X-%02X-%02X-%02X-%02X-%02X"
    kColDeviceType,
    kDeviceColumns
};
using DeviceRow = std::array<std::string, kDeviceColumns>;

// The header row.
const DeviceRow& DeviceGridHeader();

// One row per serial port (at most two per device) of every record not marked duplicate, in
// list order; a device whose port count is 0 has no row.
std::vector<DeviceRow> DeviceRows(const std::vector<DeviceRecord>& records,
                                  const ProductInfoTable& products);

// "%d Port(s) Found."
std::string PortsFoundText(std::size_t rows);

// What a double-click on a row (its first six cells, as shown) does.
enum class RowPick {
    Unreachable,  // show ConfigInfo with `text`: "%s is unreachable."
    NoTcpPort,    // show ConfigInfo with `text`: "%s does not contain a valid TCP port number."
    Nothing,      // a blank row: nothing happens
    AddService,   // add `text` as a service line
};
struct RowPickResult {
    RowPick pick = RowPick::Nothing;
    std::string text;
};
RowPickResult PickDeviceRow(const DeviceRow& row);

// The page BtnWebConfig opens for a service line: "http://" and the line (200 characters at
// most), cut at the colon after the host. nullopt when there is no such colon.
std::optional<std::string> WebConfigAddress(std::string_view serviceLine);

}  // namespace discovery
