// Console control handlers over POSIX signals.
//
// A signal handler may do almost nothing safely, and the handlers of the program post messages,
// take locks and allocate. So the signal handler only writes the signal's number into a pipe (the
// self-pipe), which is async-signal-safe whichever thread the signal interrupts; the control
// thread, started with the first handler, reads the pipe and runs the handlers. When none takes
// the event, the control thread restores the signal's default action and raises it again, so the
// program ends with the signal's own status.
//
// Locks: handlersLock guards the handler list; it is not held while a handler runs.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/system.h"

namespace {

constexpr int kSignals[] = {SIGINT, SIGHUP, SIGTERM};

std::mutex handlersLock;
std::vector<PHANDLER_ROUTINE> handlers;  // guarded by handlersLock; the last added runs first
int pipeWrite = -1;                      // set once, before the signals are caught

DWORD eventOf(int signal) {
    switch (signal) {
        case SIGINT:
            return CTRL_C_EVENT;
        case SIGHUP:
            return CTRL_CLOSE_EVENT;
        default:
            return CTRL_SHUTDOWN_EVENT;
    }
}

extern "C" void onSignal(int signal) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(pipeWrite, &byte, 1);
    errno = saved;
}

void runHandlers(int signal) {
    std::vector<PHANDLER_ROUTINE> current;
    {
        std::lock_guard guard(handlersLock);
        current.assign(handlers.rbegin(), handlers.rend());
    }
    for (PHANDLER_ROUTINE handler : current)
        if (handler(eventOf(signal))) return;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

// Starts the control thread and catches the signals; false when that is not possible.
bool startControlThread() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    // A full pipe drops a signal instead of blocking the thread it interrupted.
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    pipeWrite = ends[1];
    std::thread([readEnd = ends[0]] {
        for (;;) {
            unsigned char signal = 0;
            const ssize_t n = ::read(readEnd, &signal, 1);
            if (n == 1) runHandlers(signal);
            if (n == 0 || (n < 0 && errno != EINTR)) return;
        }
    }).detach();  // lives as long as the process, as the signals it serves
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
    return true;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    if (!handler) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    static std::once_flag started;
    static bool running = false;
    std::call_once(started, [] { running = startControlThread(); });
    if (!running) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::lock_guard guard(handlersLock);
    if (add) {
        handlers.push_back(handler);
        return TRUE;
    }
    const auto it = std::find(handlers.rbegin(), handlers.rend(), handler);
    if (it == handlers.rend()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    handlers.erase(std::next(it).base());
    return TRUE;
}
