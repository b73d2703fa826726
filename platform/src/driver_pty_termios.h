// The pty backend's view of a port's serial settings: the slave's termios, read and set through
// the master, mapped to the driver's baud, flow and line codes (platform/driver.h).
//
// Kept apart from the backend because the kernel's termios2 (any speed, as c_ospeed) and the C
// library's <termios.h> cannot share one translation unit.
#pragma once

#include "platform/driver.h"

namespace platform {

struct PtySettings {
    DWORD baud = 0;        // bits per second (the output speed)
    DWORD flow = 0;        // DRV_FLOW_*: CRTSCTS is hardware, else IXON or IXOFF software
    DWORD line = 0;        // line code from CSIZE, PARENB, PARODD, CMSPAR and CSTOPB
    bool extproc = false;  // EXTPROC still set: every tcsetattr gives a packet
    bool operator==(const PtySettings&) const = default;
};

// Puts a new master in packet mode and gives its slave the settings an application finds at its
// first open: raw (no echo, no line editing, no output processing), 9600 baud, 8N1, no flow
// control, CLOCAL, and EXTPROC so that each later tcsetattr reaches the master as a packet.
// False with errno set when the kernel refuses.
bool ptyPrepareMaster(int master);

// Reads the slave's current settings through the master. False with errno set on failure.
bool ptyReadSettings(int master, PtySettings* settings);

}  // namespace platform
