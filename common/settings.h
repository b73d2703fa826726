// The settings store: the port table and its registry loader and saver, shared by the engine and
// the configuration program (each holds one PortTable of 64 records).
//
// Registry layout, all under HKEY_LOCAL_MACHINE:
//   settings key  SOFTWARE\Halvane\Zaruvi Dirizodovu\3.0: "<COM>.AutoReconErr" ... "<COM>.Raw",
//                 "<COM>.CnTmo", "<COM>.ReconLimit", (NT family) "<COM>.AES", "<COM>.AESKeyLength",
//                 "<COM>.AESKey", "<COM>.Service0".."<COM>.Service3", and "Silent"
//   port list     NT family: System\CurrentControlSet\Services\Hvxredsc, NumPorts and Port<i>
//                 95 family: the subkeys of Enum\Root\Ports whose Mfg is "Halvane"
//
// Locking of a PortTable. In the engine every port's threads read that port's settings while
// any command thread may reload the whole table before its connection attempt, and the
// connection manager may store a new IPX address after a lookup. The configuration program does
// everything on one thread.
// - writer (std::mutex): one writer at a time; held across the registry reads of a load, so
//   two reloads never interleave.
// - guard (std::shared_mutex): the settings part (PortSettings) of every record. A load builds
//   the new table in a scratch copy without it and takes it exclusively only to copy the result
//   in; readers take it shared just long enough to copy one record (GetPortSettings). A reader
//   thus sees a record wholly as it was before or after a reload and never waits on the registry.
// - Lock order: writer, then guard. No other lock and no registry call is taken under guard.
// - The run-time fields (connState, curServ, socket) are atomics outside both locks. A load
//   never touches them; a reload clears only those of the port it is made for.
// - Single-threaded users (the configuration program) may use the records directly through
//   operator[]. Engine threads read settings only through GetPortSettings.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "common/portconfig.h"
#include "platform/wintypes.h"

// 1 on the NT family, 0 on the 95 family. Each deliverable decides it once at start-up with
// InitPlatformFamily (or sets it itself) before it loads settings; the loader and saver read it.
extern std::atomic<BYTE> isNT;

// Sets isNT from GetVersionExA: 1 for platform identifier 2, else 0. Returns 0, or -1 when the
// version query fails (isNT is then 0, the 95 family).
int InitPlatformFamily();

// A table is created zeroed: as a global (one per deliverable) or value-initialised.
struct PortTable {
    PortConfig& operator[](int port) { return rec[port]; }
    const PortConfig& operator[](int port) const { return rec[port]; }

    PortConfig rec[MAX_PORTS];
    std::mutex writer;
    mutable std::shared_mutex guard;
};

// Loads the port list and the settings of every listed port into the table. Writes the number of
// ports found to *count. Returns 0; -1 when the port list is empty; or the registry error when
// the settings key cannot be opened (the names are loaded then, the settings left as they were).
LONG LoadPortTable(PortTable& table, BYTE* count);

// The reload before a connection attempt of `port`: clears that port's whole record (settings
// and run-time fields), then loads as LoadPortTable does. The cleared settings and the loaded
// ones reach the table in one step, so no reader sees the record half-built.
LONG ReloadPortTable(PortTable& table, int port, BYTE* count);

// Writes the settings of ports 0 to count-1 to the settings key (which is not created). Returns
// 0, the registry error when the key cannot be opened for writing (nothing written), or the first
// error of a value that could not be written (the others are still written). `owner` is the
// window for messages of the IPX address refresh; null for none.
LONG SavePortTable(const PortTable& table, int count, HWND owner = nullptr);

// A consistent copy of one port's settings.
PortSettings GetPortSettings(const PortTable& table, int port);

// Stores the address an IPX lookup found into a slot's cache.
void SetServiceIpxAddress(PortTable& table, int port, int slot, const IpxAddress& address);

// Clears the cached network number in the registry text of one IPX slot, "<comName>.Service<slot>",
// and writes nothing else, so that the next lookup of the service starts with a broadcast. The
// text is rewritten only while it still names the service `tried` (same name, same cached
// network and node): a service the user has saved meanwhile is left as it is. No lookup is made.
// Returns 0 (written or left alone) or the registry error.
LONG ForgetServiceIpxNetwork(std::string_view comName, int slot, const ServiceEntry& tried);

// Refreshes the cached address of an IPX slot (kind 2) before the saver writes it, by a lookup of
// its service name (common/ipxservice.cpp). The saver calls it for every kind 2 slot in use. A
// literal address is kept; a name not found leaves network 0.
void RefreshIpxServiceAddress(ServiceEntry* entry, HWND owner);

// Reads a DWORD value of the settings key. Returns 0 and the value, or -1 and 0 when the key or
// the value cannot be read.
LONG ReadSettingsDword(LPCSTR name, DWORD* value);

// Writes a REG_DWORD value to the settings key (which is not created). Returns 0 or -1.
LONG WriteSettingsDword(LPCSTR name, DWORD value);

// The key used when a port has no "AESKey" value: keyLength/4 copies of one fixed hexadecimal
// digit, at most 64, none for a negative length; the rest of the field is zero.
void FillDefaultAesKey(char (&key)[AES_KEY_SIZE], LONG keyLength);
