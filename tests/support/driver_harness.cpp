// The driver harness: one thread accepts the driver's connections and reads its records.
#include "support/driver_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>

namespace vsptest {
namespace {

// Appends four bytes, low byte first: 0x01020304 becomes 04 03 02 01.
void putLe32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Rebuilds the value from the highest byte down, the inverse of putLe32; the unsigned char cast
// keeps bytes of 0x80 and above from sign-extending.
std::uint32_t getLe32(const char* p) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(p[i]);
    return value;
}

bool sendAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE in
        // the test process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A partial write loops to send the rest; a zero return or an error other than EINTR fails
        // the whole send.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

DriverHarness::DriverHarness(std::string path) : path_(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL. On this failure no thread starts, so the
    // harness never connects.
    if (path_.size() >= sizeof address.sun_path) {
        ADD_FAILURE() << "driver harness: socket path too long: " << path_;
        return;
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    ::unlink(path_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 ||
        ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 4) != 0 || ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "driver harness: listen on " << path_ << ": " << std::strerror(errno);
        return;
    }
    // The thread starts last, once listenFd_ and wakePipe_ are valid, because run polls both.
    thread_ = std::thread([this] { run(); });
}

DriverHarness::~DriverHarness() {
    // Writing 's' to the pipe makes run return. The join happens before the descriptors that run
    // polls are closed.
    if (thread_.joinable()) {
        const char stop = 's';
        (void)!::write(wakePipe_[1], &stop, 1);
        thread_.join();
    }
    {
        // The same lock order as every other closer, sendLock_ then lock_, so closing cannot
        // deadlock with a sender.
        std::lock_guard send(sendLock_);
        std::lock_guard guard(lock_);
        closeConnectionLocked();
    }
    for (int fd : {listenFd_, wakePipe_[0], wakePipe_[1]})
        if (fd >= 0) ::close(fd);
    ::unlink(path_.c_str());
}

// The caller holds lock_ and sendLock_. Notifying lets waitDisconnected and other waiters see the
// change.
void DriverHarness::closeConnectionLocked() {
    if (connFd_ >= 0) ::close(connFd_);
    connFd_ = -1;
    changed_.notify_all();
}

void DriverHarness::run() {
    for (;;) {
        int conn;
        {
            std::lock_guard guard(lock_);
            // connFd_ is copied under the lock and polled without it. dropConnection writes to the
            // wake pipe so that a closed descriptor is not polled for long.
            conn = connFd_;
        }
        pollfd fds[3] = {{wakePipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}, {conn, POLLIN, 0}};
        const int n = ::poll(fds, conn >= 0 ? 3 : 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) {
            char command = 's';
            // Any byte other than 's' (dropConnection writes 'w') only restarts the loop with a
            // fresh copy of connFd_.
            if (::read(wakePipe_[0], &command, 1) != 1 || command == 's') return;
            continue;  // woken to poll the current connection again
        }
        if (fds[1].revents & POLLIN) {
            // A new connection replaces the current one. inBuffer_ is cleared so a partial record
            // from the old peer cannot prefix the new peer's bytes.
            const int accepted = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) {
                std::lock_guard send(sendLock_);
                std::lock_guard guard(lock_);
                closeConnectionLocked();
                connFd_ = accepted;
                ++connections_;
                inBuffer_.clear();
                changed_.notify_all();
            }
            continue;  // the connection polled may have changed
        }
        // revents also carries POLLHUP or POLLERR, which readConnection sees as a recv of zero or
        // an error.
        if (conn >= 0 && fds[2].revents) readConnection();
    }
}

void DriverHarness::readConnection() {
    int conn;
    {
        std::lock_guard guard(lock_);
        conn = connFd_;
    }
    if (conn < 0) return;
    char buffer[65536];
    // MSG_DONTWAIT keeps a spurious wake-up from blocking the thread; EAGAIN just returns to poll.
    const ssize_t n = ::recv(conn, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        std::lock_guard send(sendLock_);
        std::lock_guard guard(lock_);
        // Closes only if the descriptor is still the current one, so one already closed by
        // dropConnection is not closed again.
        if (connFd_ == conn) closeConnectionLocked();
        return;
    }
    inBuffer_.append(buffer, static_cast<std::size_t>(n));

    std::lock_guard guard(lock_);
    std::size_t at = 0;
    // A record is a 4-byte little-endian length, then that many bytes, the first being the type.
    // Only whole records are consumed; a shorter tail waits for the next read. For example, 02 00
    // 00 00 'D' 05 is a D record for port 5 with empty data.
    while (inBuffer_.size() - at >= 4) {
        const std::uint32_t length = getLe32(inBuffer_.data() + at);
        if (inBuffer_.size() - at - 4 < length) break;
        const char* body = inBuffer_.data() + at + 4;
        at += 4 + length;
        const std::size_t size = length ? length - 1 : 0;
        const char* payload = body + 1;
        // 'S' needs the type, port, sub-function and a 4-byte argument, 7 bytes in all; the rest
        // is extra, so length 9 gives 2 extra bytes.
        if (length >= 7 && body[0] == 'S') {
            subfs_.push_back({static_cast<unsigned char>(payload[0]),
                              static_cast<unsigned char>(payload[1]), getLe32(payload + 2),
                              std::string(payload + 6, size - 6)});
        } else if (length >= 2 && body[0] == 'D') {
            data_.push_back(
                {static_cast<unsigned char>(payload[0]), std::string(payload + 1, size - 1)});
        } else {
            // Records of unknown type or too short are counted, and their length is still
            // consumed, so parsing stays aligned.
            ++bad_;
        }
    }
    inBuffer_.erase(0, at);
    changed_.notify_all();
}

