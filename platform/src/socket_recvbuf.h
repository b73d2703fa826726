// The receive buffer of a TCP socket: one kernel recv takes what the kernel has (up to
// kRecvBufferSize bytes), and the calls after it are served from the buffer without a system
// call. The engine receives a few bytes per call while the kernel holds whole packets, so without
// it every few bytes would cost a recv.
//
// The buffer is invisible on the Windows side: everything that reads or asks about received data
// (recv with and without MSG_PEEK, FIONREAD, select, the WSAAsyncSelect watcher) sees the buffered
// bytes before the kernel's, and the end of the stream or an error only once they are taken.
// Datagram sockets keep their datagrams whole in the kernel; IPX and SPX sockets read their links
// to the hub in records of their own. Neither has a buffer.
//
// Each socket's buffer has a mutex. It is held only across copies and non-blocking kernel calls,
// never across a wait, so select, FIONREAD and the watcher are never held up by a blocked
// receive. Lock order: the watcher's lock, then a buffer's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::sockos {

// Big enough for what the kernel holds of a busy serial port's stream at once, small enough that
// a connected port costs little (allocated by the first receive that needs it).
constexpr std::size_t kRecvBufferSize = 4096;

// Gives a new TCP socket (socket, accept) an empty buffer and marks it kRecvBuffered.
void startRecvBuffer(int fd);
// Frees the socket's buffer and its bytes. closesocket calls it before the descriptor is closed,
// so a socket that reuses the number starts empty.
void endRecvBuffer(int fd);
bool hasRecvBuffer(int fd);

// Receives without waiting: the buffered bytes first, then, when `length` asks for more, what
// the kernel has now (a small read fills the buffer; a peek, or a read as big as the buffer, goes
// straight to `data`). With MSG_PEEK (Windows' flag 2) nothing is taken. Returns the count, 0 at
// the end of the stream, -EAGAIN when neither the buffer nor the kernel has anything, or -errno
// (-EBADF once the buffer was ended). An error the kernel reports after some bytes were given is
// held and returned by the next receive, as the kernel reports it only once. `closeCount` is
// the socket's FdSlot::closeCount when the caller took its number: -EBADF once it changed, so a
// caller that is not counted as busy never takes the bytes of a socket that reuses the number.
long recvBuffered(int fd, void* data, std::size_t length, int flags, std::uint32_t closeCount);

// The same for a caller that waits in the kernel when nothing is there (a blocking receive):
// with the buffer empty and the kernel found empty by the socket's last read (that read came
// back short), -EAGAIN at once without asking the kernel again. The wait that follows takes
// whatever came since, so no byte waits for it; the caller only does what it does before a wait
// (its deferred flush) a read sooner.
long recvBufferedBeforeWait(int fd, void* data, std::size_t length, int flags,
                            std::uint32_t closeCount);
// Receives straight from the kernel, waiting as the socket's mode says, past the buffer (which
// the caller found empty), and notes for recvBufferedBeforeWait whether it emptied the kernel.
long recvWaiting(int fd, void* data, std::size_t length, int flags);

// What the buffer holds for the next receive: bytes, or an error held for it (-errno).
struct Held {
    std::size_t bytes = 0;
    int error = 0;
    bool any() const { return bytes > 0 || error != 0; }
};
Held heldInput(int fd);  // nothing for a socket without a buffer

// What a receive could take at once: buffered bytes and the kernel's. 0 or -errno.
int readableBytes(int fd, unsigned long* count);

}  // namespace platform::sockos
