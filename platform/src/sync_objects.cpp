// Events, mutexes and the wait functions.
#include <atomic>
#include <chrono>
#include <optional>

#include "deferred_flush.h"
#include "named_objects.h"
#include "platform/kernel.h"
#include "waitable.h"

namespace platform {

// One process-wide mutex, made on first use. Every signal state, mutex owner and waiter list in
// this file is read and changed under it, which lets a wait check and take several objects as one
// step.
std::mutex& waitLock() {
    static std::mutex* lock = new std::mutex;  // never destroyed: threads may outlive main
    return *lock;
}

namespace {

// An event keeps its state in an atomic so that SetEvent can test it without waitLock(). Every
// change to it is still made under the lock.
class Event : public Waitable {
  public:
    Event(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}
    // Callers hold waitLock(), which orders this read, so a relaxed load is enough.
    bool signalledFor(DWORD) const override { return signalled_.load(std::memory_order_relaxed); }
    // Only an auto-reset event is cleared by the waiter that takes it, so a manual-reset event
    // keeps releasing every waiter. An event is never abandoned, so this returns false.
    bool consume(DWORD) override {
        if (!manualReset_) signalled_.store(false, std::memory_order_release);
        return false;
    }
    // The caller holds waitLock(). Every registered waiter is woken and checks again under the
    // lock. With an auto-reset event, the first of them to check clears it.
    void set() {
        signalled_.store(true, std::memory_order_release);
        wakeWaiters();
    }
    // Resetting wakes nobody: no waiter can become ready because an event goes unsignalled.
    void reset() { signalled_.store(false, std::memory_order_release); }
    // Without waitLock(): true when the event is signalled now. Changed only under waitLock().
    bool signalled() const { return signalled_.load(std::memory_order_acquire); }

  private:
    const bool manualReset_;
    std::atomic<bool> signalled_;
};

// The mutexes a thread owns, abandoned when the thread ends.
struct OwnedMutexes {
    // Each entry holds its own reference to the mutex, taken in noteMutexOwned. A mutex stays
    // alive while it is listed, even after its handles are closed.
    std::vector<ObjectRef<Mutex>> mutexes;
    // Entries the thread has released since they were listed are harmless here: abandonBy does
    // nothing to a mutex this thread no longer owns.
    void abandonAll() {
        const DWORD self = GetCurrentThreadId();
        std::lock_guard guard(waitLock());
        for (auto& m : mutexes) m->abandonBy(self);
        mutexes.clear();
    }
    // Threads not started by CreateThread still abandon what they own when they end.
    ~OwnedMutexes() { abandonAll(); }
};
// Each thread has its own list, and its destructor runs when that thread ends.
thread_local OwnedMutexes ownedMutexes;

}  // namespace

// Runs under waitLock(). A second take by the owner only deepens count_. The abandoned flag is
// returned and cleared at once, so only the first taker after the owner's death sees
// WAIT_ABANDONED.
bool Mutex::consume(DWORD threadId) {
    owner_ = threadId;
    ++count_;
    if (count_ == 1) noteMutexOwned(this);
    return std::exchange(abandoned_, false);
}

bool Mutex::releaseBy(DWORD threadId) {
    if (owner_ != threadId || count_ == 0) return false;
    // Example: a thread that took the mutex twice has count_ 2. Its first release leaves 1, and
    // the mutex stays owned with no wake-up. The second release frees it and wakes the waiters.
    if (--count_ == 0) {
        owner_ = 0;
        wakeWaiters();
    }
    return true;
}

// Called only for the calling thread's own list. The recursion depth is dropped whole, and the
// next consume reports the abandonment.
void Mutex::abandonBy(DWORD threadId) {
    if (owner_ != threadId) return;
    owner_ = 0;
    count_ = 0;
    abandoned_ = true;
    wakeWaiters();
}

void abandonMutexesOfThisThread() {
    ownedMutexes.abandonAll();
}

// Called from consume when the count reaches 1, under waitLock(). Entries this thread no longer
// owns are dropped first, so repeated take and release cycles do not grow the list.
void noteMutexOwned(Mutex* mutex) {
    auto& list = ownedMutexes.mutexes;
    const DWORD self = GetCurrentThreadId();
    std::erase_if(list, [self](const ObjectRef<Mutex>& m) { return m->owner() != self; });
    for (auto& m : list)
        if (m.get() == mutex) return;
    mutex->addRef();
    list.emplace_back(mutex);
}

}  // namespace platform

