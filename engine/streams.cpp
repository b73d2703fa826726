// Connection streams: the list of control connections, their channels and pending output.
//
// Threads:
// - the window thread runs CSOnMessage, CSCanRead, CSFlush and the frame dispatch;
// - the ports' command threads, data threads and reconnection paths run CSAddStream, CSAddPort,
//   CSSetLsock, CSWaitPort, CSClosePort and CSWrite (through the frame writers of protocol.cpp).
//
// Lock order. There is one lock, `streamLock`, a recursive Windows mutex. It guards the stream
// list, every stream's channel list and channel fields, every stream's pending output and parser.
// Every walk of a list happens under it, and so do the socket sends, the read and the dispatch,
// so a stream cannot be freed while a thread uses it. Under it a thread may call the driver
// (VxDSendBitVector, which completes at once) and SetEvent, and nothing else that blocks: no
// thread waits on a channel event while holding it (CSWaitPort and the status request copy the
// event handle and wait after releasing the lock). The exceptions that do block are the ones
// written down for streams: CSDelete's 1000 ms pause before the socket closes, during which the
// window thread may be held up.
//
// A stream is given up when its server closes or resets it (the window thread reads the end, or
// a port about to join it finds it so) or when its queued output stops moving for longer than the
// writing port's connection time-out (CSWrite). It then stays listed until its last channel goes,
// as the ports on it still hold it, but it takes no new channel, queues nothing and fails every
// write: a port never joins, or keeps feeding, a connection whose server is gone.
//
// Ownership. The list owns its streams (unique_ptr chain from `streamList`), a stream owns its
// socket and its channels, a channel owns its event. Callers keep raw pointers to channels and
// streams, which stay valid until CSClosePort removes them; code that may race with a close
// checks CSChannelLive under the lock first.
#include "engine/streams.h"

#include <algorithm>

#include "engine/conn.h"
#include "engine/engine.h"
#include "engine/ports.h"
#include "engine/protocol.h"

