// Waitable kernel objects (events, mutexes, threads) and the one lock that guards their state.
//
// All signal state lives under waitLock(), which makes WaitForMultipleObjects with wait-all
// atomic: a waiter checks and consumes every object while holding it. A waiter sleeps on its own
// condition variable, registered with each object it waits for; a state change wakes exactly the
// waiters of that object, which re-check under the lock. An auto-reset event is consumed by the
// first waiter to re-check, so one SetEvent releases exactly one waiter.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "kernel_object.h"

namespace platform {

std::mutex& waitLock();

struct WaitBlock {
    std::condition_variable wake;
    // When set, also signalled on every wake-up, for a waiter that polls a descriptor and
    // objects together (wait_fd.h).
    int notifyFd = -1;
};

// Makes notifyFd of a WaitBlock readable (wait_fd.cpp), and quiet again. Any eventfd used as a
// wake-up works the same way.
void signalNotifyFd(int fd);
void drainNotifyFd(int fd);

class Waitable : public KernelObject {
  public:
    // Both are called with waitLock() held.
    virtual bool signalledFor(DWORD threadId) const = 0;
    // Takes the object for the waiter (resets an auto-reset event, takes a mutex); returns true
    // when the object was abandoned.
    virtual bool consume(DWORD threadId) = 0;

    // With waitLock() held: wakes the waiters registered on this object.
    void wakeWaiters() {
        for (WaitBlock* w : waiters_) {
            w->wake.notify_one();
            if (w->notifyFd >= 0) signalNotifyFd(w->notifyFd);
        }
    }
    void addWaiter(WaitBlock* w) { waiters_.push_back(w); }
    void removeWaiter(WaitBlock* w) { std::erase(waiters_, w); }

  private:
    std::vector<WaitBlock*> waiters_;
};

class Mutex : public Waitable {
  public:
    bool signalledFor(DWORD threadId) const override { return owner_ == 0 || owner_ == threadId; }
    bool consume(DWORD threadId) override;
    // With waitLock() held. Returns false when the caller does not own the mutex.
    bool releaseBy(DWORD threadId);
    // With waitLock() held: the owner thread ended without releasing.
    void abandonBy(DWORD threadId);
    DWORD owner() const { return owner_; }

  private:
    DWORD owner_ = 0;     // thread id of the owner, 0 when free
    unsigned count_ = 0;  // recursion depth of the owner
    bool abandoned_ = false;
};

// Records that the calling thread now owns the mutex, so that it is abandoned when the thread ends.
void noteMutexOwned(Mutex* mutex);
// Abandons every mutex the calling thread still owns; run when one of our threads ends, before its
// thread object is signalled.
void abandonMutexesOfThisThread();

}  // namespace platform
