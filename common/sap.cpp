// IPX/SAP service discovery (see sap.h).
#include "common/sap.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/msgbox.h"
#include "platform/system.h"

namespace {

// A lookup with no answers waits through three queries of 3 s each, about 9 s; once answers
// arrive, each further datagram of a burst is waited for up to 1 s.
constexpr int QUERY_TRIES = 3;
constexpr int QUERY_WAIT_S = 3;   // per query
constexpr int GATHER_WAIT_S = 1;  // for more of a burst
constexpr int SAP_PACKET_TYPE = 4;

// Closes the lookup's socket on every path out.
class SocketCloser {
  public:
    explicit SocketCloser(SOCKET s) : s_(s) {}
    ~SocketCloser() { closesocket(s_); }
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

  private:
    SOCKET s_;
};

// Only ASCII letters are folded; lengths must match first.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A linear scan, so names differing only in case are added once.
bool listHolds(const SapNameList& list, std::string_view name) {
    for (int i = 0; i < list.Count(); ++i)
        if (sameIgnoringCase(list.Name(i), name)) return true;
    return false;
}

std::atomic<int> lastErrorSeen{0};
std::atomic<bool> winsockStarted{false};

}  // namespace

int SapLastError() {
    const int error = WSAGetLastError();
    const int before = lastErrorSeen.exchange(error);
    // A code is printed and cleared only when it differs from the last one seen; a repeat is
    // neither printed nor cleared, so WSAGetLastError still returns it.
    if (error != 0 && error != before) {
        char line[32];
        std::snprintf(line, sizeof line, "WS error: %d\n", error);
        OutputDebugStringA(line);
        WSASetLastError(0);
    }
    return error;
}

void FindServicesError(HWND window, const char* format, ...) {
    char text[200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // With no window the message is formatted but not shown.
    if (window != nullptr) MessageBoxA(window, text, "Find Services", MB_OK | MB_ICONWARNING);
}

int SapWaitReadable(SOCKET s, int seconds) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    const timeval wait{seconds, 0};
    // Returns 0 when the socket is readable within the wait and 1 on timeout or failure; Winsock
    // ignores select's first argument.
    return select(0, &set, nullptr, nullptr, &wait) == 1 && FD_ISSET(s, &set) ? 0 : 1;
}

int SapBroadcastTarget(sockaddr_ipx* target, SOCKET s) {
    // Network 0 with an all-FF node addresses every node on the local network; the setsockopt
    // result, 0 or SOCKET_ERROR, is returned.
    std::memset(target->sa_netnum, 0, sizeof target->sa_netnum);
    std::memset(target->sa_nodenum, 0xFF, sizeof target->sa_nodenum);
    const BOOL on = TRUE;
    return setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
}

// Returns 0 when the burst ends or the name is matched, and 1 on a receive failure. In listing
// mode only entries of SAP_SERVICE_TYPE are kept, and a name already held in any case is skipped.
int gather(SOCKET s, HWND /*window*/, SapNameList* list, const char* name, IpxAddress* address,
           int* found) {
    for (;;) {
        // Every datagram that arrives is read, a short one too: it holds no whole entry and
        // yields nothing, but left unread at the head of the queue it would make each wait for
        // an answer return at once, and the lookup would spend its three queries in an instant.
        // The burst is over when nothing more arrives within the wait.
        if (SapWaitReadable(s, GATHER_WAIT_S) != 0) return 0;
        BYTE datagram[SAP_MAX_RESPONSE];
        const int got =
            recvfrom(s, reinterpret_cast<char*>(datagram), sizeof datagram, 0, nullptr, nullptr);
        if (got == SOCKET_ERROR) {
            // The socket is non-blocking, so a wakeup with nothing left to read is waited out
            // again.
            if (SapLastError() == WSAEWOULDBLOCK) continue;
            return 1;
        }
        bool matched = false;
        SapDecodeResponse(datagram, static_cast<std::size_t>(got), [&](const SapEntry& entry) {
            if (name != nullptr) {
                // Lookup: the exact name, case and all.
                if (std::strcmp(entry.name, name) != 0) return false;
                if (address != nullptr) {
                    // Network, node and socket bytes are copied as they arrive, with no byte swap.
                    std::memcpy(address->netnum, entry.network, 4);
                    std::memcpy(address->nodenum, entry.node, 6);
                    std::memcpy(&address->socket, entry.socket, 2);
                }
                matched = true;
                return true;
            }
            if (list != nullptr && entry.type == SAP_SERVICE_TYPE && !listHolds(*list, entry.name))
                list->Add(entry.name);
            return false;
        });
        if (matched) {
            if (found != nullptr) *found = 1;
            return 0;
        }
    }
}

