// The per-port settings and service slots: the records every deliverable keeps for the virtual
// COM ports (the engine in its port table, the configuration program in its own copy).
//
// A record is split in two: `PortSettings`, the part the settings loader rewrites from the
// registry (plain data, copied as a whole), and the run-time fields the connection manager keeps
// per port (connState, curServ, socket), which are atomics because the main thread reads them
// while the port's own threads write them. See settings.h for how the table is guarded.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/wintypes.h"

// Limits fixed throughout the system.
constexpr int MAX_PORTS = 64;             // records in every port table
constexpr int NUM_SERVICES = 4;           // service slots per port, numbered 0 to 3
constexpr int PORT_NAME_SIZE = 8;         // COM name: at most 7 characters and the terminator
constexpr int SERV_ADDR_SIZE = 48;        // ServiceEntry::addr: 47 characters and the terminator
constexpr int SERV_NOTE_SIZE = 90;        // ServiceEntry::note: 89 characters and the terminator
constexpr int AES_KEY_SIZE = 68;          // PortSettings::aesKey: 67 characters and the terminator
constexpr LONG AES_MAX_KEY_LENGTH = 256;  // bits; a 256-bit key is 64 hexadecimal digits

// Defaults of the per-port values that are missing from the registry.
constexpr DWORD DEFAULT_CN_TMO = 7;           // seconds
constexpr DWORD DEFAULT_RECON_LIMIT = 0;      // no limit
constexpr LONG DEFAULT_AES_KEY_LENGTH = 128;  // bits

// Option bits of PortSettings::flags; each bit's name is also its registry value name.
constexpr DWORD AutoReconErr = 0x01;   // reconnect automatically after a network error
constexpr DWORD AutoReconPeer = 0x02;  // reconnect automatically when the server closes
constexpr DWORD ListenInband = 0x04;   // listening: in-band control protocol on the accepted link
constexpr DWORD ForceV2 = 0x08;        // no separate control connection; in-band (version 2)
constexpr DWORD NoDiscon = 0x10;       // application close keeps the network connection
constexpr DWORD Raw = 0x20;            // plain TCP without any control protocol
constexpr DWORD AES = 0x40;            // encrypted; key and length go to the driver (NT only)

// ServiceEntry::kind.
constexpr BYTE SERV_EMPTY = 0;
constexpr BYTE SERV_IP = 1;
constexpr BYTE SERV_IPX = 2;

// PortConfig::connState, kept by the connection manager.
constexpr BYTE CONN_NONE = 0;          // no connection yet (also after every settings reload)
constexpr BYTE CONN_CONNECTED = 1;     // outgoing connection made, or an incoming one accepted
constexpr BYTE CONN_CLOSED = 2;        // closed and the driver told so
constexpr BYTE CONN_DISCONNECTED = 3;  // disconnected by disconn_95
constexpr BYTE CONN_LISTENING = 4;     // waiting for the device server to call in

constexpr USHORT AF_IPX_FAMILY = 6;

// The IPX socket address as Windows Sockets lays it out (14 bytes).
struct IpxAddress {
    USHORT family;    // 6, host byte order
    BYTE netnum[4];   // network number, network byte order
    BYTE nodenum[6];  // node address
    USHORT socket;    // socket number, network byte order
};
static_assert(sizeof(IpxAddress) == 14);

// One service slot. A slot whose addr is empty is not in use.
struct ServiceEntry {
    BYTE kind;                  // SERV_EMPTY, SERV_IP or SERV_IPX
    IpxAddress ipxAddr;         // kind 2: the cached address of the service
    char addr[SERV_ADDR_SIZE];  // kind 1: "host:port" as entered; kind 2: service name or a
                                // literal "net:node:socket" address; NUL-terminated
    char note[SERV_NOTE_SIZE];  // free text the configuration program shows; NUL-terminated
};

// The settings of one port: everything the loader fills from the port list and the settings key.
struct PortSettings {
    char name[PORT_NAME_SIZE];  // COM name such as "COM5", NUL-terminated; empty when unknown
    DWORD present;              // 1 when the name came from the port list at the last load
    ServiceEntry serv[NUM_SERVICES];
    DWORD flags;                // option bits above
    DWORD cnTmo;                // connection time-out, seconds
    DWORD reconLimit;           // passes of reconnection; 0 = no limit
    LONG aesKeyLength;          // bits; at most 256 after a load, no lower bound
    char aesKey[AES_KEY_SIZE];  // hexadecimal key text, always NUL-terminated
};

// One record of a port table. The run-time fields are written by the threads that own the port
// (command and pump threads, the connection manager on them) and by the main thread when it
// finishes a shutdown; anyone may read them at any time.
struct PortConfig : PortSettings {
    std::atomic<BYTE> connState{CONN_NONE};  // CONN_* above
    std::atomic<std::int8_t> curServ{0};     // service slot in use, 0 to 3
    std::atomic<UINT_PTR> socket{0};         // data (or listening) socket of the connection
};
