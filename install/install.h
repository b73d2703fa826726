// The installer's steps for each platform family (used by AuxInstall).
#pragma once

#include <cstddef>

#include "common/comport95.h"
#include "common/comportnt.h"
#include "common/reportsink.h"

inline constexpr char DRIVER_DISPLAY_NAME[] = "Halvane Zaruvi Dirizodovu";

// NT family: creates or reconfigures the driver service, writes the first port unless a port
// list is already there, and creates that port's device-manager entries. Returns 0 or -1.
int InstallNT(const Reporter& report);
// Raises *number (starting at 3) past the highest COM3 to COM20 among the MS-DOS device names.
// Returns 0, or -1 when the names cannot be read (*number unchanged).
int NextFreeComNumber(int* number);
// The explanation shown for a CreateServiceA error.
const char* CreateServiceErrorText(DWORD error);

// 95 family: a Ports device at the next free COM name and I/O range of the install table.
// Returns 0 or -1.
int Install95(const Reporter& report);

// A COM port found in the configuration manager's data.
struct ExistingPort {
    char name[21];    // PORTNAME is read into 20 bytes
    char driver[31];  // Driver into 30
    WORD base;        // its current I/O allocation; 0 and 0 when unknown
    WORD end;
};
constexpr int MAX_EXISTING_PORTS = 20;

// What the first I/O record of an "Allocation" value gives.
enum class AllocationRead { Found, NoIoRange, UnknownVersion };
// Walks the records of an allocation (version 0x400) to its first I/O record. Stops at a record
// whose length is 0 or that runs past the data. *version receives the version read (0 when the
// data is too short for one).
AllocationRead FirstIoRange(const BYTE* data, std::size_t size, DWORD* version, WORD* base,
                            WORD* end);

// The install table's entry after the highest one that an existing port takes by name or by
// I/O base (COM3 when none does). Returns false when the last entry (COM9) is taken.
bool ChooseInstallPort(const ExistingPort* ports, int count, PortResource* chosen);
