// The WSAAsyncSelect watcher.
//
// Threads: the watcher thread, started by the first registration and alive for the rest of the
// process, waits in epoll_wait and handles what it reports. Any thread registers, cancels and
// re-enables events. One mutex (watchLock) guards the registrations and every epoll_ctl call, and
// is held while a message is posted, so once unwatch returns nothing more is posted for the
// socket. PostMessageA takes only the window queue's own lock: order watchLock, then queue.
// epoll_ctl changes apply to a wait in progress, so the thread never needs waking.
//
// Windows' re-enabling rules become the epoll interest: a condition that has been posted leaves
// the interest set until the call that re-enables it (recv, send that would block, accept) puts
// it back. Level-triggered epoll then reports a condition that still holds at once, which gives
// Windows' "recv that leaves data posts FD_READ again". A socket with no interest left is taken
// out of the epoll set, because epoll reports hang-ups whatever the interest.
//
// A TCP socket's receive buffer (socket_recvbuf.h) holds data the kernel no longer shows, so epoll
// never reports it: FD_READ for buffered bytes is posted by the registration and by the recv that
// left them (Windows posts it in both cases), and the end of the stream counts only once the
// buffer is empty. Lock order: watchLock, then a receive buffer's lock.
//
// An epoll entry carries the registration's serial number with the descriptor, so an event read
// before a registration was removed (and the number perhaps reused) is recognised and dropped.
#include "socket_watcher.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/window.h"
#include "socket_os.h"
#include "socket_recvbuf.h"

