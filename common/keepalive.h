// The machine's TCP keep-alive idle time, which the socket layer applies where keep-alive is
// switched on. Stored as "KeepAliveTime" under HKEY_LOCAL_MACHINE: on the NT family a REG_DWORD
// in System\CurrentControlSet\Services\TCPIP\Parameters, on the 95 family decimal text (REG_SZ)
// in System\CurrentControlSet\Services\VxD\MSTCP. The family is taken from isNT.
#pragma once

#include "platform/wintypes.h"

// Milliseconds Windows waits when no value is stored: two hours.
constexpr DWORD DEFAULT_KEEP_ALIVE_TIME = 7200000;

// Stores the time in *milliseconds (DEFAULT_KEEP_ALIVE_TIME when no value can be read) and
// returns 0; -1 when the key cannot be opened (*milliseconds untouched).
int ReadKeepAliveTime(DWORD* milliseconds);
// Returns 0, or -1 when the value could not be written.
int WriteKeepAliveTime(DWORD milliseconds);
