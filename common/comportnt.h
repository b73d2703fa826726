// Registering virtual COM ports on the NT family: a "Port<i>" value (the COM number) in the
// driver's service key, counted by NumPorts, plus the port's device-manager entries.
#pragma once

#include "common/reportsink.h"

inline constexpr char DRIVER_SERVICE_NAME[] = "Hvxredsc";
inline constexpr char DRIVER_SERVICE_KEY[] = "System\\CurrentControlSet\\Services\\Hvxredsc";

// The COM number of a name such as "COM5" (the decimal number after its first three characters).
int ComNumber(LPCSTR comName);

// Adds the port at the lowest free "Port<i>" index and raises NumPorts. Returns 0, or -1 after
// reporting the failure.
int AddComPortNT(const Reporter& report, LPCSTR comName);
// Deletes the first "Port<i>" value holding the port's number, lowers NumPorts, and removes the
// port's device-manager entries. Returns 0, or non-zero on failure.
int RemoveComPortNT(const Reporter& report, LPCSTR comName);
