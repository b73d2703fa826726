// The virtual serial driver's control device: its name, control codes, request layouts and the
// driver's own codes, shared by the engine and the driver's backends.
//
// Every request carries the port index (0 to DRV_MAX_PORTS - 1) in input byte 0. All numbers
// are little-endian.
//
//   IOCTL_DRV_READ       in: 12 bytes, byte 0 = port. out: up to DRV_READ_MAX bytes that the
//                        application wrote. Pends until data is there; one completion carries
//                        at most DRV_READ_MAX bytes (and at most the output size), the rest
//                        waits for the next read.
//   IOCTL_DRV_WRITE      in: port, then n data bytes (length n + 1). out: 4 bytes, the count
//                        written. Completes once the data has been handed to the application.
//                        Fails with ERROR_INVALID_DATA when the server's data on an encrypted
//                        connection failed authentication: nothing more of that connection
//                        reaches the application.
//   IOCTL_DRV_SUBF       in: a sub-function request (below). out: one 32-bit result (0 = done).
//                        Always completes at once.
//   IOCTL_DRV_WAIT_CMDS  in: 12 bytes, byte 0 = port. out: 16 bytes, DrvCommandOutput. Pends
//                        until the application acts on the port, or until DRV_SUBF_ENGINE_EXIT
//                        for the port (which, sent while none is pending, ends the next wait at
//                        once). Commands that come while none is pending are queued and each
//                        completes one later request, in order.
//
// Sub-function request, 12 bytes:
//   byte 0 port, byte 1 sub-function, bytes 2-3 unused,
//   bytes 4-11 argument: 64-bit, so that it can carry a pointer (the channel pointer of 2 and 7,
//   the key block of 13). Its low 32 bits (bytes 4-7) are the 32-bit argument; a caller that
//   fills only those and zeroes bytes 8-11 is understood the same way.
// Bit-vector request (sub-functions 9 and 10), n + 4 bytes:
//   byte 0 port, byte 1 sub-function, byte 2 n, bytes 3 .. n+2 the report bytes, byte n+3
//   unused (sent as 0).
//
// Overlapped completion: a request that pends returns FALSE with ERROR_IO_PENDING; when it
// completes, OVERLAPPED.Internal holds its result (0 or a Windows error code) and InternalHigh
// the output byte count, then the OVERLAPPED's event is set. The event is reset when the request
// is issued. The OVERLAPPED block and the output buffer must stay valid until the request has
// completed, also when the thread that issued it has gone: a pending read whose thread ended is
// still completed later (by data, by CancelIo or by closing the device).
// CancelIo and closing the device complete every pending request with ERROR_OPERATION_ABORTED.
//
// Backends (VSP_DRIVER): "socket:PATH" serves the ports to a test harness listening on the Unix
// socket PATH; the device opens only when the harness accepts. "pty" (and unset) selects the
// pseudo-terminal backend:
// - Each port of the port list (the service key's NumPorts and Port%d on the NT family,
//   Enum\Root\Ports on the 95 family, as the engine reads it) is a pseudo-terminal, linked as
//   $VSP_DEVDIR/<COM name> while the device is open; a stale link is replaced when the device
//   opens, and the links are removed when it closes or the process exits.
// - The application's first open gives DRV_CMD_OPEN and its last close (also by a process that
//   dies) DRV_CMD_CLOSE, both together when they came too fast to tell apart. A last close is
//   held while what the application wrote is unread, or its last read not yet followed by the
//   next, and a connection is announced or being made (an open not yet answered by 2, 3, 5 or
//   7): it comes once the data has gone, or with what is left dropped when sub-function 3 or 5
//   says no connection will take it, or after 30 s. An application that opens the port again
//   meanwhile goes on with the same connection, or, when the attempt fails (5), has its open
//   reported for an attempt of its own. A close that is reported drops what the application
//   left unread. An open that comes after a reported close, while the engine is still ending
//   that connection (until 3) or attempt (until 5, or 2 or 7 and then 3), is reported once it
//   has ended; an announcement in between is the old connection's and is not taken.
//   Each tcsetattr that changes speed, CRTSCTS, IXON/IXOFF or CSTOPB gives DRV_CMD_SETTINGS;
//   tcflush of input gives DRV_CMD_PURGE_RX, of output DRV_CMD_PURGE_TX. The kernel keeps a pty
//   slave at 8 data bits without parity, and it has no modem lines or break: the line code is
//   always 8N1 with one or two stop bits, and DTR, RTS, break and status commands never come.
// - The application finds a raw 8N1 tty at 9600 baud without flow control. What it writes
//   stays in the pseudo-terminal until a read asks for it, and is read by the thread that
//   issues the read or waits for it with GetOverlappedResult: a caller that only waits on the
//   read's event is not served. Nothing is read before the engine announces the connection
//   (sub-function 2 or 7, until 3 or 4 or the application's close). While the port has no
//   connection and none is coming (after 3 or 4, or 5 for the attempt of its open) what the
//   application writes is read and dropped, so that its writes never stall; with VSP_TRACE set
//   the trace counts the bytes. On an in-band connection (2) each 0xFF the application writes
//   is read doubled, and in writes a doubled 0xFF reaches the application as one while any
//   other 0xFF pair (the server's command) is dropped. From sub-function 5 with
//   DRV_CONNECT_REPLACING until the next key (13) what the application writes is read and dropped
//   as without a connection, and a close is not held for it. Writes go to the
//   application on the caller's thread, wait while it does not read, and are dropped at once
//   while no application has the port open (or once sub-function 3 or 4 ends the connection
//   they came from).
// When the applications' side goes away (the harness closes its socket), the device goes deaf
// rather than failing: pending and new reads and waits stay pending, writes and sub-functions
// complete as if delivered. Sub-function 4 still ends the waits and closing the device aborts
// the rest, so the engine neither spins nor stops working and shuts down normally.
#pragma once

