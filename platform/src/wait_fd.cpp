#include "wait_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/kernel.h"
#include "unique_fd.h"
#include "waitable.h"

namespace platform {

void signalNotifyFd(int fd) {
    const std::uint64_t one = 1;
    // A full counter is still readable, which is all a waiter needs.
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

namespace {

// One notification descriptor per thread: a thread waits in one place at a time.
int threadNotifyFd() {
    thread_local UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    return fd.get();
}

void drain(int fd) {
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) > 0) {
    }
}

}  // namespace

FdWait waitObjectOrFd(HANDLE object, int fd, short events, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    auto remaining = [&]() -> int {
        if (timeoutMs < 0) return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    };

    if (!object) {
        pollfd p{fd, events, 0};
        for (;;) {
            const int n = ::poll(&p, 1, remaining());
            if (n > 0) return FdWait::Fd;
            if (n == 0) return FdWait::Timeout;
            if (errno != EINTR) return FdWait::Failed;
        }
    }

    auto waitable = lookupHandle<Waitable>(object);
    const int notify = threadNotifyFd();
    if (!waitable || notify < 0) return FdWait::Failed;
    const DWORD self = GetCurrentThreadId();

    WaitBlock block;
    block.notifyFd = notify;
    for (;;) {
        {
            std::lock_guard guard(waitLock());
            // Drained under the lock: a signal that comes after this is seen by the poll below.
            drain(notify);
            if (waitable->signalledFor(self)) {
                waitable->consume(self);
                return FdWait::Object;
            }
            waitable->addWaiter(&block);
        }
        pollfd p[2] = {{fd, events, 0}, {notify, POLLIN, 0}};
        const int n = ::poll(p, 2, remaining());
        const int pollErrno = errno;
        {
            std::lock_guard guard(waitLock());
            waitable->removeWaiter(&block);
            if (waitable->signalledFor(self)) {
                waitable->consume(self);
                return FdWait::Object;
            }
        }
        if (n < 0 && pollErrno != EINTR) return FdWait::Failed;
        if (n > 0 && p[0].revents) return FdWait::Fd;
        if (n == 0) return FdWait::Timeout;
        // Woken for an object another waiter took first: wait again.
    }
}

}  // namespace platform
