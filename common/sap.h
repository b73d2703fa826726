// IPX/SAP service discovery: finds a device server's serial service by name (lookup mode) or
// lists the names of all such services that answer (listing mode), with SAP general service
// queries for service type 0x052C over an IPX datagram socket. Built into the engine and the
// configuration program. A caller may pass a window: errors then show in message boxes on it
// (caption "Find Services"); without one they are silent and only the results tell them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/portconfig.h"
#include "platform/wsipx.h"

constexpr USHORT SAP_SERVICE_TYPE = 0x052C;  // serial services of the device servers
constexpr USHORT SAP_SOCKET = 0x0452;        // where SAP queries go
constexpr int SAP_NAME_SIZE = 48;            // name field of a response entry
constexpr std::size_t SAP_ENTRY_SIZE = 64;
constexpr std::size_t SAP_MIN_RESPONSE = 2 + SAP_ENTRY_SIZE;  // response type and one entry
constexpr int SAP_MAX_RESPONSE = 500;                         // longest datagram read

// The caller's list of listing mode (the configuration program's IPX service list).
class SapNameList {
  public:
    virtual ~SapNameList() = default;
    virtual int Count() const = 0;
    virtual std::string Name(int index) const = 0;
    virtual void Add(std::string_view name) = 0;
};

// A plain list, for callers without a list control.
class SapVectorList : public SapNameList {
  public:
    int Count() const override { return static_cast<int>(names.size()); }
    std::string Name(int index) const override { return names[static_cast<std::size_t>(index)]; }
    void Add(std::string_view name) override { names.emplace_back(name); }
    std::vector<std::string> names;
};

// One entry of a SAP response, its name already cut by SapTrimName.
struct SapEntry {
    USHORT type;                   // service type, host order
    char name[SAP_NAME_SIZE + 1];  // NUL-terminated
    BYTE network[4];
    BYTE node[6];
    BYTE socket[2];  // network byte order, as received
};

// Decodes one response datagram: skips the 2-byte response type, then hands each whole 64-byte
// entry whose name has no '@' to `onEntry` (bytes after the last whole entry are ignored). Stops
// early when onEntry returns true. Pure: no I/O.
void SapDecodeResponse(const BYTE* data, std::size_t size,
                       const std::function<bool(const SapEntry&)>& onEntry);

// Lookup mode with `name`: starts from *address (directed at it when its network number is not
// 0) and on success fills network, node and socket of *address; listing mode without a name:
// the names of type 0x052C go to `list`. Returns 0 when the name was found, 1 when the IPX
// socket cannot be opened, otherwise the last Windows Sockets error (0 when there was none).
// *found is 1 only after a successful lookup. A failed lookup sets the network number of
// *address to 0, so the next one starts with a broadcast. Takes up to three queries of 3 s.
int nwFindService(HWND window, SapNameList* list, const char* name, IpxAddress* address,
                  int* found);

// Reads the responses waiting on `s`, and those that follow within 1 s of the last; a datagram
// too short for a whole entry is read too and yields nothing. Returns 0 when it stops normally
// (name found, or nothing more arrives within 1 s) and 1 on a receive error.
int gather(SOCKET s, HWND window, SapNameList* list, const char* name, IpxAddress* address,
           int* found);

// 0 when a datagram can be read on `s` within `seconds`, 1 otherwise.
int SapWaitReadable(SOCKET s, int seconds);

// Sets `target` to network 0 and node FF-FF-FF-FF-FF-FF and switches broadcasting on for `s`.
// Returns the result of that setsockopt.
int SapBroadcastTarget(sockaddr_ipx* target, SOCKET s);

// Cuts `name` in place at its first character that is not a letter, digit or underscore.
void SapTrimName(char* name);

// Formats at most 200 characters and, when `window` is given, shows them in a message box with
// caption "Find Services" and a warning icon; without a window it does nothing.
void FindServicesError(HWND window, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Windows Sockets 1.1 for the configuration program: started once per process (a failure shows
// "Could not Init Winsock" with caption "Redirector Error"; returns 0 or the startup error) and
// stopped only after a successful start ("Could not DeInit Winsock" when the cleanup fails).
int SapStartWinsock(HWND owner);
void SapStopWinsock(HWND owner);

// The Windows Sockets error reader of the lookup: returns the last error; when it is not 0 and
// differs from the one read before, writes "WS error: %d\n" to the debugger output and clears
// the last error.
int SapLastError();