int nwFindService(HWND window, SapNameList* list, const char* name, IpxAddress* address,
                  int* found) {
    int foundHere = 0;
    if (found == nullptr) found = &foundHere;
    *found = 0;
    // Lookup mode fills address and found for one name; with name null the routine only collects
    // service names into list.
    const bool lookup = name != nullptr;

    const SOCKET s = socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX);
    if (s == INVALID_SOCKET) {
        FindServicesError(window, "Unable to open IPX socket");
        return 1;
    }
    SocketCloser closer(s);

    // Steps that prepare the socket; a failure is reported and ends the routine unqueried.
    const int packetType = SAP_PACKET_TYPE;
    const BOOL on = TRUE;
    sockaddr_ipx target{};
    if (setsockopt(s, NSPROTO_IPX, IPX_PTYPE, reinterpret_cast<const char*>(&packetType),
                   sizeof packetType) == SOCKET_ERROR) {
        FindServicesError(window, "Unable to set SAP type");
        return SapLastError();
    }
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) ==
        SOCKET_ERROR) {
        FindServicesError(window, "Unable to reuse SAP addr");
        return SapLastError();
    }
    sockaddr_ipx local{};
    local.sa_family = AF_IPX;
    if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == SOCKET_ERROR) {
        FindServicesError(window, "Couldn't bind a dynamic socket");
        return SapLastError();
    }
    target.sa_family = AF_IPX;
    target.sa_socket = htons(SAP_SOCKET);
    static constexpr BYTE kNoNetwork[4] = {};
    // A caller's address with a non-zero network number is queried directly; otherwise the first
    // query is broadcast.
    if (lookup && address != nullptr && std::memcmp(address->netnum, kNoNetwork, 4) != 0) {
        std::memcpy(target.sa_netnum, address->netnum, 4);
        std::memcpy(target.sa_nodenum, address->nodenum, 6);
    } else if (SapBroadcastTarget(&target, s) == SOCKET_ERROR) {
        FindServicesError(window, "Couldn't set bcast");
        return SapLastError();
    }
    u_long nonBlocking = 1;
    // Non-blocking, so a read after a wakeup never stalls the loop.
    ioctlsocket(s, FIONBIO, &nonBlocking);

    // Two fixed bytes, then SAP_SERVICE_TYPE high byte first.
    static constexpr BYTE kQuery[4] = {0x00, 0x01, SAP_SERVICE_TYPE >> 8, SAP_SERVICE_TYPE & 0xFF};
    bool responded = false;
    int lastError = 0;
    for (int attempt = 1; attempt <= QUERY_TRIES; ++attempt) {
        if (sendto(s, reinterpret_cast<const char*>(kQuery), sizeof kQuery, 0,
                   reinterpret_cast<const sockaddr*>(&target), sizeof target) == SOCKET_ERROR) {
            lastError = SapLastError();
            // With the network down the answer is still waited for; any other failure ends it.
            if (lastError != WSAENETDOWN) return lastError;
        }
        if (SapWaitReadable(s, QUERY_WAIT_S) != 0) continue;
        responded = true;
        gather(s, window, list, name, address, found);
        // Listing mode never breaks here, so all three queries are sent to gather more names.
        if (lookup && *found) break;
        // Answers, but not from the service wanted: it may have moved, so ask everyone.
        if (attempt == 2) SapBroadcastTarget(&target, s);
    }
    // A failed lookup clears the network number, so the next call broadcasts from the start.
    if (lookup && !*found && address != nullptr) std::memset(address->netnum, 0, 4);
    if (!responded) FindServicesError(window, "Didn't receive any SAP responses");
    if (*found) return 0;
    const int error = SapLastError();
    // Listing mode leaves found 0 and ends here, returning the current Winsock error, else the
    // kept send error, which may be 0.
    return error != 0 ? error : lastError;
}

int SapStartWinsock(HWND owner) {
    if (winsockStarted.load()) return 0;
    WSADATA data;
    // Asks for Winsock 1.1; the flag makes repeated starts one startup, and SapStopWinsock clears
    // it before WSACleanup so only one stop cleans up.
    const int error = WSAStartup(0x0101, &data);
    if (error != 0) {
        MessageBoxA(owner, "Could not Init Winsock", "Redirector Error", MB_OK | MB_ICONWARNING);
        return error;
    }
    winsockStarted.store(true);
    return 0;
}

void SapStopWinsock(HWND owner) {
    if (!winsockStarted.exchange(false)) return;
    if (WSACleanup() != 0)
        MessageBoxA(owner, "Could not DeInit Winsock", "Redirector Error", MB_OK | MB_ICONWARNING);
}