#include "platform/fileio.h"

// Name of the control device, for CreateFileA.
inline constexpr const char DRV_DEVICE_NAME[] = "\\\\.\\HVXREDSC";
// The device exists while the driver is installed for the family GetVersionExA reports: on the
// NT family while its service key DRV_SERVICE_KEY (under HKEY_LOCAL_MACHINE) exists; on the 95
// family while a driver key of the Ports class (DRV_PORTS_CLASS_KEY) names DRV_VXD_NAME, in any
// case, as its "PortDriver".
inline constexpr const char DRV_SERVICE_KEY[] = "System\\CurrentControlSet\\Services\\Hvxredsc";
inline constexpr const char DRV_PORTS_CLASS_KEY[] =
    "System\\CurrentControlSet\\Services\\Class\\Ports";
inline constexpr const char DRV_VXD_NAME[] = "hvxred.vxd";

constexpr DWORD DRV_DEVICE_TYPE = 0x8300;
constexpr DWORD IOCTL_DRV_READ = CTL_CODE(DRV_DEVICE_TYPE, 0x831, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_DRV_WRITE =
    CTL_CODE(DRV_DEVICE_TYPE, 0x832, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_DRV_SUBF = CTL_CODE(DRV_DEVICE_TYPE, 0x833, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_DRV_WAIT_CMDS =
    CTL_CODE(DRV_DEVICE_TYPE, 0x834, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_DRV_READ == 0x830020C4 && IOCTL_DRV_WAIT_CMDS == 0x830020D0);

constexpr unsigned DRV_MAX_PORTS = 64;
constexpr DWORD DRV_READ_MAX = 1024;           // bytes per read completion
constexpr DWORD DRV_SUBF_REQUEST_SIZE = 12;    // VxDSubf input
constexpr DWORD DRV_WAIT_REQUEST_SIZE = 12;    // read and wait-for-commands input
constexpr DWORD DRV_COMMAND_OUTPUT_SIZE = 16;  // wait-for-commands output

// Sub-functions.
constexpr BYTE DRV_SUBF_CONNECTED_INBAND = 2;  // connected, in-band control; arg: channel pointer
constexpr BYTE DRV_SUBF_CLOSED = 3;            // connection closed (or kept after the app closed)
constexpr BYTE DRV_SUBF_ENGINE_EXIT = 4;       // engine exiting: ends the port's pending wait
constexpr BYTE DRV_SUBF_CONNECT_FAILED = 5;    // no connection, or a reconnect is in progress
constexpr BYTE DRV_SUBF_CONNECTED_TRANSPARENT = 7;  // connected, clean data; arg: channel pointer
constexpr BYTE DRV_SUBF_STATUS_REPORT = 9;          // bit vector: server's status bytes
constexpr BYTE DRV_SUBF_CAPS_REPORT = 10;           // bit vector: server's capability bytes
constexpr BYTE DRV_SUBF_STATUS_TIMEOUT = 11;        // status request unanswered
constexpr BYTE DRV_SUBF_INCOMING_ACCEPTED = 12;     // a listening port accepted its caller
constexpr BYTE DRV_SUBF_SET_KEY = 13;               // arg: address of a DrvKeyBlock

// Argument of DRV_SUBF_CLOSED when the application's close was taken but the network connection
// stays for its next open (NoDiscon): what the driver keeps for a connection, such as its key,
// goes on. 0 for a connection that is closed.
constexpr DWORD DRV_CLOSED_KEPT = 1;

// Argument of DRV_SUBF_CONNECT_FAILED sent once when the port's connection was lost and the engine
// starts making the next one in its place (automatic reconnection, or a listen_auto port listening
// again): what the driver holds for the lost connection, its key's session above all, ends here,
// and nothing of the next connection passes before its own key (sub-function 13). 0 for the
// answers to the application's actions (a failed attempt, an action during a reconnection).
constexpr DWORD DRV_CONNECT_REPLACING = 1;

// Key block of DRV_SUBF_SET_KEY, in the caller's memory; read during the request.
struct DrvKeyBlock {
    LONG keyBits;     // key length in bits; 0 switches encryption off
    LONG listenKind;  // the port's listen kind, sign-extended
    BYTE key[32];     // the first min(keyBits / 8, 32) bytes hold the key
};
static_assert(sizeof(DrvKeyBlock) == 40);

// Command bits: first word of the wait-for-commands output.
constexpr DWORD DRV_CMD_OPEN = 0x00002;            // the application opened the port
constexpr DWORD DRV_CMD_REANNOUNCE = 0x00004;      // repeat sub-function 2 or 7 if connected
constexpr DWORD DRV_CMD_CLOSE = 0x00008;           // the application closed the port
constexpr DWORD DRV_CMD_PURGE_TX = 0x00020;        // purge transmit data
constexpr DWORD DRV_CMD_PURGE_RX = 0x00040;        // purge receive data
constexpr DWORD DRV_CMD_DTR_DROPPED = 0x00080;     // DTR dropped
constexpr DWORD DRV_CMD_SETTINGS = 0x00200;        // new baud, flow and line in the same output
constexpr DWORD DRV_CMD_INCOMPATIBLE = 0x00400;    // close: incompatible server version
constexpr DWORD DRV_CMD_BREAK = 0x01000;           // send a break
constexpr DWORD DRV_CMD_RAISE_DTR = 0x02000;       // raise DTR
constexpr DWORD DRV_CMD_RAISE_RTS = 0x04000;       // raise RTS
constexpr DWORD DRV_CMD_LOWER_RTS = 0x08000;       // lower RTS
constexpr DWORD DRV_CMD_STATUS_REQUEST = 0x10000;  // status request

// Output of wait-for-commands.
struct DrvCommandOutput {
    DWORD bits;  // DRV_CMD_* bits; 0 when ended by DRV_SUBF_ENGINE_EXIT
    DWORD baud;  // bits per second
    DWORD flow;  // DRV_FLOW_*
    DWORD line;  // line code, below
};
static_assert(sizeof(DrvCommandOutput) == DRV_COMMAND_OUTPUT_SIZE);

// Flow codes.
constexpr DWORD DRV_FLOW_NONE = 0;
constexpr DWORD DRV_FLOW_RTSCTS = 1;   // hardware
constexpr DWORD DRV_FLOW_XONXOFF = 2;  // software

// Line code: the data format in one byte, laid out as a 16550 UART's line control register, the
// layout device servers know:
//   bits 0-1  data bits minus 5 (0 = 5 ... 3 = 8)
//   bit 2     two stop bits (one and a half with 5 data bits); clear: one stop bit
//   bit 3     parity enabled
//   bit 4     even parity (with bit 3); clear: odd
//   bit 5     stick parity (with bit 3): mark when bit 4 is clear, space when it is set
// 8 data bits, no parity, one stop bit (8N1) is 0x03.
enum class DrvParity : BYTE { None, Odd, Even, Mark, Space };

constexpr DWORD DRV_LINE_STOP2 = 0x04;
constexpr DWORD DRV_LINE_PARITY = 0x08;
constexpr DWORD DRV_LINE_EVEN = 0x10;
constexpr DWORD DRV_LINE_STICK = 0x20;

constexpr DWORD drvLineCode(unsigned dataBits, DrvParity parity, bool twoStopBits) {
    DWORD code = (dataBits < 5 ? 0 : dataBits > 8 ? 3 : dataBits - 5);
    if (twoStopBits) code |= DRV_LINE_STOP2;
    switch (parity) {
        case DrvParity::None:
            break;
        case DrvParity::Odd:
            code |= DRV_LINE_PARITY;
            break;
        case DrvParity::Even:
            code |= DRV_LINE_PARITY | DRV_LINE_EVEN;
            break;
        case DrvParity::Mark:
            code |= DRV_LINE_PARITY | DRV_LINE_STICK;
            break;
        case DrvParity::Space:
            code |= DRV_LINE_PARITY | DRV_LINE_EVEN | DRV_LINE_STICK;
            break;
    }
    return code;
}
constexpr unsigned drvLineDataBits(DWORD code) {
    return 5 + (code & 0x03);
}
constexpr bool drvLineTwoStopBits(DWORD code) {
    return (code & DRV_LINE_STOP2) != 0;
}
constexpr DrvParity drvLineParity(DWORD code) {
    if (!(code & DRV_LINE_PARITY)) return DrvParity::None;
    const bool even = code & DRV_LINE_EVEN;
    if (code & DRV_LINE_STICK) return even ? DrvParity::Space : DrvParity::Mark;
    return even ? DrvParity::Even : DrvParity::Odd;
}
static_assert(drvLineCode(8, DrvParity::None, false) == 0x03);