namespace platform::sockwatch {
namespace {

using sockos::FdSlot;

enum class State {
    Unconnected,  // a stream socket before connect or listen, or after a failed connect
    Connecting,   // a non-blocking connect in progress
    Connected,    // also every datagram socket
    Listening,
};

struct Watch {
    std::uint32_t serial = 0;
    HWND window = nullptr;
    UINT message = 0;
    long events = 0;
    bool stream = true;
    State state = State::Unconnected;
    bool readOn = true;    // FD_READ may be posted
    bool writeOn = true;   // FD_WRITE may be posted
    bool acceptOn = true;  // FD_ACCEPT may be posted
    bool oobOn = true;     // FD_OOB may be posted
    bool ended = false;    // the stream's end has been seen (FD_CLOSE posted if wanted)
    bool hungUp = false;   // both directions are gone: nothing can be written
    std::uint32_t interest = 0;
    bool inEpoll = false;
};

std::mutex watchLock;
std::unordered_map<int, Watch> watches;  // by descriptor; guarded by watchLock
std::uint32_t nextSerial = 1;            // guarded by watchLock
int epollFd = -1;                        // set once under watchLock, then read only

void post(int fd, const Watch& w, long event, int error = 0) {
    if (!(w.events & event)) return;
    const auto lParam =
        static_cast<LPARAM>(static_cast<DWORD>(event) | (static_cast<DWORD>(error & 0xFFFF) << 16));
    // A window that is gone takes nothing; the registration stays, as on Windows.
    PostMessageA(w.window, w.message, static_cast<WPARAM>(fd), lParam);
}

std::uint32_t interestOf(const Watch& w) {
    switch (w.state) {
        case State::Connecting:
            return EPOLLOUT;
        case State::Listening:
            return (w.events & kAccept) && w.acceptOn ? std::uint32_t{EPOLLIN} : 0;
        case State::Unconnected:
            return 0;
        case State::Connected:
            break;
    }
    std::uint32_t m = 0;
    if ((w.events & kWrite) && w.writeOn && !w.hungUp) m |= EPOLLOUT;
    if ((w.events & kOob) && w.oobOn && !w.ended && !w.hungUp) m |= EPOLLPRI;
    if (w.ended) return m;
    if (w.events & kRead) {
        if (w.readOn) m |= w.stream ? std::uint32_t{EPOLLIN | EPOLLRDHUP} : std::uint32_t{EPOLLIN};
    } else if ((w.events & kClose) && w.stream) {
        m |= EPOLLRDHUP;  // the close is wanted even though nobody reads the data before it
    }
    return m;
}

// Brings the epoll set in line with the registration's interest.
void refresh(int fd, Watch& w) {
    const std::uint32_t want = interestOf(w);
    if (want == 0) {
        if (w.inEpoll) epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        w.inEpoll = false;
        w.interest = 0;
        return;
    }
    if (w.inEpoll && want == w.interest) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = (static_cast<std::uint64_t>(w.serial) << 32) | static_cast<std::uint32_t>(fd);
    if (epoll_ctl(epollFd, w.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
        std::fprintf(stderr, "%s:%d: epoll_ctl for socket %d failed (errno %d)\n", __FILE__,
                     __LINE__, fd, errno);
        w.inEpoll = false;
        w.interest = 0;
        return;
    }
    w.inEpoll = true;
    w.interest = want;
}

// FD_READ for bytes in the receive buffer, when it may be posted; or FD_CLOSE with the error the
// buffer holds for the next recv once its bytes are taken.
void postHeld(int fd, Watch& w) {
    if (w.state != State::Connected || !w.stream || w.ended) return;
    const sockos::Held held = sockos::heldInput(fd);
    if (held.bytes > 0 && w.readOn && (w.events & kRead)) {
        post(fd, w, kRead);
        w.readOn = false;
    } else if (held.bytes == 0 && held.error != 0) {
        post(fd, w, kClose, wsaErrorFromErrno(-held.error));
        w.ended = true;
    }
}

void finishConnect(int fd, Watch& w) {
    if (FdSlot* slot = sockos::fdSlot(fd)) slot->flags.fetch_and(~sockos::kConnecting);
    sockos::Inet4 peer;
    if (sockos::peerName(fd, &peer) == 0) {
        w.state = State::Connected;
        post(fd, w, kConnect);
        return;
    }
    int error = 0;
    if (sockos::getOption(fd, sockos::Option::Error, &error) != 0 || error == 0)
        error = ECONNREFUSED;
    w.state = State::Unconnected;
    post(fd, w, kConnect, wsaErrorFromErrno(error));
}

void handle(int fd, Watch& w, std::uint32_t revents) {
    if (w.state == State::Connecting) {
        if (revents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) finishConnect(fd, w);
        return;
    }
    if (w.state == State::Listening) {
        if ((revents & EPOLLIN) && w.acceptOn && (w.events & kAccept)) {
            post(fd, w, kAccept);
            w.acceptOn = false;
        }
        return;
    }
    if (w.state != State::Connected) return;
    if (w.stream && (revents & (EPOLLERR | EPOLLHUP))) w.hungUp = true;
    if ((revents & EPOLLOUT) && w.writeOn && !w.hungUp && (w.events & kWrite)) {
        post(fd, w, kWrite);
        w.writeOn = false;
    }
    if ((revents & EPOLLPRI) && w.oobOn && (w.events & kOob)) {
        post(fd, w, kOob);
        w.oobOn = false;
    }
    if (w.ended || !(revents & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))) return;
    if (!w.stream) {
        if ((revents & EPOLLIN) && w.readOn && (w.events & kRead)) {
            post(fd, w, kRead);
            w.readOn = false;
        }
        return;
    }
    // Tell data from the end of the stream by peeking at one byte, after the receive buffer.
    const sockos::Held held = sockos::heldInput(fd);
    if (held.bytes == 0 && held.error != 0) {
        post(fd, w, kClose, wsaErrorFromErrno(-held.error));
        w.ended = true;
        return;
    }
    char byte;
    const ssize_t n = held.bytes > 0 ? 1 : ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        if (w.events & kRead) {
            if (w.readOn) post(fd, w, kRead);
            w.readOn = false;
        } else if (revents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            post(fd, w, kClose);
            w.ended = true;
        }
    } else if (n == 0) {
        post(fd, w, kClose);
        w.ended = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        post(fd, w, kClose, wsaErrorFromErrno(errno));
        w.ended = true;
    }
}

void run() {
    epoll_event events[32];
    for (;;) {
        const int n = epoll_wait(epollFd, events, 32, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "%s:%d: epoll_wait failed (errno %d); socket events stop\n",
                         __FILE__, __LINE__, errno);
            return;
        }
        std::lock_guard guard(watchLock);
        for (int i = 0; i < n; ++i) {
            const int fd = static_cast<int>(events[i].data.u64 & 0xFFFFFFFFU);
            const auto serial = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
            auto it = watches.find(fd);
            if (it == watches.end() || it->second.serial != serial) continue;  // stale
            handle(fd, it->second, events[i].events);
            refresh(fd, it->second);
        }
    }
}

