// Window endpoints: how FindWindowA, SendMessageA and PostMessageA reach a window of another
// process.
//
// A published window listens on a Unix stream socket $VSP_RUNTIME_DIR/windows/w-<pid>-<id>
// (the directory is created with mode 0700). A peer connects, sends one request and reads one
// reply (records in window_wire.h). FindWindowA connects to each endpoint in the directory and
// asks for its class and title; an endpoint that refuses the connection belongs to a process
// that died without cleaning up, and is removed.
//
// Threads: one endpoint server thread per process, started with the first published window. It
// owns the listening sockets (through shared references held by the listener list) and the
// connections until their request is read. A send request's connection then goes, inside a
// PeerSend, to the window's owner thread, which writes the reply when the procedure returns or
// calls ReplyMessage. The client side runs on the calling thread. The server's mutex guards the
// listener list and the stop flag; it is never held with another lock.
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "fd_io.h"
#include "paths.h"
#include "platform/kernel.h"
#include "platform/system.h"
#include "unique_fd.h"
#include "window_internal.h"
#include "window_wire.h"

namespace platform::win {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(5);     // a peer must send its request soon
constexpr auto kQuickReplyTimeout = std::chrono::seconds(5);  // identify and post replies

using Fd = platform::UniqueFd;

void trace(const std::string& text) {
    OutputDebugStringA((text + "\n").c_str());
}

// Where our windows are published: in the checked runtime directory only, as whoever may write
// there could take the names.
std::optional<std::string> endpointDir() {
    const auto dir = platform::runtimeDir();
    if (!dir) return std::nullopt;
    return *dir + "/windows";
}

// Where other processes' windows are looked for: only read, so not made or checked here; the
// endpoint itself decides whom it serves.
std::string lookupDir() {
    return platform::runtimeDirPath() + "/windows";
}

bool fillAddress(const std::string& path, sockaddr_un* address) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// ---- Server side ---------------------------------------------------------------------------

struct Listener {
    std::uint64_t windowId;
    std::string className;
    std::string title;
    std::string path;
    Fd fd;
};

// A peer connection whose request is still being read (server thread only).
struct Connection {
    Fd fd;
    std::shared_ptr<Listener> listener;
    std::string bytes;
    Clock::time_point deadline;
};

// A message sent from another process: the reply goes back on the peer's connection.
class PeerSend final : public SentMessage {
  public:
    PeerSend(Fd fd, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
        : SentMessage(hwnd, message, wParam, lParam), fd_(std::move(fd)) {}

  private:
    void onComplete(bool ok, LRESULT result) override {
        wire::Reply reply;
        reply.status = ok ? 0 : static_cast<std::uint32_t>(ERROR_INVALID_WINDOW_HANDLE);
        reply.result = result;
        // A peer that gave up has closed its end; the failed write is of no concern then.
        sendAll(fd_.get(), wire::encodeReply(reply));
        fd_.reset();
    }

    Fd fd_;
};

class Server {
  public:
    bool add(std::shared_ptr<Listener> listener) {
        std::lock_guard lock(mu_);
        if (stopping_) return false;
        listeners_.push_back(std::move(listener));
        if (!thread_.joinable()) {
            wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (!wake_) return false;
            thread_ = std::thread([this] { run(); });
            std::atexit([] { server().stop(); });
        }
        wakeLocked();
        return true;
    }

    void remove(std::uint64_t windowId) {
        std::shared_ptr<Listener> gone;
        {
            std::lock_guard lock(mu_);
            for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
                if ((*it)->windowId == windowId) {
                    gone = *it;
                    listeners_.erase(it);
                    break;
                }
            }
            wakeLocked();
        }
        // The name goes at once; the socket closes when the server thread lets go of it.
        if (gone) unlink(gone->path.c_str());
    }

    bool publishes(const std::string& path) {
        std::lock_guard lock(mu_);
        for (const auto& l : listeners_)
            if (l->path == path) return true;
        return false;
    }

    // At process exit: stops the thread and removes every endpoint.
    void stop() {
        std::vector<std::shared_ptr<Listener>> left;
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            left.swap(listeners_);
            wakeLocked();
        }
        for (const auto& l : left) unlink(l->path.c_str());
        if (thread_.joinable()) thread_.join();
    }

    static Server& server() {
        static auto* s = new Server;  // never destroyed: stop() runs at exit instead
        return *s;
    }

  private:
    void wakeLocked() {
        if (!wake_) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(wake_.get(), &one, sizeof one);
    }

    void run();
    void accept(const std::shared_ptr<Listener>& listener, std::vector<Connection>& connections);
    // Reads what the peer sent; returns false when the connection is finished with.
    bool serve(Connection& connection);

    std::mutex mu_;
    std::vector<std::shared_ptr<Listener>> listeners_;  // guarded by mu_
    bool stopping_ = false;                             // guarded by mu_
    Fd wake_;  // written under mu_, read by the server thread
    std::thread thread_;
};

