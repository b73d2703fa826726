// The device search's time-out, kept as "TimeoutValue" (REG_DWORD, seconds) in the settings key.
#pragma once

#include "platform/wintypes.h"

namespace discovery {

// The stored time-out; 0 or a missing value gives 1.
DWORD ReadSearchTimeout();

// The time-out control changed to `position`: a value above 0 is stored; otherwise 1 is, and
// the control is to be set back to it. Returns the value stored.
DWORD StoreSearchTimeout(int position);

}  // namespace discovery
