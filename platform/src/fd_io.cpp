/*
 * Writes a whole buffer to a descriptor by calling write(2) or send(2) again from where the last
 * call stopped, and retrying after EINTR. Both public functions share one loop and differ only in
 * the call it makes.
 */
#include "fd_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

template <typename Call>
bool writeWhole(std::string_view data, Call call) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = call(data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A call that writes zero bytes counts as a failure, so the loop cannot spin on a
        // descriptor that accepts nothing.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool writeAll(int fd, std::string_view data) {
    return writeWhole(data, [fd](const char* p, std::size_t n) { return ::write(fd, p, n); });
}

bool sendAll(int fd, std::string_view data) {
    return writeWhole(
        data, [fd](const char* p, std::size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); });
}

}  // namespace platform
