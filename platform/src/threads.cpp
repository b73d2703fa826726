// Threads: CreateThread runs the routine on a detached std::thread; the thread object is
// signalled when the routine returns. The requested stack size is ignored: Linux threads get the
// default stack, which is larger than any size the system asks for.
#include <thread>

#include "deferred_flush.h"
#include "platform/kernel.h"
#include "waitable.h"

namespace platform {
namespace {

class ThreadObject : public Waitable {
  public:
    bool signalledFor(DWORD) const override { return done_; }
    bool consume(DWORD) override { return false; }

    // With waitLock() held.
    void finish(DWORD exitCode) {
        exitCode_ = exitCode;
        done_ = true;
        wakeWaiters();
    }
    bool done() const { return done_; }
    DWORD exitCode() const { return exitCode_; }

  private:
    bool done_ = false;
    DWORD exitCode_ = STILL_ACTIVE;
};

}  // namespace
}  // namespace platform

using namespace platform;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, std::size_t /*stackSize*/, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId) {
    if (start == nullptr || creationFlags != 0) {
        // Suspended creation is not offered; nothing here starts a thread suspended.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ObjectRef<ThreadObject> thread(new ThreadObject);
    HANDLE handle = registerHandle(thread.get());
    if (!handle) return nullptr;

    std::mutex idLock;
    std::condition_variable idKnown;
    DWORD id = 0;
    try {
        std::thread([thread, start, parameter, &idLock, &idKnown, &id] {
            {
                // Notify under the lock: the creator's condition variable dies once it sees id.
                std::lock_guard guard(idLock);
                id = GetCurrentThreadId();
                idKnown.notify_one();
            }
            const DWORD exitCode = start(parameter);
            // What the thread put off is done before it ends, and before a thread waiting for
            // its end wakes.
            runDeferredFlush();
            abandonMutexesOfThisThread();
            std::lock_guard guard(waitLock());
            thread->finish(exitCode);
        }).detach();
    } catch (const std::system_error&) {
        CloseHandle(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::unique_lock lock(idLock);
    idKnown.wait(lock, [&] { return id != 0; });
    if (threadId) *threadId = id;
    return handle;
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
    auto thread = lookupHandle<ThreadObject>(handle);
    if (!thread || exitCode == nullptr) {
        if (thread) SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard guard(waitLock());
    *exitCode = thread->exitCode();
    return TRUE;
}
