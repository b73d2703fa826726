// The connection manager: connection attempts over a port's services (conn_95, make_conn), the
// accept of a listening port, disconnecting, and the decision what happens when a connection
// ends (NetworkShutdown: keep, reconnect in place, or shut down on the main thread).
//
// Lifecycle of a port's connection (ComPort::sockState), and the thread that moves each step:
//
//   IDLE --open--> READY --attempt ok--> CONNECTED --ends, reconnect wanted--> RECONNECTING
//     ^              |                      |   ^                                  |
//     |           failed                    |   +------------ reconnected ---------+
//     |              v                      v                                      |
//     +-----------  IDLE  <-- finishNetShut (TM_NETSHUT) <------- failed ----------+
//
// - IDLE -> READY -> CONNECTED or back to IDLE: the command thread, for an application's open
//   (processOpen: inicom, then conn_95 without retrying). While that attempt runs, the
//   application's commands are watched (AttemptCancelled): a close cancels the attempt.
// - CONNECTED -> RECONNECTING -> CONNECTED: the thread that met the end under the port's
//   shutLock, in practice NtoKThread (PumpShutdown). KtoNThread never ends a connection itself:
//   it reports a failed send (ReportSendError), and so does a control stream whose server
//   stopped reading; both shut the data socket down, which wakes NtoKThread. While
//   RECONNECTING, the command thread answers the application "not connected" and turns a close
//   into cancelConnect. Every reconnection (and the re-listen below) starts by telling the driver
//   that the connection it served is gone (sub-function 5 with DRV_CONNECT_REPLACING) and ends by
//   handing it the new connection's key: what the application writes in between never leaves
//   under the lost connection's key session or in clear.
// - CONNECTED (or a failed RECONNECTING) -> IDLE: NetworkShutdown posts TM_NETSHUT once per
//   connection (shutPosted) and the main thread finishes it (finishNetShut: disconn_95, the pump
//   threads stopped, the driver and the user told, shutDoneEvent set). A listen_auto port that
//   lost its caller listens again from there, in one pass (IDLE -> RECONNECTING -> CONNECTED on
//   the main thread). The next open waits for shutDoneEvent first. The one shortcut: an in-band
//   port whose application drops DTR is set IDLE by the command thread before its shutdown.
// Beside it: `online` is set by the attempt that connected and cleared by the next attempt and
// by finishNetShut; PortConfig::connState records what the socket is (4 listening, 1 connected,
// 3 disconnected, 2 closed and the driver told); connSerial counts data sockets, so a late error
// of an old connection is told from the current one's; pumpGen retires the pump threads of an
// ended connection.
//
// Threads: attempts run on the thread that asks for them (the port's command thread for an open,
// its NtoKThread after a lost connection, the main thread for the re-listen of a listen_auto
// port) and block it for the whole attempt, each wait bounded by the port's connection time-out
// (the control connection's too) or the 10 s wait for CMD_CAPS. The end of one port's connection is
// decided under the port's shutLock (never taken on the main thread); an open's attempt and its
// announcement hold it too, so a connection that ends at once is ended after the open has told
// the driver and the server of it. Lock order: shutLock, then the stream lock (inside CSAddStream
// / CSClosePort), then the settings locks (inside the reload).
// Notices go to the main window with SendMessageA, so none of these locks is held by the main
// thread while a worker waits for it.
#include "engine/conn.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/ipxservice.h"
#include "engine/cmdthread.h"
#include "engine/driver.h"
#include "engine/engine.h"
#include "engine/notice.h"
#include "engine/notify.h"
#include "engine/ports.h"
#include "engine/protocol.h"
#include "engine/pumps.h"
#include "engine/streams.h"

