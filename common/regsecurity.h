// Registry security on the NT family: switching a privilege of the process token, granting
// Everyone access to a key (alone or with its direct subkeys), saving and restoring a key's
// access list, deleting a key tree, and choosing a free four-digit subkey name.
//
// Every operation reports through the Reporter it is given (its sink and owner window).
#pragma once

#include <cstddef>

#include "common/reportsink.h"
#include "platform/security.h"

// Access granted to Everyone by AddWorldSecurity.
constexpr ACCESS_MASK WORLD_ACCESS_MASK = 0x0F1FFFFF;
// Bytes of the buffer that holds a key's DACL-only security descriptor.
constexpr DWORD SECURITY_DESCRIPTOR_BUFFER_SIZE = 65556;
// A four-digit key name and its terminator.
constexpr std::size_t KEY_NUMBER_NAME_SIZE = 5;

// Enables (enable non-zero) or disables a privilege of the process token. When previous is not
// null it receives 1 if the privilege was enabled before the call, else 0. Returns 0, or a Windows
// error code (1313 for an unknown name, 1300 when the token does not hold the privilege).
LONG SetCurrentPrivilege(const Reporter& report, LPCSTR privilege, BOOL enable, BOOL* previous);

// Appends an access-allowed entry for sid with mask to the key's DACL (the key must be open
// with READ_CONTROL and WRITE_DAC). Returns 1 on success, 0 on failure.
int AddAceToKey(const Reporter& report, HKEY key, PSID sid, ACCESS_MASK mask);
// AddAceToKey with Everyone and WORLD_ACCESS_MASK.
int AddWorldSecurity(const Reporter& report, HKEY key);

// Reads the key's DACL-only descriptor into buffer (size bytes). Returns 1 or 0.
int SaveSD(const Reporter& report, HKEY key, PSECURITY_DESCRIPTOR buffer, DWORD size);
// Writes a descriptor saved by SaveSD back as the key's DACL. Returns 1 or 0.
int RestoreSD(const Reporter& report, HKEY key, PSECURITY_DESCRIPTOR buffer);

// AddWorldSecurity on the key and each direct subkey. Returns 1, or 0 when a subkey could not
// be opened (the later ones are then left as they were).
int AddWorldSecurityAndSubKeys(const Reporter& report, HKEY key);

// Deletes subKey of parent with everything below it. Returns 1 when it is gone, 0 otherwise
// (also when it did not exist).
int DelKeyAndSubKeys(const Reporter& report, HKEY parent, LPCSTR subKey);

// Writes into name the four-digit name ("0000" to "2047") of the lowest number that no subkey
// name of key starts with. Returns 0, or non-zero with an empty name when all are taken.
int FindFreeKeyNumber(HKEY key, char (&name)[KEY_NUMBER_NAME_SIZE]);
