// Internals shared by the window units: thread message queues (message_queue.cpp), windows and
// the message API (window.cpp), and endpoints that carry messages between processes
// (window_endpoint.cpp).
//
// Threads and locks:
// - every thread that uses messages owns one ThreadQueue; other threads (and the endpoint
//   server thread, for peers in other processes) add to it under its mutex;
// - the window table has its own mutex; the endpoint server has its own.
// No code holds two of these locks at once, and no window procedure runs with any of them held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window.h"

namespace platform::win {

using Clock = std::chrono::steady_clock;

// A message sent to a window by another thread or process. The owner thread runs it and
// completes it exactly once: with the procedure's result (or an earlier ReplyMessage), or with
// ok = false when the window or its thread is gone and nothing ran.
class SentMessage {
  public:
    SentMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
        : hwnd(hwnd), message(message), wParam(wParam), lParam(lParam) {}
    SentMessage(const SentMessage&) = delete;
    SentMessage& operator=(const SentMessage&) = delete;
    virtual ~SentMessage() = default;

    const HWND hwnd;
    const UINT message;
    const WPARAM wParam;
    const LPARAM lParam;

    // Returns false when the message was already completed (later calls do nothing).
    bool complete(bool ok, LRESULT result) {
        if (completed_.exchange(true)) return false;
        onComplete(ok, result);
        return true;
    }

  protected:
    virtual void onComplete(bool ok, LRESULT result) = 0;

  private:
    std::atomic<bool> completed_{false};
};

struct Timer {
    HWND hwnd;  // null: a thread timer
    UINT_PTR id;
    std::chrono::milliseconds period;
    Clock::time_point due;
    TIMERPROC proc;
};

constexpr std::size_t kMaxPosted = 10000;

class ThreadQueue {
  public:
    explicit ThreadQueue(DWORD threadId) : threadId(threadId) {}
    ~ThreadQueue();
    ThreadQueue(const ThreadQueue&) = delete;
    ThreadQueue& operator=(const ThreadQueue&) = delete;

    const DWORD threadId;
    std::mutex mu;
    std::condition_variable cv;

    // Guarded by mu.
    bool alive = true;  // false once the thread has ended
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::vector<Timer> timers;
    bool quitPosted = false;
    int quitCode = 0;

    // Wakes the owner thread, whether it waits on cv or polls wakeFd (mu held).
    void notifyLocked();
    // An eventfd that notifyLocked signals, for a thread that must also wait on a socket
    // (mu held; created on first use, owned by the queue).
    int wakeFdLocked();
    // Clears the eventfd after a wake-up.
    void drainWakeFd();

  private:
    int wakeFd_ = -1;
};

// The calling thread's queue, created on first use.
std::shared_ptr<ThreadQueue> currentQueue();
// The queue of a thread, or null when that thread has none (or has ended).
std::shared_ptr<ThreadQueue> queueOfThread(DWORD threadId);

// Adds a sent message to a queue; false (and nothing queued) when the thread has ended.
bool queueSent(ThreadQueue& queue, std::shared_ptr<SentMessage> message);
// Adds a posted message; returns ERROR_SUCCESS or the error (thread ended, queue full).
DWORD queuePosted(ThreadQueue& queue, const MSG& message);
// Runs one message sent to this thread, if one waits; returns whether one ran.
bool runOneSent(ThreadQueue& queue);

// window.cpp: runs a sent message on the owner thread of its window.
void deliverSent(SentMessage& message);
// window.cpp: the thread is ending; its windows disappear.
void forgetThreadWindows(DWORD threadId);
// window.cpp: a message from another process for one of our published windows.
bool deliverFromPeer(std::uint64_t windowId, const std::shared_ptr<SentMessage>& message);
DWORD postFromPeer(std::uint64_t windowId, UINT message, WPARAM wParam, LPARAM lParam);
HWND localHandle(std::uint64_t windowId);
// window.cpp: whether the window takes `message` from other processes (its message filter).
bool acceptsFromPeer(std::uint64_t windowId, UINT message);

// window_endpoint.cpp: publication of windows and the client side.
struct RemoteTarget {
    std::string path;        // the endpoint's socket
    std::uint64_t windowId;  // the window's id in its own process
};
// Publishes a window as an endpoint; false (with a trace) when that is not possible.
bool publishWindow(std::uint64_t windowId, const std::string& className, const std::string& title);
void unpublishWindow(std::uint64_t windowId);
// Looks for a published window of another process; null names match any.
std::optional<RemoteTarget> findRemoteWindow(const char* className, const char* title);
// Sends and waits for the reply (until the deadline, when given), running messages sent to this
// thread meanwhile. On failure returns false with the last error set.
bool remoteSend(const RemoteTarget& target, UINT message, WPARAM wParam, LPARAM lParam,
                std::optional<Clock::time_point> deadline, LRESULT* result);
bool remotePost(const RemoteTarget& target, UINT message, WPARAM wParam, LPARAM lParam);
bool remoteIsWindow(const RemoteTarget& target);

// Case-insensitive comparison of ASCII names, as window classes and titles compare.
bool sameName(const std::string& a, const std::string& b);

}  // namespace platform::win