namespace {

// Windows Sockets is started once, by the first connection attempt, and never shut down.
std::atomic<bool> winsockStarted{false};

// How long ClosePortSocket waits for the calls on a socket to let go of it after the shutdown
// woke them. closesocket itself releases what still holds it after that.
constexpr DWORD kSocketReleaseWaitMs = 2000;
// With a channel, disconnecting waits this long so that queued control frames can leave.
constexpr DWORD kChannelDrainMs = 1000;
// Windows Sockets retries of a send that found no buffers.
constexpr int kNoBufsRetries = 3;
constexpr DWORD kNoBufsPauseMs = 10;

// The last Windows Sockets error the receive and send routines read; one read error is not
// taken for the next.
thread_local int lastReadError = 0;

int takeSocketError() {
    const int error = WSAGetLastError();
    if (error != lastReadError) {
        lastReadError = error;
        WSASetLastError(0);
    }
    return error;
}

bool validSocket(SOCKET s) {
    // The settings reload clears the port's record, which leaves 0 in the socket field.
    return s != INVALID_SOCKET && s != 0;
}

void setBlocking(SOCKET s, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
}

// Switches TCP keep-alive on; the Windows Sockets error when it cannot.
int keepAlive(SOCKET s) {
    const BOOL on = TRUE;
    if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) == 0)
        return 0;
    return WSAGetLastError();
}

u_short localPort(SOCKET s) {
    sockaddr_in local{};
    int length = sizeof local;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return local.sin_port;
}

// A host of decimal digits and exactly three dots is taken as a dotted address, never looked up.
bool looksDotted(const char* host) {
    int dots = 0;
    for (const char* p = host; *p; ++p) {
        if (*p == '.')
            ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
    }
    return dots == 3;
}

// The leading decimal number of a port text (blanks and a sign allowed before it), or the
// default port when there is none. Taken modulo 65536 by the caller.
long servicePortNumber(const char* text) {
    if (!text) return DEFAULT_SERVICE_PORT;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end == text ? static_cast<long>(DEFAULT_SERVICE_PORT) : value;
}

// The outcome of the socket part of an attempt, before step "connected".
struct Attempt {
    SOCKET socket = INVALID_SOCKET;
    bool listening = false;
    bool ip = true;
    CSPort* channel = nullptr;
};

// Gives up an attempt: closes its socket and removes its channel.
int failAttempt(Attempt& attempt) {
    if (validSocket(attempt.socket)) closesocket(attempt.socket);
    if (attempt.channel) CSClosePort(attempt.channel);
    attempt = Attempt{};
    return -1;
}

// The reconnection itself, once the port is marked as reconnecting. `saved` is the sockState
// to restore when it fails; `retry` allows passes every 10 s.
int reconnect(BYTE port, BYTE saved, bool retry) {
    ComPort& com = comPort[port];
    // Before the next connection exists: the driver ends the lost connection's key session and
    // lets nothing of the next one pass before its own key. Otherwise what the application
    // writes meanwhile would be sealed in the old session, or go in clear if the old connection
    // was and the settings now ask for encryption.
    VxDSubf(port, DRV_SUBF_CONNECT_FAILED, DRV_CONNECT_REPLACING);
    if (inicom(port) != 0) {
        com.sockState = saved;
        return 1;
    }
    DWORD transparent = 0;
    if (conn_95(port, &transparent, retry) != 0) {
        com.sockState = saved;
        return 1;
    }
    com.sockState = SS_CONNECTED;
    com.transparent = transparent;
    // A read still waiting from before is for the lost connection (KtoNThread sends a block only
    // on the connection it was read for): the reader comes back to read for this one.
    ReleaseReaderForConnection(port);
    if (com.cs) SendCaps(port);
    com.baudChanged = 1;
    com.flowChanged = 1;
    com.lineChanged = 1;
    SendSettings(port);
    // The driver is not told the protocol mode again, only the key.
    SendPortKey(port);
    com.cancelConnect = 0;
    return 0;
}

