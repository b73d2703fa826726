// Window classes, windows and the message API.
//
// A window lives in the window table from CreateWindowExA until DestroyWindow or the end of its
// owner thread. Its HWND is its id in the table; ids are never reused, so a stale HWND simply
// finds nothing. Windows of other processes found by FindWindowA get a proxy entry in the same
// table, and messages to them travel through window_endpoint.cpp.
#include <strings.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/kernel.h"
#include "window_internal.h"

namespace platform::win {

namespace {

// A class never changes once registered. Windows share it through shared_ptr, so a window keeps
// its class alive.
struct WindowClass {
    std::string name;
    WNDPROC proc;
    ATOM atom;
};

// The table owns each window through a shared_ptr, and a lookup's copy stays usable after the
// entry is erased. The owner queue is held weakly, so a window does not keep an ended thread's
// queue alive.
struct Window {
    std::uint64_t id = 0;
    std::shared_ptr<const WindowClass> windowClass;
    std::string title;
    HWND parent = nullptr;
    DWORD ownerThread = 0;
    std::weak_ptr<ThreadQueue> owner;
    // True only when publishWindow succeeded, so unpublishWindow is called only for windows that
    // were really published.
    bool published = false;               // owner thread only
    std::atomic<bool> visible{false};     // WS_VISIBLE at creation, then ShowWindow
    // The exchange in DestroyWindow makes destruction run once. The flag also hides the window
    // from FindWindowA and stops CreateWindowExA from publishing or showing it.
    std::atomic<bool> destroying{false};  // set once DestroyWindow has begun
    std::set<UINT> fromPeers;  // messages other processes may send or post; guarded by table().mu
};

// mu guards both maps, the class list, the two counters and every window's fromPeers set.
struct Table {
    std::mutex mu;
    std::map<std::uint64_t, std::shared_ptr<Window>> local;
    std::map<std::uint64_t, RemoteTarget> remote;  // proxies of other processes' windows
    std::vector<std::shared_ptr<const WindowClass>> classes;
    // Local windows and proxies draw from this one counter, two apart: 0x10000, 0x10002 and so on.
    // A local id and a proxy id never collide.
    std::uint64_t nextId = 0x10000;  // away from small integers passed by mistake
    ATOM nextAtom = 0xC000;
};

// Ids for thread timers (no window), unique across the process, starting at 1.
std::atomic<UINT_PTR> nextThreadTimer{1};

// Never destroyed: threads may end after static destruction has begun.
Table& table() {
    static auto* t = new Table;
    return *t;
}

std::uint64_t idOf(HWND hwnd) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(hwnd));
}
HWND handleOf(std::uint64_t id) {
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(id));
}

// The window is returned as a shared_ptr copy, so the caller may use it after the lock is released
// even if another thread erases the entry.
std::shared_ptr<Window> findLocal(HWND hwnd) {
    std::lock_guard lock(table().mu);
    auto it = table().local.find(idOf(hwnd));
    return it == table().local.end() ? nullptr : it->second;
}

std::optional<RemoteTarget> findRemote(HWND hwnd) {
    std::lock_guard lock(table().mu);
    auto it = table().remote.find(idOf(hwnd));
    if (it == table().remote.end()) return std::nullopt;
    return it->second;
}

// A class given by atom is matched on its atom; one given by name is matched without regard to
// case.
std::shared_ptr<const WindowClass> findClass(LPCSTR name) {
    const auto value = reinterpret_cast<std::uintptr_t>(name);
    std::lock_guard lock(table().mu);
    for (const auto& c : table().classes) {
        // A value below 0x10000 is a class atom rather than a name.
        if (value < 0x10000 ? c->atom == value : sameName(c->name, name)) return c;
    }
    return nullptr;
}

// The messages sent from other threads or processes that this thread is running, innermost
// last: ReplyMessage and InSendMessage look at the innermost.
thread_local std::vector<SentMessage*> receiving;

// A send between two threads of this process: the sender waits on its own queue for the result.
class LocalSend final : public SentMessage {
  public:
    // Keeps the sender's queue so that completion can wake the thread waiting on it.
    LocalSend(std::shared_ptr<ThreadQueue> sender, HWND hwnd, UINT message, WPARAM wParam,
              LPARAM lParam)
        : SentMessage(hwnd, message, wParam, lParam), sender_(std::move(sender)) {}