void Server::run() {
    std::vector<Connection> connections;
    for (;;) {
        std::vector<std::shared_ptr<Listener>> listeners;
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            listeners = listeners_;
        }
        std::vector<pollfd> fds;
        fds.push_back({wake_.get(), POLLIN, 0});
        for (const auto& l : listeners) fds.push_back({l->fd.get(), POLLIN, 0});
        for (const auto& c : connections) fds.push_back({c.fd.get(), POLLIN, 0});
        int timeoutMs = -1;
        const auto now = Clock::now();
        for (const auto& c : connections) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
            const int ms = static_cast<int>(std::max<long long>(left, 0));
            timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
        }
        if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) return;
        if (fds[0].revents) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t n = read(wake_.get(), &count, sizeof count);
        }
        const std::size_t connectionsAt = 1 + listeners.size();
        std::vector<bool> keep(connections.size(), true);
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (fds[connectionsAt + i].revents) keep[i] = serve(connections[i]);
            if (keep[i] && Clock::now() >= connections[i].deadline) keep[i] = false;
        }
        std::size_t i = 0;
        std::erase_if(connections, [&](const Connection&) { return !keep[i++]; });
        for (std::size_t k = 0; k < listeners.size(); ++k) {
            if (fds[1 + k].revents & POLLIN) accept(listeners[k], connections);
        }
    }
}

void Server::accept(const std::shared_ptr<Listener>& listener,
                    std::vector<Connection>& connections) {
    for (;;) {
        Fd fd(accept4(listener->fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) return;
        // Only the same user, or root, may talk to our windows.
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            (peer.uid != geteuid() && peer.uid != 0)) {
            continue;
        }
        connections.push_back(
            Connection{std::move(fd), listener, {}, Clock::now() + kRequestTimeout});
    }
}

bool Server::serve(Connection& connection) {
    char buffer[128];
    const ssize_t n = recv(connection.fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    connection.bytes.append(buffer, static_cast<std::size_t>(n));
    wire::Request request;
    const wire::Parse parse = wire::decodeRequest(connection.bytes, &request);
    if (parse == wire::Parse::Incomplete) return true;
    if (parse == wire::Parse::Bad) return false;

    const Listener& listener = *connection.listener;
    wire::Reply reply;
    reply.window = listener.windowId;
    if (request.kind == wire::Kind::Identify) {
        reply.pid = static_cast<std::uint32_t>(getpid());
        reply.className = listener.className;
        reply.title = listener.title;
    } else if (request.window != listener.windowId) {
        reply.status = static_cast<std::uint32_t>(ERROR_INVALID_WINDOW_HANDLE);
    } else if (!acceptsFromPeer(listener.windowId, request.message)) {
        // Most messages carry pointers or indexes that only the process itself may give.
        reply.status = static_cast<std::uint32_t>(ERROR_ACCESS_DENIED);
    } else if (request.kind == wire::Kind::Post) {
        reply.status =
            postFromPeer(listener.windowId, request.message, static_cast<WPARAM>(request.wParam),
                         static_cast<LPARAM>(request.lParam));
    } else {
        // The window's owner thread replies when the procedure has run.
        deliverFromPeer(
            listener.windowId,
            std::make_shared<PeerSend>(std::move(connection.fd), localHandle(listener.windowId),
                                       request.message, static_cast<WPARAM>(request.wParam),
                                       static_cast<LPARAM>(request.lParam)));
        return false;
    }
    sendAll(connection.fd.get(), wire::encodeReply(reply));
    return false;
}

// ---- Client side ---------------------------------------------------------------------------

// Connects to an endpoint; on failure returns an empty Fd with errno set.
Fd connectTo(const std::string& path) {
    sockaddr_un address;
    if (!fillAddress(path, &address)) {
        errno = ENAMETOOLONG;
        return Fd();
    }
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    // A stopped server with a full backlog must not hold us for ever.
    const timeval limit{2, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Fd();
    }
    return fd;
}

enum class Wait { Reply, Closed, TimedOut, Broken };

// Reads one reply. With a queue, messages sent to this thread run while waiting.
Wait readReply(int fd, ThreadQueue* queue, std::optional<Clock::time_point> deadline,
               wire::Reply* reply) {
    std::string bytes;
    int wakeFd = -1;
    if (queue) {
        std::lock_guard lock(queue->mu);
        wakeFd = queue->wakeFdLocked();
    }
    for (;;) {
        if (queue) {
            queue->drainWakeFd();
            while (runOneSent(*queue)) {
            }
        }
        int timeoutMs = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return Wait::TimedOut;
            timeoutMs = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
        if (ready < 0 && errno != EINTR) return Wait::Broken;
        if (ready <= 0 || !fds[0].revents) continue;
        char buffer[512];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Wait::Closed;
        bytes.append(buffer, static_cast<std::size_t>(n));
        switch (wire::decodeReply(bytes, reply)) {
            case wire::Parse::Ok:
                return Wait::Reply;
            case wire::Parse::Bad:
                return Wait::Broken;
            case wire::Parse::Incomplete:
                break;
        }
    }
}

// One request and its reply. Sets the last error and returns false on failure.
bool exchange(const RemoteTarget& target, const wire::Request& request, ThreadQueue* queue,
              std::optional<Clock::time_point> deadline, wire::Reply* reply) {
    Fd fd = connectTo(target.path);
    if (!fd || !sendAll(fd.get(), wire::encodeRequest(request))) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    switch (readReply(fd.get(), queue, deadline, reply)) {
        case Wait::Reply:
            if (reply->status == 0) return true;
            SetLastError(reply->status);
            return false;
        case Wait::TimedOut:
            SetLastError(ERROR_TIMEOUT);
            return false;
        case Wait::Closed:
        case Wait::Broken:
            break;
    }
    // The target process ended (or broke the protocol) before replying.
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
}

std::optional<wire::Reply> identify(const std::string& path) {
    Fd fd = connectTo(path);
    if (!fd) {
        // Nobody listens on the name any more: its process died without removing it.
        if (errno == ECONNREFUSED) unlink(path.c_str());
        return std::nullopt;
    }
    wire::Request request;
    request.kind = wire::Kind::Identify;
    wire::Reply reply;
    if (!sendAll(fd.get(), wire::encodeRequest(request)) ||
        readReply(fd.get(), nullptr, Clock::now() + kQuickReplyTimeout, &reply) != Wait::Reply) {
        return std::nullopt;
    }
    return reply;
}

}  // namespace