// NetworkShutdown with the port's shutLock held.
int shutdownLocked(BYTE port, int reason) {
    ComPort& com = comPort[port];
    if (!com.online || com.shutPosted) return 0;
    const PortSettings settings = GetPortSettings(portCfg, port);
    if ((settings.flags & NoDiscon) && reason == CLOSE_LOCAL) {
        // The application closed the port; the network connection stays for its next open, and
        // the driver keeps what it holds for it (the key's session).
        VxDSubf(port, DRV_SUBF_CLOSED, DRV_CLOSED_KEPT);
        return 1;
    }
    const bool reconnectWanted = ((settings.flags & AutoReconPeer) && reason == CLOSE_BY_SERVER) ||
                                 ((settings.flags & AutoReconErr) && reason == CLOSE_NET_ERROR);
    if (reconnectWanted && com.listenKind == LISTEN_NONE) {
        // Marked as reconnecting before the disconnect, so that an application closing the port
        // meanwhile cancels the reconnection instead of waiting for it.
        const BYTE saved = com.sockState;
        com.sockState = SS_RECONNECTING;
        disconn_95(com.cs, port);
        if (reconnect(port, saved, true) == 0) return 1;
        if (!com.online) com.lostInReconnect = 1;
    }
    // The main thread finishes the shutdown; the command thread waits for that before it
    // connects the port again.
    ResetEvent(com.shutDoneEvent);
    com.shutPosted = 1;
    PostMessageA(hMainWnd, TM_NETSHUT, static_cast<WPARAM>(reason), port);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The port's socket.

PortSocketUse::PortSocketUse(BYTE port) : port_(port) {
    ComPort& com = comPort[port];
    com.sockUsers.fetch_add(1);
    // Read after the count is up: a closer that took the socket away first is seen here as
    // INVALID_SOCKET; one that takes it after this waits for the count to drop.
    serial_ = com.connSerial;
    socket_ = portCfg[port].socket;
    if (!validSocket(socket_)) socket_ = INVALID_SOCKET;
}

PortSocketUse::~PortSocketUse() {
    comPort[port_].sockUsers.fetch_sub(1);
}

void SetPortSocket(BYTE port, SOCKET s) {
    ComPort& com = comPort[port];
    com.sendFailed = 0;
    ++com.connSerial;
    portCfg[port].socket = s;
}

int ClosePortSocket(BYTE port) {
    ComPort& com = comPort[port];
    const SOCKET s = portCfg[port].socket.exchange(INVALID_SOCKET);
    if (!validSocket(s)) return 0;
    // Wake whatever blocks on it (a receive, a send, an accept), then wait until the calls that
    // hold the number have let go of it, so the number is not reused under them.
    shutdown(s, SD_BOTH);
    const DWORD start = GetTickCount();
    while (com.sockUsers.load() > 0 && GetTickCount() - start < kSocketReleaseWaitMs) Sleep(1);
    return Kill_Connection(s);
}

void ReportSendError(BYTE port, DWORD serial) {
    ComPort& com = comPort[port];
    if (!com.online || com.sockState == SS_RECONNECTING || com.connSerial != serial) return;
    if (com.sendFailed.exchange(1)) return;
    PortSocketUse use(port);
    if (use.socket() != INVALID_SOCKET && use.serial() == serial) shutdown(use.socket(), SD_BOTH);
}

void SendPortKey(BYTE port) {
    const PortSettings settings = GetPortSettings(portCfg, port);
    const signed char listenKind = static_cast<signed char>(comPort[port].listenKind.load());
    if (settings.flags & AES)
        VxDSendKey(port, settings.aesKeyLength, listenKind, settings.aesKey);
    else
        VxDSendKey(port, 0, listenKind, "");
}

void NoticeDataRefused(BYTE port) {
    const PortSettings settings = GetPortSettings(portCfg, port);
    NotifyF(TM_NOTICE_ERR, NOTICE_STAYS,
            "Data from the device server on %s failed authentication: check the AES key",
            settings.name);
}

// ---------------------------------------------------------------------------------------------
// Starting.

int StartWinsock() {
    if (winsockStarted) return 0;
    WSADATA data;
    const int error = WSAStartup(MAKEWORD(1, 1), &data);
    if (error != 0) {
        Notify(TM_NOTICE, NOTICE_4S,
               "Could not initialize Winsock.  Version 1.1 or higher is required.");
        return error;
    }
    // Several ports may start it at once; each successful start is kept (never cleaned up).
    winsockStarted = true;
    return 0;
}

int inicom(BYTE port) {
    ReloadForConnect(port);
    if (StartWinsock() != 0) {
        Notify(TM_NOTICE, NOTICE_4S, "Connection failed to initialize.");
        return -3;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Connecting.

bool AesKeyUsable(const PortSettings& settings) {
    if (!(settings.flags & AES)) return true;
    // The driver seals with AES-128, -192 or -256 only; a key that is shorter than its length
    // or not hexadecimal would otherwise be padded with zeros: a weaker key than the user chose.
    const LONG bits = settings.aesKeyLength;
    if (bits != 128 && bits != 192 && bits != 256) {
        NotifyF(TM_NOTICE_ERR, NOTICE_STAYS,
                "AES key length %ld of %s is not 128, 192 or 256 bits: not connecting",
                static_cast<long>(bits), settings.name);
        return false;
    }
    for (LONG i = 0; i < bits / 4; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(settings.aesKey[i]))) {
            NotifyF(TM_NOTICE_ERR, NOTICE_STAYS,
                    "AES key of %s is not %ld hexadecimal digits: not connecting", settings.name,
                    static_cast<long>(bits / 4));
            return false;
        }
    }
    return true;
}

bool AttemptCancelled(BYTE port) {
    WatchCommandsDuringAttempt(port);
    return userCancel || comPort[port].cancelConnect;
}

bool WaitConnected(BYTE port, SOCKET s, DWORD cnTmo) {
    for (DWORD step = 0; !AttemptCancelled(port) && cnTmo > step; ++step) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval second{1, 0};
        const int ready = select(0, nullptr, &writable, &failed, &second);
        if (ready < 0 || FD_ISSET(s, &failed)) return false;
        if (ready > 0 && FD_ISSET(s, &writable)) return true;
    }
    return false;
}