template <typename Pred>
bool DriverHarness::waitFor(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock guard(lock_);
    // The predicate runs under lock_, so callers' lambdas read the recorded vectors directly. The
    // result is false if the timeout passes with the predicate still false.
    return changed_.wait_for(guard, timeout, pred);
}

bool DriverHarness::waitConnected(std::chrono::milliseconds timeout) {
    return waitFor(timeout, [&] { return connFd_ >= 0; });
}

bool DriverHarness::waitDisconnected(std::chrono::milliseconds timeout) {
    return waitFor(timeout, [&] { return connFd_ < 0; });
}

bool DriverHarness::connected() const {
    std::lock_guard guard(lock_);
    return connFd_ >= 0;
}

int DriverHarness::connectionCount() const {
    std::lock_guard guard(lock_);
    return connections_;
}

void DriverHarness::dropConnection() {
    std::lock_guard send(sendLock_);
    std::lock_guard guard(lock_);
    // shutdown makes the peer see end-of-stream at once, before the descriptor is closed.
    if (connFd_ >= 0) ::shutdown(connFd_, SHUT_RDWR);
    closeConnectionLocked();
    // Wake the harness thread so it stops polling the closed descriptor.
    const char wake = 'w';
    (void)!::write(wakePipe_[1], &wake, 1);
}

std::string DriverHarness::record(char type, std::string_view payload) {
    std::string out;
    // The length counts the type byte plus the payload: record('W', "\x00ab") gives 04 00 00 00
    // 'W' 00 'a' 'b'.
    putLe32(out, static_cast<std::uint32_t>(payload.size() + 1));
    out.push_back(type);
    out.append(payload);
    return out;
}

bool DriverHarness::sendRaw(std::string_view bytes) {
    // The wait happens outside both locks. sendLock_ is then held across the whole send, so a
    // record is never interleaved with another sender's or written after the descriptor is closed.
    if (!waitConnected()) return false;
    std::lock_guard send(sendLock_);
    int conn;
    {
        std::lock_guard guard(lock_);
        conn = connFd_;
    }
    return conn >= 0 && sendAll(conn, bytes);
}

bool DriverHarness::sendCommand(int port, std::uint32_t bits, std::uint32_t baud,
                                std::uint32_t flow, std::uint32_t line) {
    // The port byte is followed by four little-endian 32-bit values, 17 bytes in all; the port is
    // truncated to one byte.
    std::string payload(1, static_cast<char>(port));
    for (std::uint32_t v : {bits, baud, flow, line}) putLe32(payload, v);
    return sendRaw(record('C', payload));
}

bool DriverHarness::sendData(int port, std::string_view data) {
    std::string payload(1, static_cast<char>(port));
    payload.append(data);
    return sendRaw(record('W', payload));
}

std::vector<SubfRecord> DriverHarness::subfunctions() const {
    std::lock_guard guard(lock_);
    return subfs_;
}

std::size_t DriverHarness::countSubf(int port, int subf) const {
    std::lock_guard guard(lock_);
    std::size_t count = 0;
    for (const auto& s : subfs_) count += s.port == port && s.subf == subf;
    return count;
}

std::optional<SubfRecord> DriverHarness::waitSubf(int port, int subf,
                                                  std::chrono::milliseconds timeout,
                                                  std::size_t occurrence) {
    std::optional<SubfRecord> found;
    waitFor(timeout, [&] {
        std::size_t seen = 0;
        for (const auto& s : subfs_) {
            // seen is incremented before the comparison, so occurrence 1 is the first match and
            // occurrence 0 never matches.
            if (s.port == port && s.subf == subf && ++seen == occurrence) {
                found = s;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<DataRecord> DriverHarness::dataRecords() const {
    std::lock_guard guard(lock_);
    return data_;
}

std::string DriverHarness::data(int port) const {
    std::lock_guard guard(lock_);
    std::string all;
    for (const auto& d : data_)
        if (d.port == port) all += d.data;
    return all;
}

bool DriverHarness::waitData(int port, std::size_t n, std::chrono::milliseconds timeout) {
    return waitFor(timeout, [&] {
        std::size_t total = 0;
        for (const auto& d : data_)
            if (d.port == port) total += d.data.size();
        return total >= n;
    });
}

int DriverHarness::badRecords() const {
    std::lock_guard guard(lock_);
    return bad_;
}

}  // namespace vsptest
