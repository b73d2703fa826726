// Thread message queues: one per thread that uses messages, created on its first message call or
// window creation and retired when the thread ends.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "platform/kernel.h"
#include "window_internal.h"

namespace platform::win {

namespace {

struct QueueRegistry {
    std::mutex mu;
    std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> byThread;
};

// Never destroyed: threads may still end (and retire their queues) while the process exits.
QueueRegistry& registry() {
    static auto* r = new QueueRegistry;
    return *r;
}

// Retires the thread's queue when the thread ends: its windows go, waiting senders are
// released with failure, and later posts fail.
struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue;
    ~QueueHolder() {
        if (!queue) return;
        forgetThreadWindows(queue->threadId);
        {
            std::lock_guard lock(registry().mu);
            auto it = registry().byThread.find(queue->threadId);
            if (it != registry().byThread.end() && it->second == queue)
                registry().byThread.erase(it);
        }
        std::deque<std::shared_ptr<SentMessage>> pending;
        {
            std::lock_guard lock(queue->mu);
            queue->alive = false;
            pending.swap(queue->sent);
            queue->posted.clear();
            queue->timers.clear();
        }
        for (auto& message : pending) message->complete(false, 0);
    }
};

thread_local QueueHolder holder;

}  // namespace

ThreadQueue::~ThreadQueue() {
    if (wakeFd_ >= 0) close(wakeFd_);
}

void ThreadQueue::notifyLocked() {
    cv.notify_all();
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        // A full counter still wakes the poller; nothing to do on failure.
        [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
    }
}

int ThreadQueue::wakeFdLocked() {
    if (wakeFd_ < 0) wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return wakeFd_;
}

void ThreadQueue::drainWakeFd() {
    int fd;
    {
        std::lock_guard lock(mu);
        fd = wakeFd_;
    }
    if (fd < 0) return;
    std::uint64_t count;
    while (read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
    }
}

std::shared_ptr<ThreadQueue> currentQueue() {
    if (!holder.queue) {
        holder.queue = std::make_shared<ThreadQueue>(GetCurrentThreadId());
        std::lock_guard lock(registry().mu);
        registry().byThread[holder.queue->threadId] = holder.queue;
    }
    return holder.queue;
}

std::shared_ptr<ThreadQueue> queueOfThread(DWORD threadId) {
    std::lock_guard lock(registry().mu);
    auto it = registry().byThread.find(threadId);
    return it == registry().byThread.end() ? nullptr : it->second;
}

bool queueSent(ThreadQueue& queue, std::shared_ptr<SentMessage> message) {
    std::lock_guard lock(queue.mu);
    if (!queue.alive) return false;
    queue.sent.push_back(std::move(message));
    queue.notifyLocked();
    return true;
}

DWORD queuePosted(ThreadQueue& queue, const MSG& message) {
    std::lock_guard lock(queue.mu);
    if (!queue.alive) return ERROR_INVALID_THREAD_ID;
    if (queue.posted.size() >= kMaxPosted) return ERROR_NOT_ENOUGH_QUOTA;
    queue.posted.push_back(message);
    queue.notifyLocked();
    return ERROR_SUCCESS;
}

bool runOneSent(ThreadQueue& queue) {
    std::shared_ptr<SentMessage> message;
    {
        std::lock_guard lock(queue.mu);
        if (queue.sent.empty()) return false;
        message = std::move(queue.sent.front());
        queue.sent.pop_front();
    }
    deliverSent(*message);
    return true;
}

}  // namespace platform::win