int conn_95(BYTE port, DWORD* transparent, bool retry) {
    ComPort& com = comPort[port];
    const PortSettings settings = GetPortSettings(portCfg, port);
    if (!AesKeyUsable(settings)) {
        com.online = 0;
        *transparent = 0;
        return -1;
    }
    const bool retrying = retry && (settings.flags & (AutoReconErr | AutoReconPeer));
    com.online = 0;
    userCancel = 0;
    *transparent = 0;
    DWORD pass = 0;
    for (;;) {
        ++pass;
        NotifyKill();
        int skipped = 0;
        for (int service = 0; service < NUM_SERVICES; ++service) {
            const char* addr = settings.serv[service].addr;
            if (addr[0] == '\0') {
                ++skipped;
                continue;
            }
            if (retrying)
                NotifyF(TM_NOTICE_CONN, NOTICE_STAYS, "Attempt %u to connect to service %s",
                        static_cast<unsigned>(pass), addr);
            else
                NotifyF(TM_NOTICE_CONN, NOTICE_STAYS, "Attempting to connect to service %s", addr);
            DWORD madeTransparent = 0;
            BYTE listenKind = LISTEN_NONE;
            CSPort* channel = nullptr;
            if (make_conn(port, service, &madeTransparent, &listenKind, &channel) == 0) {
                *transparent = madeTransparent;
                com.listenKind = listenKind;
                com.cs = channel;
                com.bytesToServer = 0;
                com.bytesFromServer = 0;
                com.online = 1;
                StartNetworkThreads(port);
                NotifyF(TM_NOTICE, NOTICE_2_5S, "Successfully redirected %s to service %s",
                        settings.name, addr);
                break;
            }
            if (userCancel || com.cancelConnect) break;
        }
        if (skipped == NUM_SERVICES || userCancel || com.online || !retrying || com.cancelConnect ||
            (settings.reconLimit != 0 && pass >= settings.reconLimit))
            break;
        // The pause between passes; a cancel ends it at once. An application that closed the
        // port ends the reconnection here rather than after one more pass.
        for (int step = 0; step < RECONNECT_PAUSE_STEPS && !userCancel; ++step) {
            if (com.cancelConnect) break;
            Sleep(1000);
        }
        if (com.cancelConnect) break;
    }
    if (com.online && !com.cancelConnect) return 0;
    Notify(TM_NOTICE, NOTICE_4S,
           userCancel ? "User Cancelled" : "Failed to connect to any service.");
    return -1;
}

