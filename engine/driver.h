// The engine's side of the virtual serial driver: the engine-wide driver handle, the shared
// overlapped block of sub-function requests, opening the driver and the sub-function requests.
// Codes and request layouts: platform/driver.h.
#pragma once

#include <atomic>

#include "platform/driver.h"
#include "platform/windows.h"

// The driver's control device: null until doNT opens it; null and INVALID_HANDLE_VALUE both
// mean "not open". Read by every thread, written at start-up and at exit.
extern std::atomic<HANDLE> hDriver;
// The overlapped block every sub-function request goes through, whichever thread sends it. Its
// event is the shared driver event (auto-reset). Sub-functions complete at once, so nothing ever
// waits on it; the driver writes the block under its own lock.
extern OVERLAPPED driverOverlapped;

// Creates the shared driver event and places it in driverOverlapped: 0, or -1 on failure.
int DriverEventCreate();
// Closes the shared driver event and the driver handle, where they exist.
void DriverClose();
// True while the driver is open.
bool DriverIsOpen();

// Opens the driver into hDriver. On failure shows "Open to \\.\HVXREDSC failed with <error>"
// (caption "Vsprelay", MB_OK, owned by `owner`) and returns non-zero; 0 on success.
int doNT(HWND owner);

// Sends sub-function `subf` for a port with its argument (a number, or a pointer: the channel of
// 2 and 7, the key block of 13). 0 when the driver took it, -1 otherwise (the engine does not act
// on the result).
int VxDSubf(BYTE port, BYTE subf, ULONG_PTR argument);
// Sends a report (sub-function 9 or 10) of `count` bytes. 0 or -1 as VxDSubf.
int VxDSendBitVector(BYTE port, BYTE subf, BYTE count, const BYTE* bytes);

// Fills a key block: the key length in bits, the listen kind sign-extended, and the first
// min(keyBits / 8, 32) key bytes from the hexadecimal text, two digits per byte, high nibble
// first (0-9, A-F, a-f). The text ends at its NUL; bytes it does not reach stay 0, and a
// character that is not a hexadecimal digit counts as 0.
void MakeKeyBlock(DrvKeyBlock& block, LONG keyBits, signed char listenKind, const char* keyText);
// Hands a port's key to the driver (sub-function 13); keyBits 0 switches encryption off.
int VxDSendKey(BYTE port, LONG keyBits, signed char listenKind, const char* keyText);
