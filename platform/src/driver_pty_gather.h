// What the pty backend needs to write a port's data to its pseudo-terminal in fewer system calls:
// the engine hands the server's bytes over a few at a time, and each hand-over as its own write
// would cost a system call per few bytes. A port gathers them (GatherBuffer) and the writing
// thread puts the write off until it would block (deferred_flush.h), through a key that reaches
// the port only while its backend lives (GatherFlushes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/wintypes.h"

namespace platform {

// Bytes for a port's application, in the order they came, not yet written. Small and fixed, so
// a port's memory stays small: a writer that fills it writes before it gathers more.
class GatherBuffer {
  public:
    static constexpr std::size_t kCapacity = 4096;

    // Takes as much of `data` as there is room for; returns the count taken.
    std::size_t append(const BYTE* data, std::size_t size);
    std::span<const BYTE> pending() const { return {bytes_.data() + start_, end_ - start_}; }
    // The first `count` pending bytes were written.
    void consume(std::size_t count);
    void clear() { start_ = end_ = 0; }
    bool empty() const { return start_ == end_; }
    bool full() const { return start_ == 0 && end_ == kCapacity; }

  private:
    std::array<BYTE, kCapacity> bytes_{};
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Implemented by the backend: writes what a port gathered, without waiting for room.
class GatherTarget {
  public:
    virtual void flushGathered(BYTE port) = 0;

  protected:
    ~GatherTarget() = default;
};

// A backend's registration for deferred flushes. A thread's deferred flush may outlive the
// backend it was put off for (the thread goes on after the device closed, and runs it at its
// next block or at its end): it names the backend by a number never used again, and finds it
// only while it is registered. Unregistering (the destructor) waits for a flush under way.
class GatherFlushes {
  public:
    explicit GatherFlushes(GatherTarget& target);
    ~GatherFlushes();
    GatherFlushes(const GatherFlushes&) = delete;
    GatherFlushes& operator=(const GatherFlushes&) = delete;

    // Puts off, on the calling thread, the flush of `port` until the thread would block.
    void defer(BYTE port) const;

  private:
    std::uint64_t id_ = 0;
};

}  // namespace platform
