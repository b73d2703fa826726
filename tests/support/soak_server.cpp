/*
 * A TCP server for the soak test that logs what each connection sends, echoes whole records back
 * and, while asked to, misbehaves at random. A single thread runs run: each pass polls for up to
 * 20 ms, accepts, reads and writes, and picks the next misdeed when one is due. The connection
 * logs and spells are shared with the test under lock_. Conn::log indexes logs_, which only grows.
 */
#include "support/soak_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vsptest::soak {

namespace {

using std::chrono::milliseconds;

constexpr std::uint8_t kEscape = 0xFF;  // in-band: starts a two-byte command

milliseconds between(std::mt19937& random, int lowMs, int highMs) {
    return milliseconds(std::uniform_int_distribution<int>(lowMs, highMs)(random));
}

}  // namespace

SoakServer::SoakServer(std::string ip, bool inband, unsigned seed)
    : ip_(std::move(ip)), inband_(inband), random_(seed) {
    // If the first listen fails, no thread runs.
    if (!listen()) return;
    thread_ = std::thread([this] { run(); });
}

SoakServer::~SoakServer() {
    // Join first, because the thread uses the sockets until it sees stop_.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (Conn& c : conns_)
        if (c.fd >= 0) ::close(c.fd);
    if (listener_ >= 0) ::close(listener_);
}

bool SoakServer::listen() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Lets the re-listen after a refusal rebind the port while old connections linger.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(dataPort_);
    ::inet_pton(AF_INET, ip_.c_str(), &address.sin_addr);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return false;
    }
    // The bound port is kept, so each later listen binds the same one.
    dataPort_ = ntohs(address.sin_port);
    listener_ = fd;
    return true;
}

void SoakServer::startMisbehaving() {
    misbehaving_ = true;
}

void SoakServer::behave() {
    misbehaving_ = false;
    // The loop ends any refuse or stall spell on its next pass.
    behaveNow_ = true;
}

bool SoakServer::idle() const {
    return !behaveNow_ && open_ == 0;
}

std::vector<ConnLog> SoakServer::connections() const {
    std::lock_guard guard(lock_);
    return logs_;
}

std::vector<Unsteady> SoakServer::unsteady() const {
    std::lock_guard guard(lock_);
    return spells_;
}

std::string SoakServer::misdeeds() const {
    // counts_ is indexed by misbehave's choice: 0 refuse, 1 reset, 2 close, 3 stall.
    return "refused " + std::to_string(counts_[0]) + ", reset " + std::to_string(counts_[1]) +
           ", closed " + std::to_string(counts_[2]) + ", stalled " + std::to_string(counts_[3]);
}

