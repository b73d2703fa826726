// The receive buffers of TCP sockets (see socket_recvbuf.h).
#include "socket_recvbuf.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "socket_os.h"

namespace platform::sockos {
namespace {

struct RecvBuffer {
    std::mutex lock;
    // All below guarded by lock.
    bool open = false;              // between startRecvBuffer and endRecvBuffer
    std::unique_ptr<char[]> bytes;  // kRecvBufferSize of them, once a receive needed them
    std::size_t start = 0;          // the buffered bytes are bytes[start, end)
    std::size_t end = 0;
    int error = 0;  // -errno the kernel gave after bytes were given; next once they are taken
    // The socket's last read from the kernel came back short: the kernel was empty then. A hint
    // for a receive about to wait (recvBufferedBeforeWait), so without the lock: a stale value
    // costs that receive one read of the kernel, or lets it flush a read sooner, never a byte.
    std::atomic<bool> drained{false};
};

// One per trackable descriptor, like the FdSlots: the mutex and the counters are all a socket
// without received data costs, and a closed number keeps no bytes.
RecvBuffer buffers[kTrackedFds];

// The buffer of a socket that has one; null otherwise (a lock-free look at the slot's flags, so
// sockets without a buffer never take a lock here).
RecvBuffer* bufferOf(int fd) {
    const FdSlot* slot = fdSlot(fd);
    return slot && (slot->flags.load() & kRecvBuffered) ? &buffers[fd] : nullptr;
}

long kernelRecv(int fd, void* data, std::size_t length, int osFlags) {
    const ssize_t n = ::recv(fd, data, length, osFlags | MSG_DONTWAIT);
    return n < 0 ? -static_cast<long>(errno) : static_cast<long>(n);
}

// With the lock held: copies up to `length` buffered bytes, taking them unless `peek`.
std::size_t give(RecvBuffer& b, char* data, std::size_t length, bool peek) {
    const std::size_t count = std::min(length, b.end - b.start);
    if (count == 0) return 0;  // perhaps no bytes allocated yet
    std::memcpy(data, b.bytes.get() + b.start, count);
    if (!peek) b.start += count;
    if (b.start == b.end) b.start = b.end = 0;
    return count;
}

}  // namespace

void startRecvBuffer(int fd) {
    FdSlot* slot = fdSlot(fd);
    if (!slot) return;  // an untracked number receives unbuffered
    RecvBuffer& b = buffers[fd];
    {
        std::lock_guard guard(b.lock);
        b.open = true;
        b.start = b.end = 0;
        b.error = 0;
        b.drained = false;
    }
    slot->flags.fetch_or(kRecvBuffered);
}

void endRecvBuffer(int fd) {
    FdSlot* slot = fdSlot(fd);
    if (!slot) return;
    slot->flags.fetch_and(~kRecvBuffered);
    RecvBuffer& b = buffers[fd];
    std::unique_ptr<char[]> freed;
    {
        std::lock_guard guard(b.lock);
        b.open = false;
        b.start = b.end = 0;
        b.error = 0;
        freed = std::move(b.bytes);
    }
}

bool hasRecvBuffer(int fd) {
    return bufferOf(fd) != nullptr;
}

namespace {

// Notes whether a read of `asked` bytes that took `n` (or -errno) emptied the kernel.
void noteRead(RecvBuffer& b, long n, std::size_t asked) {
    if (n == -EAGAIN || (n >= 0 && static_cast<std::size_t>(n) < asked))
        b.drained.store(true, std::memory_order_relaxed);
    else if (n > 0)
        b.drained.store(false, std::memory_order_relaxed);
}

// With the lock held and every buffered byte given: one non-blocking kernel read for the caller.
long readKernel(RecvBuffer& b, int fd, char* data, std::size_t length, bool peek) {
    // A peek leaves the buffer alone and the kernel as it was.
    if (peek) return kernelRecv(fd, data, length, MSG_PEEK);
    if (!b.bytes && length < kRecvBufferSize)
        b.bytes.reset(new (std::nothrow) char[kRecvBufferSize]);
    // A read as big as the buffer would only be copied twice.
    if (!b.bytes || length >= kRecvBufferSize) {
        const long n = kernelRecv(fd, data, length, 0);
        noteRead(b, n, length);
        return n;
    }
    const long n = kernelRecv(fd, b.bytes.get(), kRecvBufferSize, 0);
    noteRead(b, n, kRecvBufferSize);
    if (n <= 0) return n;
    b.start = 0;
    b.end = static_cast<std::size_t>(n);
    return static_cast<long>(give(b, data, length, false));
}

long receive(int fd, void* data, std::size_t length, int flags, std::uint32_t closeCount,
             bool beforeWait) {
    RecvBuffer* b = bufferOf(fd);
    if (!b) return -EBADF;
    const bool peek = flags & 0x2;
    auto* out = static_cast<char*>(data);
    std::lock_guard guard(b->lock);
    // closesocket bumps the count before it ends the buffer under this lock, and a socket that
    // reuses the number starts its buffer after that: holding the lock, either the count is
    // unchanged and the descriptor is still the caller's, or the change is seen here.
    if (!b->open || fdSlot(fd)->closeCount.load() != closeCount) return -EBADF;
    // A peek gives the buffered bytes but leaves them, so what the kernel adds comes after them.
    const std::size_t given = give(*b, out, length, peek);
    if (given == length) return static_cast<long>(given);
    if (b->error != 0) {
        // The kernel has nothing more before that error.
        if (given > 0) return static_cast<long>(given);
        const long error = b->error;
        if (!peek) b->error = 0;
        return error;
    }
    // Nothing to give, and the kernel found empty by the last read: the caller's wait asks it
    // instead of this read. (With bytes given, the kernel's are added, as a receive takes all
    // there is.)
    if (beforeWait && given == 0 && b->drained.load(std::memory_order_relaxed)) return -EAGAIN;
    const long n = readKernel(*b, fd, out + given, length - given, peek);
    if (n > 0) return static_cast<long>(given + static_cast<std::size_t>(n));
    if (given == 0) return n;
    // The end of the stream stays with the kernel; an error would be gone by the next call.
    if (n < 0 && n != -EAGAIN) b->error = static_cast<int>(n);
    return static_cast<long>(given);
}

}  // namespace

long recvBuffered(int fd, void* data, std::size_t length, int flags, std::uint32_t closeCount) {
    return receive(fd, data, length, flags, closeCount, false);
}

long recvBufferedBeforeWait(int fd, void* data, std::size_t length, int flags,
                            std::uint32_t closeCount) {
    return receive(fd, data, length, flags, closeCount, true);
}

long recvWaiting(int fd, void* data, std::size_t length, int flags) {
    const long n = recv(fd, data, length, flags);
    if (RecvBuffer* b = bufferOf(fd); b && !(flags & 0x2)) noteRead(*b, n, length);
    return n;
}

Held heldInput(int fd) {
    RecvBuffer* b = bufferOf(fd);
    if (!b) return {};
    std::lock_guard guard(b->lock);
    return Held{b->end - b->start, b->error};
}

int readableBytes(int fd, unsigned long* count) {
    RecvBuffer* b = bufferOf(fd);
    if (!b) return bytesReadable(fd, count);
    // Under the lock, so that a receive moving bytes from the kernel into the buffer meanwhile
    // is counted once.
    std::lock_guard guard(b->lock);
    if (const int rc = bytesReadable(fd, count); rc < 0) return rc;
    *count += b->end - b->start;
    return 0;
}

}  // namespace platform::sockos