bool publishWindow(std::uint64_t windowId, const std::string& className, const std::string& title) {
    const auto published = endpointDir();
    if (!published) return false;
    const std::string& dir = *published;
    const std::string name = std::to_string(getpid()) + "-" + std::to_string(windowId);
    const std::string path = dir + "/w-" + name;
    const std::string temporary = dir + "/.t-" + name;
    sockaddr_un address;
    if (!platform::makeDirectories(dir) || !fillAddress(temporary, &address)) {
        trace("window endpoint " + path + ": cannot create (" + std::strerror(errno) + ")");
        return false;
    }
    auto listener = std::make_shared<Listener>(Listener{windowId, className, title, path, Fd()});
    listener->fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    unlink(temporary.c_str());
    // Bound under a temporary name and renamed once listening, so that a peer never meets a
    // name without a listener (which it would take for a dead process's), and so that the name
    // of a dead process that had our pid is replaced.
    if (!listener->fd ||
        bind(listener->fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
            0 ||
        listen(listener->fd.get(), 16) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
        trace("window endpoint " + path + ": " + std::strerror(errno));
        unlink(temporary.c_str());
        return false;
    }
    if (!Server::server().add(listener)) {
        unlink(path.c_str());
        return false;
    }
    return true;
}

void unpublishWindow(std::uint64_t windowId) {
    Server::server().remove(windowId);
}

std::optional<RemoteTarget> findRemoteWindow(const char* className, const char* title) {
    const std::string dir = lookupDir();
    std::vector<std::string> paths;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d)) {
            if (std::strncmp(entry->d_name, "w-", 2) == 0)
                paths.push_back(dir + "/" + entry->d_name);
        }
        closedir(d);
    }
    for (const auto& path : paths) {
        if (Server::server().publishes(path)) continue;  // our own windows were searched already
        auto reply = identify(path);
        if (!reply) continue;
        if (className && !sameName(reply->className, className)) continue;
        if (title && !sameName(reply->title, title)) continue;
        return RemoteTarget{path, reply->window};
    }
    return std::nullopt;
}

bool remoteSend(const RemoteTarget& target, UINT message, WPARAM wParam, LPARAM lParam,
                std::optional<Clock::time_point> deadline, LRESULT* result) {
    wire::Request request{wire::Kind::Send, target.windowId, message, wParam,
                          static_cast<std::uint64_t>(lParam)};
    wire::Reply reply;
    auto queue = currentQueue();
    if (!exchange(target, request, queue.get(), deadline, &reply)) return false;
    *result = static_cast<LRESULT>(reply.result);
    return true;
}

bool remotePost(const RemoteTarget& target, UINT message, WPARAM wParam, LPARAM lParam) {
    wire::Request request{wire::Kind::Post, target.windowId, message, wParam,
                          static_cast<std::uint64_t>(lParam)};
    wire::Reply reply;
    return exchange(target, request, nullptr, Clock::now() + kQuickReplyTimeout, &reply);
}

bool remoteIsWindow(const RemoteTarget& target) {
    auto reply = identify(target.path);
    return reply && reply->window == target.windowId;
}

}  // namespace platform::win