using namespace platform;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (name != nullptr) {
        // Named events are not offered: nothing in the system shares an event by name.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    ObjectRef<Event> event(new Event(manualReset != FALSE, initialState != FALSE));
    SetLastError(ERROR_SUCCESS);
    return registerHandle(event.get());
}

BOOL SetEvent(HANDLE handle) {
    HandleCall<Event> event(handle);
    if (!event) return FALSE;
    // Setting an event that is already set has no effect, as on Windows; its waiters were woken
    // when it was set. The driver sets a request's event at every completion, most often an
    // event nobody has taken since the last one, so this spares the process-wide waitLock().
    if (event->signalled()) return TRUE;
    std::lock_guard guard(waitLock());
    event->set();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    HandleCall<Event> event(handle);
    if (!event) return FALSE;
    std::lock_guard guard(waitLock());
    event->reset();
    return TRUE;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
    bool existed = false;
    ObjectRef<Mutex> mutex;
    // An empty name is treated like no name: the mutex is private.
    if (name != nullptr && *name != '\0') {
        mutex = openNamedMutex(name, &existed);
        if (!mutex) return nullptr;
    } else {
        mutex = ObjectRef<Mutex>(new Mutex);
    }
    // When the named mutex already existed, initialOwner is ignored, and ERROR_ALREADY_EXISTS
    // tells the caller so.
    if (initialOwner && !existed) {
        std::lock_guard guard(waitLock());
        mutex->consume(GetCurrentThreadId());
    }
    HANDLE handle = registerHandle(mutex.get());
    if (!handle) return nullptr;  // the table is full: its error stands
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL ReleaseMutex(HANDLE handle) {
    auto mutex = lookupHandle<Mutex>(handle);
    if (!mutex) return FALSE;
    std::lock_guard guard(waitLock());
    if (!mutex->releaseBy(GetCurrentThreadId())) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}

namespace {

// Every handle is resolved before anything is locked. The references then keep the objects alive
// for the whole wait, even if their handles are closed meanwhile.
DWORD waitForObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<ObjectRef<Waitable>> objects;
    objects.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        auto object = lookupHandle<Waitable>(handles[i]);
        if (!object) return WAIT_FAILED;
        objects.push_back(std::move(object));
    }

    const DWORD self = GetCurrentThreadId();
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    // A time-out of 0 sets the deadline to now. The objects are checked once and WAIT_TIMEOUT
    // follows, without the wait ever registering.
    if (milliseconds != INFINITE) deadline = Clock::now() + std::chrono::milliseconds(milliseconds);

    // The block lives on this stack frame, so every return below goes through unregister().
    // Otherwise an object would keep a pointer to a dead block.
    WaitBlock block;
    bool registered = false;
    std::unique_lock lock(waitLock());
    auto unregister = [&] {
        if (registered)
            for (auto& o : objects) o->removeWaiter(&block);
    };

    for (;;) {
        if (waitAll) {
            bool all = true;
            for (auto& o : objects) all = all && o->signalledFor(self);
            // Nothing is taken until every object is ready, so a wait-all never holds part of its
            // set. One abandoned mutex anywhere makes the result WAIT_ABANDONED_0, with no index.
            if (all) {
                bool abandoned = false;
                for (auto& o : objects) abandoned = o->consume(self) || abandoned;
                unregister();
                return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
            }
        } else {
            for (DWORD i = 0; i < count; ++i) {
                // The lowest ready index wins. Example: with objects 0 and 2 both signalled, the
                // result is WAIT_OBJECT_0 + 0, and object 2 is left as it was.
                if (objects[i]->signalledFor(self)) {
                    const bool abandoned = objects[i]->consume(self);
                    unregister();
                    return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
                }
            }
        }
        // The deadline is tested only after the objects, so an object found ready past the
        // deadline is still taken.
        if (deadline && Clock::now() >= *deadline) {
            unregister();
            return WAIT_TIMEOUT;
        }
        // The waiter registers under the same lock hold as its failed check, so a signal cannot
        // fall between the check and the sleep. A spurious wake-up only checks again.
        if (!registered) {
            for (auto& o : objects) o->addWaiter(&block);
            registered = true;
        }
        if (deadline)
            block.wake.wait_until(lock, *deadline);
        else
            block.wake.wait(lock);
    }
}

}  // namespace

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    // Work put off by this thread is done before a wait that may block. A poll with time-out 0
    // skips it.
    if (milliseconds != 0) platform::runDeferredFlush();
    return waitForObjects(1, &object, false, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds) {
    if (milliseconds != 0) platform::runDeferredFlush();
    return waitForObjects(count, objects, waitAll != FALSE, milliseconds);
}