namespace {

HANDLE streamLock = nullptr;     // created once by CSInit, never closed
std::unique_ptr<CS> streamList;  // newest first; guarded by streamLock

// With the lock held.
CS* findSockLocked(SOCKET s) {
    for (CS* cs = streamList.get(); cs; cs = cs->next.get())
        if (cs->sock.get() == s) return cs;
    return nullptr;
}

CS* findAddrLocked(ULONG addr) {
    for (CS* cs = streamList.get(); cs; cs = cs->next.get())
        if (cs->addr == addr && cs->state == CSState::Open) return cs;
    return nullptr;
}

// Lock held. Gives a stream up (see the top of this file): drops what is queued and stops its
// socket events; the socket is shut down so the server sees the end too.
void giveUp(CS* stream, CSState why) {
    if (stream->state != CSState::Open) return;
    stream->state = why;
    stream->pending.clear();
    stream->pending.shrink_to_fit();
    stream->queuedSettings.clear();
    WSAAsyncSelect(stream->sock.get(), hMainWnd, 0, 0);
    shutdown(stream->sock.get(), SD_BOTH);
}

// Lock held. The open stream to `addr` that a new channel may join. The window thread may not
// have read a close the server sent yet, so the socket is asked directly: readable with nothing
// to read means the server closed or reset it.
CS* joinableLocked(ULONG addr) {
    CS* stream = findAddrLocked(addr);
    if (!stream) return nullptr;
    const SOCKET s = stream->sock.get();
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    const timeval now{0, 0};
    if (select(0, &readable, nullptr, nullptr, &now) != 1) return stream;
    char byte;
    const int n = recv(s, &byte, 1, MSG_PEEK);
    if (n > 0 || (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK)) return stream;
    giveUp(stream, CSState::ClosedByServer);
    return nullptr;
}

bool isSettingsFrame(const BYTE* bytes, std::size_t count) {
    return count >= FRAME_HEADER_SIZE && bytes[0] == FRAME_ESCAPE &&
           (bytes[1] == CMD_BAUD || bytes[1] == CMD_FLOW || bytes[1] == CMD_LINE) &&
           bytes[2] != CHANNEL_UNBOUND && count == FRAME_HEADER_SIZE + bytes[3];
}

// Lock held. Queues bytes at the end of the pending output; `whole` says they are one whole
// frame (nothing of it sent yet), so a settings frame among them can be replaced later.
void appendPending(CS& stream, const BYTE* bytes, std::size_t count, bool whole) {
    if (count == 0) return;
    if (stream.pending.empty()) stream.outputMovedAt = GetTickCount();
    if (whole && isSettingsFrame(bytes, count))
        stream.queuedSettings.push_back({stream.pending.size(), count, bytes[1], bytes[2]});
    stream.pending.insert(stream.pending.end(), bytes, bytes + count);
}

// Lock held. Puts a settings frame in the place of the queued one of the same command and
// channel, which has not begun to leave. False when there is none.
bool replaceQueuedSetting(CS& stream, const BYTE* bytes, std::size_t count) {
    if (!isSettingsFrame(bytes, count)) return false;
    const auto same =
        std::find_if(stream.queuedSettings.begin(), stream.queuedSettings.end(),
                     [&](const QueuedSetting& q) { return q.cmd == bytes[1] && q.id == bytes[2]; });
    if (same == stream.queuedSettings.end()) return false;
    const auto at = stream.pending.begin() + static_cast<std::ptrdiff_t>(same->offset);
    stream.pending.erase(at, at + static_cast<std::ptrdiff_t>(same->size));
    stream.pending.insert(stream.pending.begin() + static_cast<std::ptrdiff_t>(same->offset), bytes,
                          bytes + count);
    // A baud frame with a code is shorter than one with the rate: what follows moves.
    for (auto later = same + 1; later != stream.queuedSettings.end(); ++later)
        later->offset = later->offset + count - same->size;
    same->size = count;
    return true;
}

// Lock held. `sent` bytes left from the front of the pending output.
void consumePending(CS& stream, std::size_t sent) {
    if (sent == 0) return;
    stream.pending.erase(stream.pending.begin(),
                         stream.pending.begin() + static_cast<std::ptrdiff_t>(sent));
    if (stream.pending.empty()) stream.pending.shrink_to_fit();
    stream.outputMovedAt = GetTickCount();
    // A frame that began to leave can no longer be replaced.
    std::erase_if(stream.queuedSettings, [&](const QueuedSetting& q) { return q.offset < sent; });
    for (QueuedSetting& q : stream.queuedSettings) q.offset -= sent;
}

// Lock held. Reads once and dispatches what came. The count read; 0 at the end of the stream or
// on a failed read, which gives the stream up; -1 when nothing was there to read.
int readOnce(CS* stream) {
    BYTE buffer[CS_READ_MAX];
    const int n = recv(stream->sock.get(), reinterpret_cast<char*>(buffer), CS_READ_MAX, 0);
    if (n > 0) {
        CSFeed(stream, buffer, n);
        return n;
    }
    if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return -1;
    giveUp(stream, CSState::ClosedByServer);
    return 0;
}

bool streamListed(const CS* stream) {
    for (const CS* cs = streamList.get(); cs; cs = cs->next.get())
        if (cs == stream) return true;
    return false;
}

// Detaches `target` from a singly linked unique_ptr chain; null when it is not on it.
template <class Node>
std::unique_ptr<Node> unlink(std::unique_ptr<Node>& head, const Node* target) {
    for (std::unique_ptr<Node>* link = &head; *link; link = &(*link)->next) {
        if (link->get() != target) continue;
        std::unique_ptr<Node> node = std::move(*link);
        *link = std::move(node->next);
        return node;
    }
    return nullptr;
}

// Lock held. Unlinks the stream and frees its output, cancels its socket events, and closes the
// socket after a pause, so that what the socket still holds can leave before the close.
void CSDelete(CS* stream) {
    std::unique_ptr<CS> owned = unlink(streamList, stream);
    if (!owned) return;
    // Nothing can leave a stream that was given up: it closes at once.
    if (owned->state != CSState::Open) return;
    owned->pending.clear();
    owned->pending.shrink_to_fit();
    WSAAsyncSelect(owned->sock.get(), hMainWnd, 0, 0);
    Sleep(CS_CLOSE_PAUSE_MS);
    // Destroying the record closes the socket. Its channels are gone already.
}

// Sends bytes from the front of `bytes` until all are sent or a send fails. Returns how many
// were sent; *error is 0 or the Windows Sockets error of the send that failed.
std::size_t sendSome(SOCKET s, const BYTE* bytes, std::size_t count, int* error) {
    std::size_t sent = 0;
    *error = 0;
    while (sent < count) {
        const std::size_t chunk = std::min<std::size_t>(count - sent, 0x7FFFFFFF);
        const int n =
            send(s, reinterpret_cast<const char*>(bytes + sent), static_cast<int>(chunk), 0);
        if (n == SOCKET_ERROR) {
            *error = WSAGetLastError();
            // A failure that left no code behind must still read as a failure.
            if (*error == 0) *error = WSASYSCALLFAILURE;
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

}  // namespace

CSLock::CSLock() {
    if (!streamLock) return;
    const DWORD result = WaitForSingleObject(streamLock, INFINITE);
    // An abandoned lock is still ours: its last owner ended without releasing it.
    held_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0;
}

CSLock::~CSLock() {
    if (held_) ReleaseMutex(streamLock);
}

int CSInit() {
    if (streamLock) return 0;
    streamLock = CreateMutexA(nullptr, FALSE, nullptr);
    return streamLock ? 0 : -1;
}

CS* CSFindSock(SOCKET s) {
    CSLock lock;
    return lock ? findSockLocked(s) : nullptr;
}

CS* CSFindAddr(ULONG addr) {
    CSLock lock;
    return lock ? findAddrLocked(addr) : nullptr;
}

CSPort* CSAddPort(CS* stream, DWORD port, u_short rsock, u_short lsock) {
    CSLock lock;
    if (!lock || !stream) return nullptr;
    auto channel = std::make_unique<CSPort>();
    channel->event.reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    if (!channel->event) return nullptr;
    channel->port = port;
    channel->id = CHANNEL_UNBOUND;
    channel->owner = stream;
    channel->rsock = ntohs(rsock);
    channel->lsock = ntohs(lsock);
    channel->next = std::move(stream->ports);
    stream->ports = std::move(channel);
    return stream->ports.get();
}

int CSAddStream(ULONG addr, u_short rsock, DWORD port, u_short lsock, CSPort** channel) {
    *channel = nullptr;
    {
        // Looking up and joining under one hold of the lock: the stream cannot close between.
        CSLock lock;
        if (!lock) return -2;
        if (CS* existing = joinableLocked(addr)) {
            *channel = CSAddPort(existing, port, rsock, lsock);
            return *channel ? 0 : -1;
        }
    }

    // A new control connection. A server that never answers (its packets lost) must not hold the
    // port for the minutes the system's own connect takes to give up: the connect gets the port's
    // connection time-out, at least one second (a loopback or LAN server answers well within it),
    // and ends early when the attempt is cancelled.
    OwnedSocket sock(socket(AF_INET, SOCK_STREAM, 0));
    if (sock.get() == INVALID_SOCKET) return -1;
    const int sendBuffer = CS_SEND_BUFFER;
    setsockopt(sock.get(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBuffer),
               sizeof sendBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(CS_CONTROL_PORT);
    to.sin_addr.s_addr = addr;
    u_long nonBlocking = 1;
    ioctlsocket(sock.get(), FIONBIO, &nonBlocking);
    if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        const DWORD steps =
            std::max<DWORD>(GetPortSettings(portCfg, static_cast<int>(port)).cnTmo, 1);
        if (WSAGetLastError() != WSAEWOULDBLOCK ||
            !WaitConnected(static_cast<BYTE>(port), sock.get(), steps))
            return -1;
    }
    nonBlocking = 0;
    ioctlsocket(sock.get(), FIONBIO, &nonBlocking);

    CSPort* added = nullptr;
    bool selected = false;
    {
        CSLock lock;
        if (!lock) return -2;
        // Another port may have opened a stream to this address while we connected. Streams are
        // told apart by address alone, so join that one and let our connection go.
        if (CS* existing = joinableLocked(addr)) {
            *channel = CSAddPort(existing, port, rsock, lsock);
            return *channel ? 0 : -1;
        }
        auto stream = std::make_unique<CS>();
        stream->addr = addr;
        stream->parser = FrameParser{};
        added = CSAddPort(stream.get(), port, rsock, lsock);
        if (!added) return -1;
        const SOCKET s = sock.release();
        stream->sock.reset(s);
        stream->next = std::move(streamList);
        streamList = std::move(stream);
        // Events go to the engine window; the request also makes the socket non-blocking. It is
        // made before the lock is released, so the window thread never finds the stream while its
        // socket still blocks: a late event of an earlier socket with the same number would
        // otherwise block the window thread in recv with the lock held. Without it the stream
        // stays listed but neither sends its version nor receives anything.
        selected = WSAAsyncSelect(s, hMainWnd, CS_MSG, CS_EVENTS) == 0;
    }
    *channel = added;
    if (!selected) return 0;
    CSSendVer(added);
    Sleep(CS_VER_PAUSE_MS);
    return 0;
}

void CSSetLsock(CSPort* channel, u_short lsock) {
    CSLock lock;
    if (lock && CSChannelLive(channel)) channel->lsock = ntohs(lsock);
}

int CSWaitPort(CSPort* channel, bool cancellable) {
    OwnedHandle event;
    BYTE port = 0;
    {
        CSLock lock;
        if (!lock || !CSChannelLive(channel)) return -1;
        // A handle of our own: the channel may be closed while we wait.
        event.reset(DuplicateObjectHandle(channel->event.get()));
        port = static_cast<BYTE>(channel->port);
    }
    if (!event) return -1;
    if (!cancellable)
        return WaitForSingleObject(event.get(), CS_WAIT_PORT_MS) == WAIT_OBJECT_0 ? 0 : -1;
    for (DWORD waited = 0; waited < CS_WAIT_PORT_MS; waited += CS_WAIT_STEP_MS) {
        if (AttemptCancelled(port)) return -1;
        if (WaitForSingleObject(event.get(), CS_WAIT_STEP_MS) == WAIT_OBJECT_0) return 0;
    }
    return -1;
}

int CSClosePort(CSPort* channel) {
    CSLock lock;
    if (!lock || !CSChannelLive(channel)) return 0;
    CS* stream = channel->owner;
    unlink(stream->ports, channel);  // the returned owner frees the channel and its event
    if (!stream->ports) CSDelete(stream);
    return 0;
}

int CSWrite(const BYTE* bytes, CS* stream, int count, DWORD stallLimitMs) {
    CSLock lock;
    if (!lock) return -1;
    if (!streamListed(stream)) return WSAENOTSOCK;
    if (stream->state == CSState::Stalled) return WSAETIMEDOUT;
    if (stream->state == CSState::ClosedByServer) return WSAECONNRESET;
    const std::size_t total = count > 0 ? static_cast<std::size_t>(count) : 0;
    if (!stream->pending.empty()) {
        // With output already pending nothing is sent now, so the order holds; FD_WRITE sends
        // it. A server that has taken nothing for too long is given up rather than queued for.
        if (stallLimitMs != 0 && GetTickCount() - stream->outputMovedAt > stallLimitMs) {
            giveUp(stream, CSState::Stalled);
            return WSAETIMEDOUT;
        }
        if (!replaceQueuedSetting(*stream, bytes, total))
            appendPending(*stream, bytes, total, true);
        return 0;
    }
    int error = 0;
    const std::size_t sent = sendSome(stream->sock.get(), bytes, total, &error);
    // Any failure but a full socket drops the rest: the caller gets the error instead.
    if (error != 0 && error != WSAEWOULDBLOCK) return error;
    appendPending(*stream, bytes + sent, total - sent, sent == 0);
    return 0;
}

int CSFlush(SOCKET s) {
    CSLock lock;
    if (!lock) return -1;
    CS* stream = findSockLocked(s);
    if (!stream) return -1;
    if (stream->pending.empty()) return 0;
    int error = 0;
    const std::size_t sent = sendSome(s, stream->pending.data(), stream->pending.size(), &error);
    // Whatever failed, what is left stays queued for the next FD_WRITE.
    consumePending(*stream, sent);
    return 0;
}

int CSCanRead(SOCKET s) {
    CSLock lock;
    if (!lock) return -1;
    CS* stream = findSockLocked(s);
    if (!stream) return -1;
    if (stream->state == CSState::Open) readOnce(stream);
    return 0;
}

namespace {

// FD_CLOSE: what the server sent before it closed is read and dispatched, then the stream is
// given up.
void onClosed(SOCKET s) {
    CSLock lock;
    if (!lock) return;
    CS* stream = findSockLocked(s);
    if (!stream) return;
    while (stream->state == CSState::Open && readOnce(stream) > 0) {
    }
    giveUp(stream, CSState::ClosedByServer);
}

}  // namespace

void CSOnMessage(DWORD eventWord, WPARAM socket) {
    const WORD event = static_cast<WORD>(eventWord & 0xFFFF);
    const WORD error = static_cast<WORD>(eventWord >> 16);
    if (error == WSAENETDOWN) return;
    const SOCKET s = static_cast<SOCKET>(socket);
    if (event == FD_READ)
        CSCanRead(s);
    else if (event == FD_WRITE)
        CSFlush(s);
    else if (event == FD_CLOSE)
        onClosed(s);
}

bool CSChannelLive(const CSPort* channel) {
    if (!channel) return false;
    for (const CS* cs = streamList.get(); cs; cs = cs->next.get())
        for (const CSPort* p = cs->ports.get(); p; p = p->next.get())
            if (p == channel) return true;
    return false;
}

std::size_t CSPendingCount(const CS* stream) {
    CSLock lock;
    return lock && streamListed(stream) ? stream->pending.size() : 0;
}