int make_conn(BYTE port, int service, DWORD* transparent, BYTE* listenKind, CSPort** channel) {
    *transparent = 0;
    *listenKind = LISTEN_NONE;
    *channel = nullptr;
    const PortSettings settings = GetPortSettings(portCfg, port);
    const ServiceEntry& entry = settings.serv[service];
    const bool raw = settings.flags & Raw;
    Attempt attempt;
    int connectResult = SOCKET_ERROR;

    if (entry.kind == SERV_IPX) {
        // A literal address is used as it stands; a name is looked up, and a cached address
        // that turned out changed is written back to the registry.
        sockaddr_ipx address{};
        if (ResolveIpxServiceForPort(portCfg, port, service, numPorts, &address) != 0) return -1;
        attempt.ip = false;
        attempt.socket = socket(AF_IPX, SOCK_STREAM, NSPROTO_SPX);
        if (attempt.socket != INVALID_SOCKET) {
            setBlocking(attempt.socket, false);
            connectResult = connect(attempt.socket, reinterpret_cast<const sockaddr*>(&address),
                                    sizeof address);
        }
    } else {
        // "host:port": the host up to the first colon, the port after it.
        char host[SERV_ADDR_SIZE];
        std::snprintf(host, sizeof host, "%s", entry.addr);
        char* colon = std::strchr(host, ':');
        const char* portText = nullptr;
        if (colon) {
            *colon = '\0';
            portText = colon + 1;
        }
        const long servicePort = servicePortNumber(portText);
        const u_short listenPort = static_cast<u_short>(servicePort);
        const u_short dataPort = static_cast<u_short>(servicePort + (raw ? 0 : DATA_PORT_OFFSET));

        const bool listenAuto = std::strcmp(host, "listen_auto") == 0;
        if (listenAuto || std::strcmp(host, "listen") == 0) {
            attempt.socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            if (attempt.socket == INVALID_SOCKET) {
                Notify(TM_NOTICE, NOTICE_4S, "Error creating Windows Socket");
                return -1;
            }
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(listenPort);
            any.sin_addr.s_addr = htonl(INADDR_ANY);
            if (bind(attempt.socket, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
                listen(attempt.socket, 1) != 0)
                return failAttempt(attempt);
            Notify(TM_NOTICE, NOTICE_STAYS,
                   listenAuto ? "Listening with auto reconnect" : "Listening");
            *listenKind = listenAuto ? LISTEN_AUTO : LISTEN_ONCE;
            attempt.listening = true;
        } else {
            ULONG address = INADDR_NONE;
            if (looksDotted(host)) {
                address = inet_addr(host);
                if (address == INADDR_NONE) return -1;
            } else {
                const hostent* found = gethostbyname(host);
                if (!found || !found->h_addr_list || !found->h_addr_list[0]) {
                    NotifyF(TM_NOTICE, NOTICE_4S, "Cannot find specified IP host: '%s'", host);
                    return -1;
                }
                std::memcpy(&address, found->h_addr_list[0], sizeof address);
            }
            attempt.socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            if (attempt.socket != INVALID_SOCKET) {
                setBlocking(attempt.socket, false);
                // A stream that cannot be opened leaves the port in-band.
                if (!raw && !(settings.flags & ForceV2)) {
                    CSAddStream(address, htons(dataPort), port, 0, &attempt.channel);
                    // Cancelled while the control connection was being made: no data
                    // connection either (one to a loopback server completes at once).
                    if (AttemptCancelled(port)) return failAttempt(attempt);
                    // The server names the data connection by its two ports in the CMD_CAPS that
                    // binds the channel, and may send it as soon as the connection is there: the
                    // local port is taken before connecting, so the channel knows it in time.
                    if (attempt.channel) {
                        sockaddr_in local{};
                        local.sin_family = AF_INET;
                        if (bind(attempt.socket, reinterpret_cast<const sockaddr*>(&local),
                                 sizeof local) == 0)
                            CSSetLsock(attempt.channel, localPort(attempt.socket));
                    }
                }
                sockaddr_in server{};
                server.sin_family = AF_INET;
                server.sin_port = htons(dataPort);
                server.sin_addr.s_addr = address;
                connectResult = connect(attempt.socket, reinterpret_cast<const sockaddr*>(&server),
                                        sizeof server);
            }
        }
    }

    if (!attempt.listening) {
        if (attempt.socket == INVALID_SOCKET) {
            Notify(TM_NOTICE, NOTICE_4S, "Error creating Windows Socket");
            return failAttempt(attempt);
        }
        if (connectResult != 0) {
            if (WSAGetLastError() != WSAEWOULDBLOCK) return failAttempt(attempt);
            if (!WaitConnected(port, attempt.socket, settings.cnTmo)) return failAttempt(attempt);
        }
    }

    // Connected, or listening.
    SetPortSocket(port, attempt.socket);
    portCfg[port].curServ = static_cast<std::int8_t>(service);
    portCfg[port].connState = attempt.listening ? CONN_LISTENING : CONN_CONNECTED;
    setBlocking(attempt.socket, true);
    if (attempt.ip) {
        if (const int error = keepAlive(attempt.socket))
            NotifyF(TM_NOTICE_CONN, NOTICE_STAYS, "set KEEPALIVE err %d", error);
    }
    *transparent =
        raw || attempt.channel || (attempt.listening && !(settings.flags & ListenInband));
    if (!attempt.channel) return 0;
    *channel = attempt.channel;
    CSSetLsock(attempt.channel, localPort(attempt.socket));
    if (CSWaitPort(attempt.channel, true) == 0) return 0;
    // No CMD_CAPS bound the channel: the server does not speak for this connection.
    disconn_95(attempt.channel, port);
    *channel = nullptr;
    return -1;
}

int AcceptIncoming(BYTE port) {
    ComPort& com = comPort[port];
    SOCKET accepted = INVALID_SOCKET;
    SOCKET listener = INVALID_SOCKET;
    sockaddr_in peer{};
    {
        PortSocketUse use(port);
        listener = use.socket();
        int length = sizeof peer;
        if (listener != INVALID_SOCKET)
            accepted = accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    }
    if (accepted == INVALID_SOCKET) {
        NetworkShutdown(port, CLOSE_NET_ERROR);
        return 0;
    }
    NotifyF(TM_NOTICE, NOTICE_2_5S, "Accepted a connection from %s", inet_ntoa(peer.sin_addr));
    // One caller at a time: the listening socket goes. It is replaced only when it is still the
    // port's socket; a disconnect that took it meanwhile ends the accepted connection too.
    UINT_PTR expected = listener;
    if (!portCfg[port].socket.compare_exchange_strong(expected, INVALID_SOCKET)) {
        closesocket(accepted);
        return 0;
    }
    closesocket(listener);
    SetPortSocket(port, accepted);
    portCfg[port].connState = CONN_CONNECTED;

    const PortSettings settings = GetPortSettings(portCfg, port);
    CSPort* channel = nullptr;
    if (!(settings.flags & (ForceV2 | Raw)))
        CSAddStream(peer.sin_addr.s_addr, peer.sin_port, port, localPort(accepted), &channel);
    com.cs = channel;
    setBlocking(accepted, true);
    if (keepAlive(accepted) != 0) Notify(TM_NOTICE_CONN, NOTICE_STAYS, "set KEEPALIVE error");
    if (channel) {
        if (CSWaitPort(channel) != 0) {
            Notify(TM_NOTICE, NOTICE_5S,
                   "No control info from server.  Did you forget OR in the connection string?");
            NetworkShutdown(port, CLOSE_NET_ERROR);
            return 0;
        }
        SendCaps(port);
        VxDSubf(port, DRV_SUBF_INCOMING_ACCEPTED, 0);
    }
    StartSendingThread(port);
    com.baudChanged = 1;
    com.flowChanged = 1;
    com.lineChanged = 1;
    SendSettings(port);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Ending.

int Kill_Connection(SOCKET s) {
    WSAAsyncSelect(s, hMainWnd, 0, 0);
    shutdown(s, SD_BOTH);
    return closesocket(s) == 0 ? 0 : -1;
}

int disconn_95(CSPort* channel, BYTE port) {
    const PortSettings settings = GetPortSettings(portCfg, port);
    NotifyF(TM_NOTICE, NOTICE_2_5S, "Disconnecting %s", settings.name);
    if (channel) Sleep(kChannelDrainMs);
    if (ClosePortSocket(port) != 0) {
        Notify(TM_NOTICE, NOTICE_4S, "Failed to disconnect!");
        return -2;
    }
    Notify(TM_NOTICE, NOTICE_2_5S, "Disconnected.");
    portCfg[port].connState = CONN_DISCONNECTED;
    if (channel) {
        CSPort* current = channel;
        comPort[port].cs.compare_exchange_strong(current, nullptr);
        CSClosePort(channel);
    }
    return 0;
}

int NetworkShutdown(BYTE port, int reason) {
    ComPort& com = comPort[port];
    std::unique_lock lock(com.shutLock, std::try_to_lock);
    if (!lock.owns_lock()) {
        // Another thread is ending or reconnecting this connection. An application that closes
        // the port meanwhile stops a reconnection rather than waiting for its passes.
        if (reason == CLOSE_LOCAL || reason == CLOSE_INCOMPATIBLE) com.cancelConnect = 1;
        lock.lock();
    }
    return shutdownLocked(port, reason);
}

int PumpShutdown(BYTE port, int reason, DWORD serial) {
    ComPort& com = comPort[port];
    std::lock_guard lock(com.shutLock);
    // Another thread already ended this connection, and perhaps made a new one.
    if (com.connSerial != serial) return com.online ? 1 : 0;
    return shutdownLocked(port, reason);
}

int ReconnectPort(BYTE port, bool retry) {
    ComPort& com = comPort[port];
    const BYTE saved = com.sockState;
    com.cancelConnect = 0;
    com.sockState = SS_RECONNECTING;
    return reconnect(port, saved, retry);
}

// ---------------------------------------------------------------------------------------------
// Moving bytes.

int rcs(SOCKET s, char* buffer, int size, int* error) {
    const int received = recv(s, buffer, size, 0);
    if (received > 0) return received;
    *error = received == 0 ? 0 : takeSocketError();
    return 0;
}

int wcs_95(SOCKET s, const char* bytes, int count, int* error) {
    for (int attempt = 0;; ++attempt) {
        const int sent = send(s, bytes, count, 0);
        if (sent != SOCKET_ERROR) return sent;
        const int failure = takeSocketError();
        if (failure == WSAENOBUFS && attempt < kNoBufsRetries) {
            Sleep(kNoBufsPauseMs);
            continue;
        }
        *error = failure;
        return 0;
    }
}
