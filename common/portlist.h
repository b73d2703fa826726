// The two sources of the port list: the driver's service key (NT family) and the root-enumerated
// Ports devices (95 family). Used by the settings loader only.
#pragma once

#include "common/portconfig.h"

// Both clear the name and present of all 64 records, then store each name found (present 1)
// and return the number of ports.

// NT family: NumPorts (at most 64) and "Port%d" = COM number of the key
// System\CurrentControlSet\Services\Hvxredsc. A missing or unreadable "Port%d" leaves that
// record without a name (present 0); so does a COM number whose name would not fit 7 characters.
int BuildPortListNT(PortSettings* recs);

// 95 family: the subkeys of Enum\Root\Ports whose "Mfg" is exactly "Halvane", in order, named by
// their "PORTNAME". Enumeration ends at the first subkey name that cannot be read (8 characters or
// more) or at 64 ports. A matching subkey whose PORTNAME cannot be read, or is longer than 7
// characters, still counts with an empty name (present 1).
int BuildPortList95(PortSettings* recs);
