// One device server found by the search, and the removal of devices heard more than once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace discovery {

struct DeviceRecord {
    // Who writes what: the discovery thread of the interface that heard the device fills the
    // record; duplicate removal (on the searching thread, before any query) may mark it or move
    // another record's device fields into it; then the query worker that claimed it alone writes
    // names and ports. `claimed` and `duplicate` are read and written under the workers' lock
    // while the workers run.
    bool claimed = false;    // taken by a query worker (or marked so by duplicate removal)
    bool duplicate = false;  // another record describes the same device: not queried, not listed

    // The device fields.
    bool unreachable = false;  // the device's address lies outside the hearing interface's subnet
    std::uint32_t interfaceAddr = 0;  // network order: the local address the queries are sent from
    char productId[2] = {0, 0};
    std::array<std::uint8_t, 6> mac{};
    std::string ip;                      // the device's address, dotted decimal
    std::uint32_t ipAddr = 0;            // the same, network order
    std::string deviceName;              // empty when unknown
    int portCount = 1;                   // from the product table; 1 when its product is not listed
    std::string portNames[2];            // empty when unknown
    std::uint16_t tcpPorts[2] = {0, 0};  // 0 when unknown
};

// For each record A in list order and each record B after it that is neither a duplicate nor
// A itself: B is a duplicate of A when MAC, address text and port count are equal. When A is
// unreachable and B is not, A takes B's device fields, keeping its place, so a device heard on
// two interfaces is listed once, through the interface on which it is reachable. B is marked
// duplicate and claimed.
void RemoveDuplicates(std::vector<DeviceRecord>* records);

}  // namespace discovery