    // Sender's side (sender_->mu held).
    bool doneLocked() const { return done_; }
    bool okLocked() const { return ok_; }
    LRESULT resultLocked() const { return result_; }

  private:
    // Runs on whichever thread completes the send: the target, a purge, or the sender itself on
    // time-out. The result is stored under the sender's lock, then the sender is woken.
    void onComplete(bool ok, LRESULT result) override {
        std::lock_guard lock(sender_->mu);
        done_ = true;
        ok_ = ok;
        result_ = result;
        sender_->notifyLocked();
    }

    std::shared_ptr<ThreadQueue> sender_;
    bool done_ = false;  // guarded by sender_->mu
    bool ok_ = false;
    LRESULT result_ = 0;
};

// Sends to a window of another thread of this process. Returns false with the last error set
// when the window went away or the deadline passed.
bool sendToThread(const std::shared_ptr<Window>& window, HWND hwnd, UINT message, WPARAM wParam,
                  LPARAM lParam, std::optional<Clock::time_point> deadline, LRESULT* result) {
    auto target = window->owner.lock();
    auto self = currentQueue();
    auto send = std::make_shared<LocalSend>(self, hwnd, message, wParam, lParam);
    // An ended owner thread leaves the weak owner empty. Both that case and a refused queueing
    // read as a vanished window.
    if (!target || !queueSent(*target, send)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    std::unique_lock lock(self->mu);
    while (!send->doneLocked()) {
        // Messages sent to this thread's windows still run while it waits, so two threads
        // that send to each other at once do not deadlock.
        if (!self->sent.empty()) {
            // The lock is released while a received message runs, because the window procedure may
            // itself send or post.
            lock.unlock();
            runOneSent(*self);
            lock.lock();
            continue;
        }
        // The sender's queue is notified both when this send completes and when a new message is
        // sent to it, so one wait covers both.
        if (!deadline) {
            self->cv.wait(lock);
        } else if (self->cv.wait_until(lock, *deadline) == std::cv_status::timeout &&
                   !send->doneLocked() && self->sent.empty()) {
            // It gives up only when the time ran out with nothing finished and nothing arrived. A
            // wake at the deadline that brought work loops to handle it.
            lock.unlock();
            // The target may still run it later; its result is then dropped.
            send->complete(false, 0);
            SetLastError(ERROR_TIMEOUT);
            return false;
        }
    }
    // A failed completion means the target window went away before or while the message was
    // handled.
    if (!send->okLocked()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    *result = send->resultLocked();
    return true;
}

// Common body of SendMessageA and SendMessageTimeoutA.
bool sendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                 std::optional<Clock::time_point> deadline, LRESULT* result) {
    if (auto window = findLocal(hwnd)) {
        // A send to a window of this same thread calls its procedure directly, without queueing,
        // so a deadline never applies there.
        if (window->ownerThread == GetCurrentThreadId()) {
            *result = window->windowClass->proc(hwnd, message, wParam, lParam);
            return true;
        }
        return sendToThread(window, hwnd, message, wParam, lParam, deadline, result);
    }
    if (auto remote = findRemote(hwnd)) {
        return remoteSend(*remote, message, wParam, lParam, deadline, result);
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
}

struct Filter {
    HWND hwnd;  // null: any; (HWND)-1: thread messages only
    UINT min;
    UINT max;

    // Example: hwnd (HWND)-1 accepts only messages with a null target. A range of WM_TIMER to
    // WM_TIMER accepts only timers. min and max both 0 accept every message.
    bool matches(HWND target, UINT message) const {
        if (hwnd == reinterpret_cast<HWND>(-1)) {
            if (target != nullptr) return false;
        } else if (hwnd != nullptr && target != hwnd) {
            return false;
        }
        return (min == 0 && max == 0) || (message >= min && message <= max);
    }
};

enum class Fetched { Message, Quit, Nothing };

// Takes the next message for the caller: messages sent from other threads run first (they
// are never returned), then posted messages in order, then WM_QUIT, then due timers.
Fetched fetch(ThreadQueue& queue, MSG* out, const Filter& filter, bool wait, bool remove) {
    std::unique_lock lock(queue.mu);
    for (;;) {
        // Sent messages run with the lock released, then the queue is looked at afresh, since the
        // procedure may have posted or quit.
        if (!queue.sent.empty()) {
            lock.unlock();
            runOneSent(queue);
            lock.lock();
            continue;
        }
        for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
            if (!filter.matches(it->hwnd, it->message)) continue;
            *out = *it;
            // Without remove (PM_NOREMOVE), the message stays where it was and is returned again
            // next time.
            if (remove) queue.posted.erase(it);
            return Fetched::Message;
        }
        // WM_QUIT ignores the filter: it is returned once no matching posted message is left.
        if (queue.quitPosted) {
            *out =
                MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0, GetTickCount(), {}};
            if (remove) queue.quitPosted = false;
            return Fetched::Quit;
        }
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        for (auto& timer : queue.timers) {
            if (!filter.matches(timer.hwnd, WM_TIMER)) continue;
            // The first due timer in list order wins. Example: a 100 ms timer due at 100 and
            // fetched at 350 is next due at 450, not at 200, 300 or 400.
            if (timer.due <= now) {
                *out = MSG{timer.hwnd,     WM_TIMER, timer.id, reinterpret_cast<LPARAM>(timer.proc),
                           GetTickCount(), {}};
                // Periods that passed unseen are not made up for.
                if (remove) timer.due = now + timer.period;
                return Fetched::Message;
            }
            // The earliest matching timer not yet due bounds the sleep below, so the wait wakes in
            // time for it.
            if (!next || timer.due < *next) next = timer.due;
        }
        // A peek returns here with nothing, so it never sleeps.
        if (!wait) return Fetched::Nothing;
        if (next)
            queue.cv.wait_until(lock, *next);
        else
            queue.cv.wait(lock);
    }
}

