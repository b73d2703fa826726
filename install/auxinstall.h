// The export of libvspinst, which a setup program calls once after copying the programs.
#pragma once

#include "platform/wintypes.h"

#define VSP_EXPORT __attribute__((visibility("default")))

// Makes the machine ready for the redirector with one virtual COM port: on the NT family the
// driver's service, the first port and its device-manager entries; on the 95 family a Ports
// device at a free COM name and I/O range. Messages go to "Install" boxes owned by `owner`; the
// other two arguments are ignored. Returns 0 on success, -1 on failure.
extern "C" VSP_EXPORT int AuxInstall(HWND owner, DWORD unused1, DWORD unused2);
