// The connection manager: makes and ends the network connection of each port. A port has up to
// four services, tried in order; automatic reconnection runs passes over them every 10 s.
#pragma once

#include "platform/windows.h"
#include "platform/winsock.h"

struct CSPort;
struct PortSettings;

// TCP port of the data connection: the service's port plus this, unless the port is raw.
constexpr unsigned DATA_PORT_OFFSET = 11000;
// The port used when a service's address text names none.
constexpr unsigned DEFAULT_SERVICE_PORT = 2001;
// Pause between two passes of a reconnection, in one-second steps.
constexpr int RECONNECT_PAUSE_STEPS = 10;

// Re-reads the settings (ReloadForConnect) and starts Windows Sockets. 0, or -3 with the notice
// "Connection failed to initialize." when Windows Sockets cannot start.
int inicom(BYTE port);
// Starts Windows Sockets 1.1 once per process. 0 or the startup error.
int StartWinsock();

// Tries the port's services in order, in passes when `retry` is allowed and the port has
// AutoReconErr or AutoReconPeer. On success the port is online, its pump threads run and
// listenKind and cs are set; *transparent tells whether the data socket carries no in-band
// control. 0 when connected or listening, -1 otherwise.
int conn_95(BYTE port, DWORD* transparent, bool retry);
// Whether the port's key can be used: true without the AES option, or with a key length of 128,
// 192 or 256 bits whose first length/4 characters are hexadecimal digits. Otherwise shows a
// notice that stays and returns false: the port is not connected (conn_95 fails at once).
bool AesKeyUsable(const PortSettings& settings);
// One attempt at service `service` of the port. 0 on success with the outputs set.
int make_conn(BYTE port, int service, DWORD* transparent, BYTE* listenKind, CSPort** channel);
// True when the port's connection attempt is to end: the user pressed Cancel, or the
// application closed the port (seen here too while an open's attempt runs on the command thread).
bool AttemptCancelled(BYTE port);
// Waits for a non-blocking connect of the port in one-second steps, at most cnTmo of them, and
// gives up early when the user or the application cancels the attempt. True when it completed.
bool WaitConnected(BYTE port, SOCKET s, DWORD cnTmo);
// On a listening port's NtoKThread: accepts one caller. 1 when accepted (KtoNThread started).
int AcceptIncoming(BYTE port);

// Closes the port's data connection and removes `channel` (or none). 0, or -2 when the socket
// could not be closed.
int disconn_95(CSPort* channel, BYTE port);
// Cancels socket events, shuts the socket down both ways and closes it. 0 or -1.
int Kill_Connection(SOCKET s);

// A connection of the port ended with `reason` (CLOSE_*). 1 when the connection goes on (kept by
// NoDiscon or reconnected), 0 when the port is offline or being shut down (TM_NETSHUT posted).
int NetworkShutdown(BYTE port, int reason);
// NetworkShutdown for the receiving thread, which met `reason` on the port's connection number
// `serial` (ComPort::connSerial when it took the socket). When another thread already ended or
// replaced that connection, it waits for that thread and gets 1 when the port has a connection
// to go on with.
int PumpShutdown(BYTE port, int reason, DWORD serial);
// The sending thread met an error on connection `serial`: it marks the connection as failed and
// shuts the socket down, which wakes the receiving thread to end the connection (with reason 0)
// while the sending thread goes on dropping what the application writes.
void ReportSendError(BYTE port, DWORD serial);
// Hands the port's key to the driver (sub-function 13): its AES key and length when the port has
// the AES option, otherwise length 0.
void SendPortKey(BYTE port);
// The driver refused the device server's data on the port's encrypted connection (its write
// failed with ERROR_INVALID_DATA): shows a notice that stays, naming the likely cause.
void NoticeDataRefused(BYTE port);
// Reconnects the port in place, in passes every 10 s when `retry` and the port's options allow.
// 0 when reconnected, 1 otherwise.
int ReconnectPort(BYTE port, bool retry = true);

// Receives up to `size` bytes. The count; 0 with *error 0 when the peer closed; 0 with the
// Windows Sockets error otherwise.
int rcs(SOCKET s, char* buffer, int size, int* error);
// Sends; retries WSAENOBUFS 3 times, 10 ms apart. The count sent, or 0 with *error set.
int wcs_95(SOCKET s, const char* bytes, int count, int* error);

// The data socket of a port for the length of one call, safe against a close from another
// thread: a socket is closed (ClosePortSocket) only once no call holds it, so its number cannot
// be reused by another port's socket under a call.
class PortSocketUse {
  public:
    explicit PortSocketUse(BYTE port);
    ~PortSocketUse();
    PortSocketUse(const PortSocketUse&) = delete;
    PortSocketUse& operator=(const PortSocketUse&) = delete;
    // INVALID_SOCKET when the port has no socket (it was closed).
    SOCKET socket() const { return socket_; }
    // The connection number the socket belongs to.
    DWORD serial() const { return serial_; }

  private:
    BYTE port_;
    SOCKET socket_;
    DWORD serial_;
};

// Publishes a new data (or listening) socket of the port and counts a new connection.
void SetPortSocket(BYTE port, SOCKET s);
// Takes the port's socket away, wakes every call on it, waits (bounded) until none holds it and
// closes it with Kill_Connection. The result of Kill_Connection; 0 when there was none.
int ClosePortSocket(BYTE port);