void SoakServer::run() {
    bool wasMisbehaving = false;
    while (!stop_) {
        const Clock::time_point now = Clock::now();
        if (behaveNow_) {
            stallUntil_ = refuseUntil_ = Clock::time_point{};
            behaveNow_ = false;
        }
        // The first misdeed comes 1 to 6 s after misbehaving starts.
        if (misbehaving_ && !wasMisbehaving) next_ = now + between(random_, 1000, 6000);
        wasMisbehaving = misbehaving_;
        if (wasMisbehaving && now >= next_) misbehave();
        // A failed re-listen is tried again on each pass.
        if (listener_ < 0 && now >= refuseUntil_) listen();  // comes back

        const bool stalled = now < stallUntil_;
        std::vector<pollfd> fds;
        if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
        const std::size_t first = fds.size();
        // While stalled, no connection is polled, so nothing is read or written and data waits in
        // the socket buffers; accepting goes on.
        if (!stalled)
            for (const Conn& c : conns_)
                fds.push_back(
                    {c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        ::poll(fds.data(), fds.size(), 20);
        if (listener_ >= 0 && (fds[0].revents & POLLIN)) accept();
        // accept only appends, so index i still names the connection polled at fds[first + i];
        // ended ones are erased afterwards.
        if (!stalled)
            for (std::size_t i = 0; i < fds.size() - first; ++i)
                if (fds[first + i].revents) serve(conns_[i], fds[first + i].revents);
        std::erase_if(conns_, [](const Conn& c) { return c.fd < 0; });
        open_ = conns_.size();
    }
}

void SoakServer::accept() {
    for (;;) {
        // Drains every pending connection until the non-blocking accept fails.
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        Conn c;
        c.fd = fd;
        {
            std::lock_guard guard(lock_);
            c.log = logs_.size();
            logs_.push_back({Clock::now(), "", Clock::time_point::max()});
        }
        conns_.push_back(std::move(c));
    }
}

void SoakServer::serve(Conn& c, short revents) {
    // A hang-up or error is read too, so that recv's 0 or error ends the connection.
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        std::uint8_t buffer[4096];
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            end(c);
            return;
        }
        if (n > 0) {
            std::string data;
            for (ssize_t i = 0; i < n; ++i) {
                const std::uint8_t byte = buffer[i];
                // In-band, 0xFF starts a two-byte command and the byte after it is dropped. A
                // second 0xFF instead stands for one data 0xFF: FF FF 41 logs FF 41, while FF 05
                // 41 logs 41. c.escape carries a split pair across reads.
                if (inband_ && c.escape) {
                    c.escape = false;
                    if (byte == kEscape) data.push_back(static_cast<char>(byte));  // escaped data
                } else if (inband_ && byte == kEscape) {
                    c.escape = true;
                } else {
                    data.push_back(static_cast<char>(byte));
                }
            }
            std::lock_guard guard(lock_);
            std::string& log = logs_[c.log].bytes;
            log += data;
            // Echo each whole record once it is there.
            while (!c.closing) {
                // c.echoed is where the search resumes, so each record is echoed once.
                const std::size_t open = log.find('[', c.echoed);
                const std::size_t close = open == std::string::npos ? open : log.find(']', open);
                if (close == std::string::npos) break;
                c.out += log.substr(open, close + 1 - open);
                c.echoed = close + 1;
            }
        }
    }
    if (!c.out.empty() && !c.closing) {
        const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        // After a partial send, the rest waits for the next POLLOUT.
        if (n > 0) c.out.erase(0, static_cast<std::size_t>(n));
    }
}

void SoakServer::misbehave() {
    const Clock::time_point now = Clock::now();
    const int what = std::uniform_int_distribution<int>(0, 3)(random_);
    milliseconds spell(0);
    // Only a refusal or a stall lasts. A reset or a close is logged as a spell from now to now.
    if (what == 0 || what == 3) spell = between(random_, 300, 2500);
    {
        std::lock_guard guard(lock_);
        spells_.push_back({now, now + spell, what == 0});
    }
    ++counts_[what];
    switch (what) {
        case 0:  // refuse: nobody listens for a while
            if (listener_ >= 0) ::close(listener_);
            listener_ = -1;
            refuseUntil_ = now + spell;
            break;
        case 1:
            endAll(true);
            break;
        case 2:
            endAll(false);
            break;
        case 3:
            stallUntil_ = now + spell;
            break;
    }
    // The next misdeed comes 3 to 10 s after this spell ends.
    next_ = now + spell + between(random_, 3000, 10000);
}

void SoakServer::end(Conn& c) {
    ::close(c.fd);
    // fd -1 makes run's erase_if drop the Conn.
    c.fd = -1;
    std::lock_guard guard(lock_);
    logs_[c.log].ended = Clock::now();
}

void SoakServer::endAll(bool reset) {
    for (Conn& c : conns_) {
        if (reset || c.closing) {
            // A zero linger time makes close send a reset. A connection shut gracefully by an
            // earlier close is ended at once either way.
            const linger hard{1, 0};
            ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            end(c);
        } else {
            // Our end is shut; what the engine still sends is read until it closes too.
            ::shutdown(c.fd, SHUT_WR);
            // While closing, serve neither echoes nor sends, so the pending echo is dropped.
            c.closing = true;
            c.out.clear();
        }
    }
}

}  // namespace vsptest::soak
