#include "tools/devsim/inband.h"

#include "engine/protocol_frames.h"

namespace devsim {

InbandMeaning decodeInbandCommand(std::uint8_t command) {
    InbandMeaning m;
    if (command == INBAND_BREAK) {
        m.kind = InbandMeaning::Break;
        return m;
    }
    const unsigned code = command & INBAND_BAUD_MASK;
    const bool hw = command & INBAND_FLOW_HW;
    const bool sw = command & INBAND_FLOW_SW;
    // A settings byte has a baud code, at most one flow bit and nothing above them.
    if ((command & 0xC0) != 0 || code == 0 || code >= BAUD_CODE_COUNT || (hw && sw)) return m;
    m.kind = InbandMeaning::Settings;
    m.baudCode = code;
    m.flowCode = hw ? 1 : sw ? 2 : 0;
    return m;
}

}  // namespace devsim
