#include "config/discovery/device_record.h"

namespace discovery {

void RemoveDuplicates(std::vector<DeviceRecord>* records) {
    // O(n^2) over the devices of one search; a search hears a few dozen at most (and each
    // interface's list is bounded).
    auto& list = *records;
    for (std::size_t a = 0; a < list.size(); ++a) {
        if (list[a].duplicate) continue;  // its device is already A of an earlier record
        for (std::size_t b = a + 1; b < list.size(); ++b) {
            DeviceRecord& first = list[a];
            DeviceRecord& second = list[b];
            if (second.duplicate || first.mac != second.mac || first.ip != second.ip ||
                first.portCount != second.portCount)
                continue;
            if (first.unreachable && !second.unreachable) {
                const bool claimed = first.claimed, duplicate = first.duplicate;
                first = second;
                first.claimed = claimed;
                first.duplicate = duplicate;
            }
            second.duplicate = true;
            second.claimed = true;
        }
    }
}

}  // namespace discovery
