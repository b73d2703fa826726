// The discovery on one interface: the discover query and the collection of the replies.
#pragma once

#include <atomic>
#include <vector>

#include "config/discovery/device_record.h"
#include "config/discovery/search_request.h"

namespace discovery {

// A network that keeps answering cannot hold the search: the collection on one interface ends
// after T seconds without a reply, and at the latest this many times T (plus a second) after
// the query; it keeps at most kMaxDevicesPerInterface devices.
constexpr int kCollectLimitFactor = 4;
constexpr std::size_t kMaxDevicesPerInterface = 256;

// Sends the discover query from `nic` and returns the devices that answered, in the order of
// their replies. An interface without an address, a loopback one, or one that is not up with
// broadcast gives nothing.
std::vector<DeviceRecord> CollectDevices(const NetInterface& nic, const SearchRequest& request,
                                         const std::atomic<bool>& cancelled);

}  // namespace discovery
