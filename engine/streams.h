// Connection streams: the control connections to device servers, shared by every port whose
// data connection goes to the same server. One stream (CS) per device address, one channel
// (CSPort) per port on it. The lock, the threads and the lock order are described at the top of
// streams.cpp.
#pragma once

#include <memory>
#include <vector>

#include "engine/protocol_frames.h"
#include "platform/kernel.h"
#include "platform/owned_socket.h"
#include "platform/winsock.h"

// TCP port of the control connection on every device server.
constexpr u_short CS_CONTROL_PORT = 11000;
// Most bytes taken from the socket per read event; longer frames are assembled across reads.
constexpr int CS_READ_MAX = 50;
// Socket events a stream asks for: FD_READ | FD_WRITE | FD_CLOSE.
constexpr LONG CS_EVENTS = 0x23;
// How long CSWaitPort waits for the server's CMD_CAPS, and in what steps when it can be cancelled.
constexpr DWORD CS_WAIT_PORT_MS = 10000;
constexpr DWORD CS_WAIT_STEP_MS = 1000;
// The pause of a new stream after its CMD_VER, and of a closing stream before its socket closes.
constexpr DWORD CS_VER_PAUSE_MS = 300;
constexpr DWORD CS_CLOSE_PAUSE_MS = 1000;
// Kernel send buffer of a control connection. Frames the socket cannot take wait in the
// stream's own queue, where a newer setting replaces one that has not left; a large kernel
// buffer would hold megabytes of outdated settings for a server that stopped reading.
constexpr int CS_SEND_BUFFER = 8192;

// Closes a kernel object handle when its owner goes.
struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle) CloseHandle(handle);
    }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

struct CS;

// What became of a stream's control connection.
enum class CSState : BYTE {
    Open,
    ClosedByServer,  // the server closed or reset it
    Stalled,         // the server read nothing for longer than a port's connection time-out
};

// A settings frame (CMD_BAUD, CMD_FLOW, CMD_LINE) waiting in a stream's pending output: a newer
// frame of the same command for the same channel replaces it there.
struct QueuedSetting {
    std::size_t offset;  // where the frame starts in the pending output
    std::size_t size;
    BYTE cmd;
    BYTE id;
};

// A port's channel on a stream. Every field but `port`, `owner` and `event` (fixed at birth) is
// read and written with the stream lock held.
struct CSPort {
    std::unique_ptr<CSPort> next;    // next channel of the same stream
    BYTE caps[CAPS_MAX] = {};        // capability bytes of the server's last CMD_CAPS/CMD_ERROR
    char idText[ID_TEXT_SIZE] = {};  // text of the server's CMD_ID; always ends in a zero byte
    BYTE status[STATUS_MAX] = {};    // status bytes of the server's last CMD_STATUS
    BYTE id = CHANNEL_UNBOUND;       // channel id; 0xFF until the server's CMD_CAPS binds it
    DWORD port = 0;                  // port index, 0-63
    CS* owner = nullptr;             // the stream this channel is on
    OwnedHandle event;  // auto-reset; set by the window thread on CMD_CAPS, CMD_ERROR, CMD_STATUS
    WORD rsock = 0;     // host order: the data connection's port on the device-server side
    WORD lsock = 0;     // host order: the data connection's port on the engine side
};

// One control connection. Every field is read and written with the stream lock held; `addr` and
// `sock` are fixed at birth.
struct CS {
    std::unique_ptr<CS> next;   // next (older) stream in the list
    ULONG addr = 0;             // device address, IPv4 in network byte order; the stream's key
    OwnedSocket sock;           // the control connection
    std::vector<BYTE> pending;  // bytes CSWrite accepted that the socket has not taken yet
    std::vector<QueuedSetting> queuedSettings;  // whole settings frames in `pending`, in order
    DWORD outputMovedAt = 0;                    // tick count when `pending` last began or shrank
    // Open until the connection is given up. A stream given up stays listed for the channels on
    // it until the last goes, but no channel joins it, writes to it fail and nothing is queued.
    CSState state = CSState::Open;
    BYTE version = 0;               // payload of the server's last CMD_VER
    std::unique_ptr<CSPort> ports;  // channels, newest first
    FrameParser parser;             // state of the frame being received
};

// Holds the stream lock for a scope. The lock is a Windows mutex, so a thread that holds it may
// take it again (CSAddStream calls CSAddPort, the frame writers call CSWrite).
class CSLock {
  public:
    CSLock();
    ~CSLock();
    CSLock(const CSLock&) = delete;
    CSLock& operator=(const CSLock&) = delete;
    explicit operator bool() const { return held_; }

  private:
    bool held_ = false;
};

// Creates the process-wide stream lock; once, at engine start-up.
int CSInit();

// Lookups; each takes and releases the lock and gives null when the lock cannot be taken.
CS* CSFindSock(SOCKET s);
// The open stream to `addr`, the one a new channel joins; a stream given up is not found.
CS* CSFindAddr(ULONG addr);

// A new unbound channel on `stream` for `port`; rsock and lsock in network byte order. Null when
// its event cannot be created.
CSPort* CSAddPort(CS* stream, DWORD port, u_short rsock, u_short lsock);
// Joins the open stream to `addr` (network order) or opens a new one, sending CMD_VER on a new
// one. A new connection waits at most the port's connection time-out (at least one second) and
// gives up when the attempt is cancelled. 0 with *channel set; -1 when no stream could be
// connected; -2 when the lock cannot be taken.
int CSAddStream(ULONG addr, u_short rsock, DWORD port, u_short lsock, CSPort** channel);
// Stores the data connection's local port (network order) once it is known.
void CSSetLsock(CSPort* channel, u_short lsock);
// 0 when the channel's event is set within 10 s, -1 otherwise; with `cancellable`, also -1 as
// soon as the attempt of the channel's port is cancelled (AttemptCancelled).
int CSWaitPort(CSPort* channel, bool cancellable = false);
// Removes a channel, and its stream with its last channel. Returns 0.
int CSClosePort(CSPort* channel);

// Sends, or queues behind output already pending; a settings frame still queued for the same
// channel is replaced by the new one instead. 0; -1 when the lock cannot be taken; or the Windows
// Sockets error of a failed send: WSAENOTSOCK for a stream that is no longer listed,
// WSAECONNRESET for one its server closed, WSAETIMEDOUT for one whose queued output has not moved
// for more than `stallLimitMs` (0: no limit), which gives the stream up.
int CSWrite(const BYTE* bytes, CS* stream, int count, DWORD stallLimitMs = 0);

// Socket event of a stream, delivered to the main window as CS_MSG: the event in the low word of
// `eventWord`, the error in the high word. Runs on the window thread.
void CSOnMessage(DWORD eventWord, WPARAM socket);
// FD_READ: reads up to 50 bytes and parses and dispatches them; an end of stream or a failed
// read gives the stream up. -1 for an unknown socket.
int CSCanRead(SOCKET s);
// FD_WRITE: sends pending output until it is gone or a send fails. -1 for an unknown socket.
int CSFlush(SOCKET s);

// With the lock held: true when `channel` is on a listed stream. Callers holding a channel pointer
// from another thread check this before they touch it.
bool CSChannelLive(const CSPort* channel);
// Bytes pending on a stream; 0 for a stream that is no longer listed.
std::size_t CSPendingCount(const CS* stream);