// Drops what the queue holds for a window that is gone; its waiting senders get failure.
void purgeWindow(ThreadQueue& queue, HWND hwnd) {
    // Dropped sends are completed after queue.mu is released, because completing a send takes its
    // sender's queue lock, which may be this same queue.
    std::deque<std::shared_ptr<SentMessage>> dropped;
    {
        std::lock_guard lock(queue.mu);
        std::erase_if(queue.posted, [&](const MSG& m) { return m.hwnd == hwnd; });
        std::erase_if(queue.timers, [&](const Timer& t) { return t.hwnd == hwnd; });
        for (auto it = queue.sent.begin(); it != queue.sent.end();) {
            if ((*it)->hwnd == hwnd) {
                dropped.push_back(std::move(*it));
                it = queue.sent.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& m : dropped) m->complete(false, 0);
}

}  // namespace

// Lengths must match first. Example: "Main" and "MAIN" match, while "Main" and "Mains" do not.
bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

void deliverSent(SentMessage& message) {
    auto window = findLocal(message.hwnd);
    // The window may have been destroyed, or may have ended up with another thread, while the
    // message waited. The sender then gets failure, not a result.
    if (!window || window->ownerThread != GetCurrentThreadId()) {
        message.complete(false, 0);
        return;
    }
    // The message is the innermost on the receiving stack while its procedure runs, so
    // ReplyMessage and InSendMessage see it.
    receiving.push_back(&message);
    const LRESULT result =
        window->windowClass->proc(message.hwnd, message.message, message.wParam, message.lParam);
    receiving.pop_back();
    message.complete(true, result);  // nothing happens when ReplyMessage answered already
}

// Drops an ended thread's windows without sending WM_DESTROY. Unpublishing runs outside
// table().mu.
void forgetThreadWindows(DWORD threadId) {
    std::vector<std::shared_ptr<Window>> gone;
    {
        std::lock_guard lock(table().mu);
        for (auto it = table().local.begin(); it != table().local.end();) {
            if (it->second->ownerThread == threadId) {
                gone.push_back(it->second);
                it = table().local.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& window : gone) {
        if (window->published) unpublishWindow(window->id);
    }
}

bool deliverFromPeer(std::uint64_t windowId, const std::shared_ptr<SentMessage>& message) {
    auto window = findLocal(handleOf(windowId));
    auto owner = window ? window->owner.lock() : nullptr;
    // On any failure the message is completed with failure here, so the peer's sender is answered
    // and not left waiting.
    if (!owner || !queueSent(*owner, message)) {
        message->complete(false, 0);
        return false;
    }
    return true;
}

// Returns a Windows error code for the peer instead of setting this thread's last error.
DWORD postFromPeer(std::uint64_t windowId, UINT message, WPARAM wParam, LPARAM lParam) {
    auto window = findLocal(handleOf(windowId));
    auto owner = window ? window->owner.lock() : nullptr;
    if (!owner) return ERROR_INVALID_WINDOW_HANDLE;
    return queuePosted(*owner,
                       MSG{handleOf(windowId), message, wParam, lParam, GetTickCount(), {}});
}

bool acceptsFromPeer(std::uint64_t windowId, UINT message) {
    std::lock_guard lock(table().mu);
    auto it = table().local.find(windowId);
    // Only messages allowed through ChangeWindowMessageFilterEx are accepted. A new window's empty
    // set refuses every message from a peer.
    return it != table().local.end() && it->second->fromPeers.count(message) != 0;
}

HWND localHandle(std::uint64_t windowId) {
    return handleOf(windowId);
}

}  // namespace platform::win

using namespace platform::win;

// No resources exist here, so icons, cursors and stock objects are all null.
HICON LoadIconA(HINSTANCE, LPCSTR) {
    return nullptr;
}
HCURSOR LoadCursorA(HINSTANCE, LPCSTR) {
    return nullptr;
}
void* GetStockObject(int) {
    return nullptr;
}

ATOM RegisterClassA(const WNDCLASSA* windowClass) {
    // A class must have a procedure and a real, non-empty name pointer. An atom value below
    // 0x10000 is refused as a name.
    if (!windowClass || !windowClass->lpfnWndProc || !windowClass->lpszClassName ||
        reinterpret_cast<std::uintptr_t>(windowClass->lpszClassName) < 0x10000 ||
        !*windowClass->lpszClassName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (findClass(windowClass->lpszClassName)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    std::lock_guard lock(table().mu);
    // Atoms are handed out in order from 0xC000: 0xC000, 0xC001 and so on.
    auto entry = std::make_shared<WindowClass>(
        WindowClass{windowClass->lpszClassName, windowClass->lpfnWndProc, table().nextAtom++});
    table().classes.push_back(entry);
    return entry->atom;
}

// Position, size and menu only reach the window procedure through WM_CREATE. Nothing else keeps
// them.
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param) {
    auto windowClass = className ? findClass(className) : nullptr;
    if (!windowClass) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return nullptr;
    }
    // The parent may be a local window or a proxy; a proxy is checked with its own process.
    if (parent && !IsWindow(parent)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    auto window = std::make_shared<Window>();
    window->windowClass = windowClass;
    window->title = windowName ? windowName : "";
    window->parent = parent;
    window->ownerThread = GetCurrentThreadId();
    window->owner = currentQueue();
    {
        std::lock_guard lock(table().mu);
        // The id is in the table before WM_CREATE, so the procedure can already send to its window
        // or destroy it.
        window->id = table().nextId;
        table().nextId += 2;
        table().local[window->id] = window;
    }
    const HWND hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window->id));
    CREATESTRUCTA create{param,
                         instance,
                         menu,
                         parent,
                         height,
                         width,
                         y,
                         x,
                         static_cast<LONG>(style),
                         window->title.c_str(),
                         windowClass->name.c_str(),
                         exStyle};
    // A WM_CREATE result of -1 aborts creation. DestroyWindow sends WM_DESTROY and removes the
    // entry.
    if (windowClass->proc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        DestroyWindow(hwnd);
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // Published only once WM_CREATE has run, so no other process reaches a half-made window.
    if (!parent && !window->title.empty() && !window->destroying.load()) {
        window->published = publishWindow(window->id, windowClass->name, window->title);
    }
    // Showing goes through ShowWindow, so the procedure receives WM_SHOWWINDOW.
    if ((style & WS_VISIBLE) && !window->destroying.load()) ShowWindow(hwnd, SW_SHOW);
    return hwnd;
}

BOOL ChangeWindowMessageFilterEx(HWND hwnd, UINT message, DWORD action, void* changeInfo) {
    // Actions above MSGFLT_DISALLOW are refused. The remaining values reset, allow or disallow.
    if (changeInfo || action > MSGFLT_DISALLOW) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(table().mu);
    auto it = table().local.find(idOf(hwnd));
    if (it == table().local.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::set<UINT>& allowed = it->second->fromPeers;
    if (action == MSGFLT_RESET)
        allowed.clear();
    else if (action == MSGFLT_ALLOW)
        allowed.insert(message);
    else
        allowed.erase(message);
    return TRUE;
}

BOOL DestroyWindow(HWND hwnd) {
    auto window = findLocal(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (window->ownerThread != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The exchange makes a nested call from the WM_DESTROY handler return at once.
    if (window->destroying.exchange(true)) return TRUE;  // called again from WM_DESTROY
    // Unpublished before WM_DESTROY runs, so no other process finds a window being torn down.
    if (window->published) unpublishWindow(window->id);
    window->windowClass->proc(hwnd, WM_DESTROY, 0, 0);
    {
        std::lock_guard lock(table().mu);
        // The entry is erased only after WM_DESTROY, so the procedure can still send to its own
        // window during it.
        table().local.erase(window->id);
    }
    // Posted messages, timers and pending sends for the dead handle are dropped. Senders waiting
    // on it get failure.
    if (auto queue = window->owner.lock()) purgeWindow(*queue, hwnd);
    return TRUE;
}

BOOL UpdateWindow(HWND hwnd) {
    return IsWindow(hwnd);
}
BOOL ShowWindow(HWND hwnd, int showCommand) {
    auto window = findLocal(hwnd);
    if (!window) return FALSE;
    // Every command other than SW_HIDE counts as showing. WM_SHOWWINDOW is sent only when
    // visibility changes, and the previous state is returned.
    const bool show = showCommand != SW_HIDE;
    const bool was = window->visible.exchange(show);
    if (was != show) SendMessageA(hwnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    return was ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hwnd) {
    auto window = findLocal(hwnd);
    return window && window->visible.load() ? TRUE : FALSE;
}

BOOL IsWindow(HWND hwnd) {
    if (!hwnd) return FALSE;
    if (findLocal(hwnd)) return TRUE;
    // A proxy counts as a window only while its process still reports the window.
    if (auto remote = findRemote(hwnd)) return remoteIsWindow(*remote) ? TRUE : FALSE;
    return FALSE;
}

HWND FindWindowA(LPCSTR className, LPCSTR windowName) {
    {
        std::lock_guard lock(table().mu);
        for (const auto& [id, window] : table().local) {
            // Only top-level windows not being destroyed are found. A null class or name matches
            // any.
            if (window->parent || window->destroying.load()) continue;
            if (className && !sameName(window->windowClass->name, className)) continue;
            if (windowName && !sameName(window->title, windowName)) continue;
            return handleOf(id);
        }
    }
    auto remote = findRemoteWindow(className, windowName);
    if (!remote) return nullptr;
    std::lock_guard lock(table().mu);
    // A remote window already found reuses its proxy, so repeated finds return the same HWND.
    for (const auto& [id, known] : table().remote) {
        if (known.path == remote->path && known.windowId == remote->windowId) return handleOf(id);
    }
    const std::uint64_t id = table().nextId;
    table().nextId += 2;
    table().remote[id] = *remote;
    return handleOf(id);
}

LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM, LPARAM) {
    // WM_CLOSE is the only message given default handling; every message returns 0.
    if (message == WM_CLOSE) DestroyWindow(hwnd);
    return 0;
}

BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    // A window filter must name a local window; the special (HWND)-1 and null are let through.
    // Failure returns -1, which callers tell apart from FALSE.
    if (!msg || (hwnd && hwnd != reinterpret_cast<HWND>(-1) && !findLocal(hwnd))) {
        SetLastError(msg ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return -1;
    }
    auto queue = currentQueue();
    return fetch(*queue, msg, Filter{hwnd, filterMin, filterMax}, true, true) == Fetched::Quit
               ? FALSE
               : TRUE;
}

BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto queue = currentQueue();
    // Unlike GetMessageA, a peek does not check the window filter. A WM_QUIT it finds also returns
    // TRUE.
    return fetch(*queue, msg, Filter{hwnd, filterMin, filterMax}, false,
                 (removeFlags & PM_REMOVE) != 0) == Fetched::Nothing
               ? FALSE
               : TRUE;
}

BOOL TranslateMessage(const MSG*) {
    return FALSE;
}  // no keyboard here

LRESULT DispatchMessageA(const MSG* msg) {
    if (!msg) return 0;
    // A timer message carrying a procedure goes to that procedure, with the current tick in place
    // of the timer's lParam. The window procedure is not called.
    if (msg->message == WM_TIMER && msg->lParam != 0) {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
        return 0;
    }
    // Thread messages have no window to go to and are dropped.
    if (!msg->hwnd) return 0;
    auto window = findLocal(msg->hwnd);
    if (!window || window->ownerThread != GetCurrentThreadId()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return window->windowClass->proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    // A failed send returns 0, the same value a procedure may return; the last error tells the two
    // apart.
    return sendMessage(hwnd, message, wParam, lParam, std::nullopt, &result) ? result : 0;
}

LRESULT SendMessageTimeoutA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT,
                            UINT timeoutMs, DWORD_PTR* result) {
    LRESULT value = 0;
    // The flags are ignored. The deadline applies only to a send to another thread or process.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!sendMessage(hwnd, message, wParam, lParam, deadline, &value)) return 0;
    if (result) *result = static_cast<DWORD_PTR>(value);
    return 1;
}

BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // A null window posts a thread message to the calling thread.
    if (!hwnd) return PostThreadMessageA(GetCurrentThreadId(), message, wParam, lParam);
    if (auto window = findLocal(hwnd)) {
        auto owner = window->owner.lock();
        const DWORD error =
            owner ? queuePosted(*owner, MSG{hwnd, message, wParam, lParam, GetTickCount(), {}})
                  : ERROR_INVALID_WINDOW_HANDLE;
        if (error != ERROR_SUCCESS) {
            // An error meaning the owner thread is gone is reported as an invalid window.
            SetLastError(error == ERROR_INVALID_THREAD_ID ? ERROR_INVALID_WINDOW_HANDLE : error);
            return FALSE;
        }
        return TRUE;
    }
    if (auto remote = findRemote(hwnd)) return remotePost(*remote, message, wParam, lParam);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
}

BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    auto queue = threadId == GetCurrentThreadId() ? currentQueue() : queueOfThread(threadId);
    if (!queue) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    const DWORD error =
        queuePosted(*queue, MSG{nullptr, message, wParam, lParam, GetTickCount(), {}});
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL ReplyMessage(LRESULT result) {
    if (receiving.empty()) return FALSE;
    receiving.back()->complete(true, result);
    return TRUE;
}

BOOL InSendMessage() {
    return receiving.empty() ? FALSE : TRUE;
}

void PostQuitMessage(int exitCode) {
    auto queue = currentQueue();
    std::lock_guard lock(queue->mu);
    // WM_QUIT is a flag, not a queued message: a second call before it is fetched only replaces
    // the exit code.
    queue->quitPosted = true;
    queue->quitCode = exitCode;
    queue->notifyLocked();
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC timerProc) {
    std::shared_ptr<ThreadQueue> queue;
    if (hwnd) {
        auto window = findLocal(hwnd);
        queue = window ? window->owner.lock() : nullptr;
        if (!queue) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
    } else {
        queue = currentQueue();
    }
    // The period is at least 10 ms. Example: an elapse of 0 fires every 10 ms.
    const auto period = std::chrono::milliseconds(std::max<UINT>(elapseMs, 10));
    std::lock_guard lock(queue->mu);
    auto same = [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; };
    // For thread timers the caller's id picks an existing timer to reset. When it names none, a
    // fresh process-wide id is used instead.
    if (!hwnd && std::none_of(queue->timers.begin(), queue->timers.end(), same)) {
        // A new thread timer gets an id of its own; an existing one is reset.
        id = nextThreadTimer++;
    }
    // Setting a timer again replaces it and restarts its period from now.
    std::erase_if(queue->timers, same);
    queue->timers.push_back(Timer{hwnd, id, period, Clock::now() + period, timerProc});
    queue->notifyLocked();
    return id == 0 ? 1 : id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
    std::shared_ptr<ThreadQueue> queue;
    if (hwnd) {
        auto window = findLocal(hwnd);
        queue = window ? window->owner.lock() : nullptr;
    } else {
        queue = currentQueue();
    }
    if (queue) {
        std::lock_guard lock(queue->mu);
        if (std::erase_if(queue->timers,
                          [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; }))
            return TRUE;
    }
    // The error names the window only when the window was missing or its thread had ended; an
    // unknown timer is a parameter error.
    SetLastError(hwnd && !queue ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
}