// With watchLock held. Starts the thread on first use.
int ensureStarted() {
    if (epollFd >= 0) return 0;
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) return -errno;
    std::thread(run).detach();
    return 0;
}

void unwatchLocked(int fd) {
    auto it = watches.find(fd);
    if (it == watches.end()) return;
    if (it->second.inEpoll) epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    watches.erase(it);
    if (FdSlot* slot = sockos::fdSlot(fd)) slot->flags.fetch_and(~sockos::kWatched);
}

// Runs `change` on the socket's registration, if it has one, and refreshes its interest.
template <typename Change>
void update(int fd, Change change) {
    if (FdSlot* slot = sockos::fdSlot(fd); slot && !(slot->flags.load() & sockos::kWatched)) return;
    std::lock_guard guard(watchLock);
    auto it = watches.find(fd);
    if (it == watches.end()) return;
    change(it->second);
    refresh(fd, it->second);
}

}  // namespace

int watch(int fd, HWND window, UINT message, long events) {
    std::lock_guard guard(watchLock);
    unwatchLocked(fd);
    if (events == 0) return 0;
    if (const int rc = ensureStarted(); rc < 0) return rc;
    int type = 1;
    if (const int rc = sockos::getOption(fd, sockos::Option::Type, &type); rc < 0) return rc;
    Watch w;
    w.serial = nextSerial++;
    w.window = window;
    w.message = message;
    w.events = events;
    w.stream = type == 1;
    const FdSlot* slot = sockos::fdSlot(fd);
    const std::uint32_t flags = slot ? slot->flags.load() : 0;
    sockos::Inet4 peer;
    if (!w.stream) {
        w.state = State::Connected;
    } else if (flags & sockos::kListening) {
        w.state = State::Listening;
    } else if (flags & sockos::kConnecting) {
        w.state = State::Connecting;
    } else if (sockos::peerName(fd, &peer) == 0) {
        w.state = State::Connected;
    }
    Watch& stored = watches[fd] = w;
    if (FdSlot* s = sockos::fdSlot(fd)) s->flags.fetch_or(sockos::kWatched);
    postHeld(fd, stored);
    refresh(fd, stored);
    return 0;
}

void unwatch(int fd) {
    std::lock_guard guard(watchLock);
    unwatchLocked(fd);
}

bool isWatched(int fd) {
    std::lock_guard guard(watchLock);
    return watches.count(fd) != 0;
}

void inherit(int listeningFd, int acceptedFd) {
    HWND window = nullptr;
    UINT message = 0;
    long events = 0;
    {
        std::lock_guard guard(watchLock);
        auto it = watches.find(listeningFd);
        if (it == watches.end()) return;
        window = it->second.window;
        message = it->second.message;
        events = it->second.events;
    }
    watch(acceptedFd, window, message, events);
}

void noteRecv(int fd) {
    update(fd, [fd](Watch& w) {
        w.readOn = w.oobOn = true;
        postHeld(fd, w);
    });
}

void noteSendBlocked(int fd) {
    update(fd, [](Watch& w) { w.writeOn = true; });
}

void noteAccept(int fd) {
    update(fd, [](Watch& w) { w.acceptOn = true; });
}

void noteListen(int fd) {
    update(fd, [](Watch& w) { w.state = State::Listening; });
}

void noteConnect(int fd) {
    update(fd, [fd](Watch& w) {
        const FdSlot* slot = sockos::fdSlot(fd);
        w.ended = w.hungUp = false;
        w.readOn = w.writeOn = w.oobOn = true;
        if (slot && (slot->flags.load() & sockos::kConnecting)) {
            w.state = State::Connecting;
        } else {
            w.state = State::Connected;
            post(fd, w, kConnect);
        }
    });
}

}  // namespace platform::sockwatch
