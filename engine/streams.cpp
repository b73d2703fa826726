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
// Ownership. The list owns its streams (unique_ptr chain from `streamList`), a stream owns its
// socket and its channels, a channel owns its event. Callers keep raw pointers to channels and
// streams, which stay valid until CSClosePort removes them; code that may race with a close
// checks CSChannelLive under the lock first.
#include "engine/streams.h"

#include <algorithm>

#include "engine/engine.h"
#include "engine/protocol.h"

namespace {

HANDLE streamLock = nullptr;         // created once by CSInit, never closed
std::unique_ptr<CS> streamList;      // newest first; guarded by streamLock

// With the lock held.
CS* findSockLocked(SOCKET s) {
    for (CS* cs = streamList.get(); cs; cs = cs->next.get())
        if (cs->sock.get() == s) return cs;
    return nullptr;
}

CS* findAddrLocked(ULONG addr) {
    for (CS* cs = streamList.get(); cs; cs = cs->next.get())
        if (cs->addr == addr) return cs;
    return nullptr;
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
        const int n = send(s, reinterpret_cast<const char*>(bytes + sent), static_cast<int>(chunk),
                           0);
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
        if (CS* existing = findAddrLocked(addr)) {
            *channel = CSAddPort(existing, port, rsock, lsock);
            return *channel ? 0 : -1;
        }
    }

    // A new control connection, connected in blocking mode; the connect has no limit of its own.
    OwnedSocket sock(socket(AF_INET, SOCK_STREAM, 0));
    if (sock.get() == INVALID_SOCKET) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(CS_CONTROL_PORT);
    to.sin_addr.s_addr = addr;
    if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return -1;

    CSPort* added = nullptr;
    SOCKET s = INVALID_SOCKET;
    {
        CSLock lock;
        if (!lock) return -2;
        // Another port may have opened a stream to this address while we connected. Streams are
        // told apart by address alone, so join that one and let our connection go.
        if (CS* existing = findAddrLocked(addr)) {
            *channel = CSAddPort(existing, port, rsock, lsock);
            return *channel ? 0 : -1;
        }
        auto stream = std::make_unique<CS>();
        stream->addr = addr;
        stream->parser = FrameParser{};
        added = CSAddPort(stream.get(), port, rsock, lsock);
        if (!added) return -1;
        s = sock.release();
        stream->sock.reset(s);
        stream->next = std::move(streamList);
        streamList = std::move(stream);
    }
    *channel = added;

    // Events go to the engine window; the request also makes the socket non-blocking. Without it
    // the stream stays listed but neither sends its version nor receives anything.
    if (WSAAsyncSelect(s, hMainWnd, CS_MSG, CS_EVENTS) != 0) return 0;
    CSSendVer(added);
    Sleep(CS_VER_PAUSE_MS);
    return 0;
}

void CSSetLsock(CSPort* channel, u_short lsock) {
    CSLock lock;
    if (lock && CSChannelLive(channel)) channel->lsock = ntohs(lsock);
}

int CSWaitPort(CSPort* channel) {
    OwnedHandle event;
    {
        CSLock lock;
        if (!lock || !CSChannelLive(channel)) return -1;
        // A handle of our own: the channel may be closed while we wait.
        event.reset(DuplicateObjectHandle(channel->event.get()));
    }
    if (!event) return -1;
    return WaitForSingleObject(event.get(), CS_WAIT_PORT_MS) == WAIT_OBJECT_0 ? 0 : -1;
}

int CSClosePort(CSPort* channel) {
    CSLock lock;
    if (!lock || !CSChannelLive(channel)) return 0;
    CS* stream = channel->owner;
    unlink(stream->ports, channel);  // the returned owner frees the channel and its event
    if (!stream->ports) CSDelete(stream);
    return 0;
}

int CSWrite(const BYTE* bytes, CS* stream, int count) {
    CSLock lock;
    if (!lock) return -1;
    if (!streamListed(stream)) return WSAENOTSOCK;
    const std::size_t total = count > 0 ? static_cast<std::size_t>(count) : 0;
    std::size_t sent = 0;
    if (stream->pending.empty()) {
        int error = 0;
        sent = sendSome(stream->sock.get(), bytes, total, &error);
        // Any failure but a full socket drops the rest: the caller gets the error instead.
        if (error != 0 && error != WSAEWOULDBLOCK) return error;
    }
    // With output already pending nothing is sent now, so the order holds; FD_WRITE sends it.
    stream->pending.insert(stream->pending.end(), bytes + sent, bytes + total);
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
    stream->pending.erase(stream->pending.begin(),
                          stream->pending.begin() + static_cast<std::ptrdiff_t>(sent));
    if (stream->pending.empty()) stream->pending.shrink_to_fit();
    return 0;
}

int CSCanRead(SOCKET s) {
    CSLock lock;
    if (!lock) return -1;
    CS* stream = findSockLocked(s);
    if (!stream) return -1;
    BYTE buffer[CS_READ_MAX];
    const int n = recv(s, reinterpret_cast<char*>(buffer), CS_READ_MAX, 0);
    // An error is tried again at the next FD_READ; 0 bytes (the server closed) is not acted on:
    // the stream stays until its last port goes.
    if (n <= 0) return 0;
    CSFeed(stream, buffer, n);
    return 0;
}

void CSOnMessage(DWORD eventWord, WPARAM socket) {
    const WORD event = static_cast<WORD>(eventWord & 0xFFFF);
    const WORD error = static_cast<WORD>(eventWord >> 16);
    if (error == WSAENETDOWN) return;
    const SOCKET s = static_cast<SOCKET>(socket);
    if (event == FD_READ)
        CSCanRead(s);
    else if (event == FD_WRITE)
        CSFlush(s);
    // FD_CLOSE and everything else: nothing. A closed stream is noticed by its writes failing.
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
