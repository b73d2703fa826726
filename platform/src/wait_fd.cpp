#include "wait_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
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

void drainNotifyFd(int fd) {
    std::uint64_t count = 0;
    // One read takes an eventfd's whole count.
    [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

namespace {

// One notification descriptor per thread: a thread waits in one place at a time.
int threadNotifyFd() {
    thread_local UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    return fd.get();
}

}  // namespace

FdWait waitObjectOrFds(HANDLE object, std::span<pollfd> fds, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    auto remaining = [&]() -> int {
        if (timeoutMs < 0) return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    };
    const auto none = [&] {
        for (pollfd& p : fds) p.revents = 0;
    };
    if (fds.size() > kMaxWaitFds) return FdWait::Failed;

    if (!object) {
        for (;;) {
            const int n = ::poll(fds.data(), fds.size(), remaining());
            if (n > 0) return FdWait::Fd;
            if (n == 0) return FdWait::Timeout;
            if (errno != EINTR) return FdWait::Failed;
        }
    }

    auto waitable = lookupHandle<Waitable>(object);
    const int notify = threadNotifyFd();
    if (!waitable || notify < 0) return FdWait::Failed;
    const DWORD self = GetCurrentThreadId();

    // The caller's descriptors, then the thread's notification descriptor.
    pollfd p[kMaxWaitFds + 1];
    std::copy(fds.begin(), fds.end(), p);
    const std::size_t count = fds.size() + 1;
    WaitBlock block;
    block.notifyFd = notify;
    for (;;) {
        {
            std::lock_guard guard(waitLock());
            if (waitable->signalledFor(self)) {
                waitable->consume(self);
                none();
                return FdWait::Object;
            }
            waitable->addWaiter(&block);
        }
        // A signal from here on makes `notify` readable. It is drained only when the poll saw
        // it: one left over from an earlier wait only brings the poll back at once, to look
        // again, while draining it before every wait would cost a system call each time.
        p[count - 1] = {notify, POLLIN, 0};
        const int n = ::poll(p, count, remaining());
        const int pollErrno = errno;
        {
            std::lock_guard guard(waitLock());
            waitable->removeWaiter(&block);
            // Nothing signals it once the block is gone: drained, it stays quiet.
            if (n > 0 && p[count - 1].revents) drainNotifyFd(notify);
            if (waitable->signalledFor(self)) {
                waitable->consume(self);
                none();
                return FdWait::Object;
            }
        }
        if (n < 0 && pollErrno != EINTR) return FdWait::Failed;
        if (n == 0) return FdWait::Timeout;
        bool ready = false;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            fds[i].revents = p[i].revents;
            ready = ready || p[i].revents;
        }
        if (ready) return FdWait::Fd;
        // Woken for an object another waiter took first: wait again.
    }
}

FdWait waitObjectOrFd(HANDLE object, int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    return waitObjectOrFds(object, std::span(&p, 1), timeoutMs);
}

}  // namespace platform
