// The virtual serial driver's control device: CreateFileA, DeviceIoControl, GetOverlappedResult
// and CancelIo for "\\.\HVXREDSC" (request layouts in platform/driver.h).
//
// Threads and locks: requests come from any thread of the process (per port a reader, a writer
// and a command waiter, sub-functions from anywhere); the backend reports applications' data and
// commands from its own threads through the DriverSink methods. One lock per device, lock_,
// guards the per-port queues and every write into a caller's OVERLAPPED and output buffer of a
// pending request. Lock order: lock_, then the kernel's locks (SetEvent). The backend is called
// without lock_ held, so a write that blocks on a slow application stalls only its caller.
//
// Writes and sub-functions complete on the caller's thread before DeviceIoControl returns, and
// the engine writes at most a few bytes per request, so that path takes no lock: closed_ is read
// atomically, and a block that never pended is completed with atomic stores.
//
// When the backend loses its applications (the harness went away), the device goes deaf instead
// of failing: pending reads and waits stay pending, new ones pend, writes and sub-functions
// complete as if handed over. The engine then idles without spinning and still shuts down
// normally: sub-function 4 ends the command waits, closing the device aborts the rest.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "driver_backend.h"
#include "driver_trace.h"
#include "kernel_object.h"
#include "platform/driver.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "registry_key.h"

namespace platform {
namespace {

DWORD le32(const BYTE* p) {
    return DWORD{p[0]} | DWORD{p[1]} << 8 | DWORD{p[2]} << 16 | DWORD{p[3]} << 24;
}

// A request waiting in a port's queue.
struct Pending {
    OVERLAPPED* ovl;
    HANDLE event;  // ovl->hEvent when issued
    BYTE* out;
    DWORD outSize;
};

struct PortState {
    std::deque<Pending> reads;
    std::deque<Pending> waits;
    std::string data;  // bytes the application wrote, not yet read, from dataStart
    std::size_t dataStart = 0;
    std::deque<DrvCommandOutput> commands;  // commands that came while no wait was pending
    DrvCommandOutput settings{};  // baud, flow and line last reported, for an exit completion
    bool exitLatched = false;     // sub-function 4 came while no wait was pending
};

class DriverDevice final : public KernelObject, public DriverSink {
  public:
    ~DriverDevice() override { stopBackend(); }

    void setBackend(std::unique_ptr<DriverBackend> backend) { backend_ = std::move(backend); }

    BOOL ioControl(DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                   LPDWORD bytesReturned, LPOVERLAPPED ovl);
    BOOL overlappedResult(LPOVERLAPPED ovl, LPDWORD bytes, BOOL wait);
    void cancelAll();

    void onHandleClosed() override {
        {
            std::lock_guard guard(lock_);
            closed_ = true;
            abortAllLocked();
        }
        stopBackend();
    }

    // DriverSink
    void portData(BYTE port, const BYTE* data, std::size_t size) override;
    void portCommand(BYTE port, const DrvCommandOutput& command) override;
    void backendLost() override {
        std::lock_guard guard(lock_);
        if (!lost_ && !closed_) driverTrace("driver: the applications' side went away");
        lost_ = true;
    }

  private:
    // Kinds of request that can pend.
    enum class Queue { Read, Wait };

    BOOL issue(Queue queue, BYTE port, BYTE* out, DWORD outSize, LPDWORD bytesReturned,
               LPOVERLAPPED ovl);
    BOOL completeAtOnce(DWORD status, DWORD count, LPDWORD bytesReturned, LPOVERLAPPED ovl);
    BOOL write(BYTE port, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
               LPDWORD bytesReturned, LPOVERLAPPED ovl);
    BOOL subfunction(BYTE port, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                     LPDWORD bytesReturned, LPOVERLAPPED ovl);

    // With lock_ held.
    void completeLocked(const Pending& request, DWORD status, DWORD count);
    void serveReadsLocked(PortState& port);
    static DWORD fillCommand(const Pending& request, const DrvCommandOutput& command);
    void abortAllLocked();
    void waitPulling(std::unique_lock<std::mutex>& guard, BYTE port, OVERLAPPED* block);
    bool pendingReadPort(const OVERLAPPED* block, BYTE* port) const;

    bool isClosed() const { return closed_.load(std::memory_order_acquire); }

    void stopBackend() {
        if (!backendStopped_.exchange(true) && backend_) backend_->shutdown();
    }

    std::mutex lock_;
    std::condition_variable completed_;  // a request completed (for callers without an event)
    std::array<PortState, DRV_MAX_PORTS> ports_;
    std::atomic<bool> closed_{false};  // written under lock_, so queued work sees it in order
    bool lost_ = false;
    std::unique_ptr<DriverBackend> backend_;  // set before the handle exists, then constant
    std::atomic<bool> backendStopped_{false};
};

void DriverDevice::completeLocked(const Pending& request, DWORD status, DWORD count) {
    request.ovl->Internal = status;
    request.ovl->InternalHigh = count;
    if (request.event) SetEvent(request.event);
    completed_.notify_all();
}

DWORD DriverDevice::fillCommand(const Pending& request, const DrvCommandOutput& command) {
    std::memcpy(request.out, &command, sizeof command);
    return sizeof command;
}

void DriverDevice::serveReadsLocked(PortState& port) {
    while (!port.reads.empty() && port.dataStart < port.data.size()) {
        const Pending request = port.reads.front();
        port.reads.pop_front();
        std::size_t n = port.data.size() - port.dataStart;
        if (n > DRV_READ_MAX) n = DRV_READ_MAX;
        if (n > request.outSize) n = request.outSize;
        std::memcpy(request.out, port.data.data() + port.dataStart, n);
        port.dataStart += n;
        if (port.dataStart == port.data.size()) {
            port.data.clear();
            port.dataStart = 0;
        }
        completeLocked(request, ERROR_SUCCESS, static_cast<DWORD>(n));
    }
}

void DriverDevice::abortAllLocked() {
    for (PortState& port : ports_) {
        for (auto* queue : {&port.reads, &port.waits}) {
            while (!queue->empty()) {
                const Pending request = queue->front();
                queue->pop_front();
                completeLocked(request, ERROR_OPERATION_ABORTED, 0);
            }
        }
    }
}

bool DriverDevice::pendingReadPort(const OVERLAPPED* block, BYTE* port) const {
    // O(ports x pending reads): one read pends per port at most in the engine.
    for (std::size_t i = 0; i < ports_.size(); ++i)
        for (const Pending& request : ports_[i].reads)
            if (request.ovl == block) {
                *port = static_cast<BYTE>(i);
                return true;
            }
    return false;
}

void DriverDevice::waitPulling(std::unique_lock<std::mutex>& guard, BYTE port, OVERLAPPED* block) {
    const HANDLE event = block->hEvent;
    // Without an event there is nothing to be woken by but the data: look again now and then.
    const int slice = event ? -1 : 50;
    // The read was pulled for when it was issued and found nothing: the wait comes first. It
    // ends at once for whatever came since, and a pull now would only find nothing again.
    for (;;) {
        guard.unlock();
        const auto woken = backend_->waitForData(port, event, slice);
        guard.lock();
        // The event was set: by a completion, or by a thread that wants the waiter back.
        if (woken == DriverBackend::DataWait::Event) return;
        guard.unlock();
        backend_->pullData(port);
        guard.lock();
        if (block->Internal != ERROR_IO_PENDING) {
            // Completed while this thread waited for it: take the event's signal, as the wait
            // on the event would have.
            if (event) {
                guard.unlock();
                WaitForSingleObject(event, 0);
                guard.lock();
            }
            return;
        }
    }
}

void DriverDevice::cancelAll() {
    std::lock_guard guard(lock_);
    abortAllLocked();
}

void DriverDevice::portData(BYTE port, const BYTE* data, std::size_t size) {
    std::lock_guard guard(lock_);
    if (closed_ || port >= DRV_MAX_PORTS) return;
    PortState& state = ports_[port];
    state.data.append(reinterpret_cast<const char*>(data), size);
    serveReadsLocked(state);
}

void DriverDevice::portCommand(BYTE port, const DrvCommandOutput& command) {
    std::lock_guard guard(lock_);
    if (closed_ || port >= DRV_MAX_PORTS) return;
    PortState& state = ports_[port];
    state.settings = command;
    if (state.waits.empty()) {
        state.commands.push_back(command);
        return;
    }
    const Pending request = state.waits.front();
    state.waits.pop_front();
    completeLocked(request, ERROR_SUCCESS, fillCommand(request, command));
}

BOOL DriverDevice::completeAtOnce(DWORD status, DWORD count, LPDWORD bytesReturned,
                                  LPOVERLAPPED ovl) {
    if (status != ERROR_SUCCESS) {
        SetLastError(status);
        return FALSE;
    }
    if (bytesReturned) *bytesReturned = count;
    if (ovl) {
        // Without the lock: the request never pended, so no waiter watches this block for it and
        // there is no queue to keep in order. Callers may share one block between threads (the
        // engine's sub-functions do): the two words are stored atomically, so such completions
        // do not race. The driver writes of the data path come here for every few bytes.
        std::atomic_ref(ovl->Internal).store(ERROR_SUCCESS, std::memory_order_relaxed);
        std::atomic_ref(ovl->InternalHigh).store(count, std::memory_order_relaxed);
        if (ovl->hEvent) SetEvent(ovl->hEvent);
    }
    return TRUE;
}

BOOL DriverDevice::issue(Queue queue, BYTE port, BYTE* out, DWORD outSize, LPDWORD bytesReturned,
                         LPOVERLAPPED ovl) {
    // A caller without an OVERLAPPED block waits here, on a block of our own.
    OVERLAPPED own{};
    OVERLAPPED* block = ovl ? ovl : &own;
    // As on Windows, issuing a request resets its event, so a stale signal cannot pass for
    // this request's completion.
    if (block->hEvent) ResetEvent(block->hEvent);

    std::unique_lock guard(lock_);
    if (closed_) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    PortState& state = ports_[port];
    const Pending request{block, block->hEvent, out, outSize};
    block->Internal = ERROR_IO_PENDING;
    block->InternalHigh = 0;
    if (queue == Queue::Read) {
        state.reads.push_back(request);
        serveReadsLocked(state);
        if (block->Internal == ERROR_IO_PENDING && backend_->pullsData()) {
            // What the application wrote waits in the backend: the issuing thread fetches it.
            guard.unlock();
            backend_->pullData(port);
            guard.lock();
            if (block->Internal == ERROR_IO_PENDING && !ovl) waitPulling(guard, port, block);
        }
    } else if (!state.commands.empty()) {
        const DrvCommandOutput command = state.commands.front();
        state.commands.pop_front();
        completeLocked(request, ERROR_SUCCESS, fillCommand(request, command));
    } else if (state.exitLatched) {
        state.exitLatched = false;
        DrvCommandOutput exit = state.settings;
        exit.bits = 0;
        completeLocked(request, ERROR_SUCCESS, fillCommand(request, exit));
    } else {
        state.waits.push_back(request);
    }

    if (block->Internal == ERROR_IO_PENDING) {
        if (ovl) {
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        completed_.wait(guard, [&] { return own.Internal != ERROR_IO_PENDING; });
    }
    const DWORD status = static_cast<DWORD>(block->Internal);
    if (status != ERROR_SUCCESS) {
        SetLastError(status);
        return FALSE;
    }
    if (bytesReturned) *bytesReturned = static_cast<DWORD>(block->InternalHigh);
    return TRUE;
}

BOOL DriverDevice::write(BYTE port, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                         LPDWORD bytesReturned, LPOVERLAPPED ovl) {
    if (isClosed()) return completeAtOnce(ERROR_INVALID_HANDLE, 0, bytesReturned, ovl);
    const DWORD n = inSize - 1;
    const DWORD status = n ? backend_->writeData(port, in + 1, n) : ERROR_SUCCESS;
    DWORD count = 0;
    if (status == ERROR_SUCCESS && out && outSize >= 4) {
        std::memcpy(out, &n, 4);
        count = 4;
    }
    return completeAtOnce(status, count, bytesReturned, ovl);
}

BOOL DriverDevice::subfunction(BYTE port, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                               LPDWORD bytesReturned, LPOVERLAPPED ovl) {
    if (inSize < 2) return completeAtOnce(ERROR_INVALID_PARAMETER, 0, bytesReturned, ovl);
    DrvSubfunction request{port, in[1], 0};
    switch (request.subf) {
        case DRV_SUBF_STATUS_REPORT:
        case DRV_SUBF_CAPS_REPORT: {
            // port, sub-function, n, then the n report bytes.
            if (inSize < 3 || inSize < 3u + in[2])
                return completeAtOnce(ERROR_INVALID_PARAMETER, 0, bytesReturned, ovl);
            request.argument = in[2];
            request.extra = in + 3;
            request.extraSize = in[2];
            break;
        }
        case DRV_SUBF_CONNECTED_INBAND:
        case DRV_SUBF_CONNECTED_TRANSPARENT:
        case DRV_SUBF_CLOSED:
        case DRV_SUBF_ENGINE_EXIT:
        case DRV_SUBF_CONNECT_FAILED:
        case DRV_SUBF_STATUS_TIMEOUT:
        case DRV_SUBF_INCOMING_ACCEPTED:
        case DRV_SUBF_SET_KEY: {
            if (inSize < 8) return completeAtOnce(ERROR_INVALID_PARAMETER, 0, bytesReturned, ovl);
            std::uint64_t argument = le32(in + 4);
            if (inSize >= DRV_SUBF_REQUEST_SIZE) argument |= std::uint64_t{le32(in + 8)} << 32;
            request.argument = static_cast<DWORD>(argument);
            if (request.subf == DRV_SUBF_CONNECTED_INBAND ||
                request.subf == DRV_SUBF_CONNECTED_TRANSPARENT) {
                // The channel pointer means nothing outside the engine: only whether there is one.
                request.argument = argument != 0;
            } else if (request.subf == DRV_SUBF_SET_KEY) {
                if (argument == 0)
                    return completeAtOnce(ERROR_INVALID_PARAMETER, 0, bytesReturned, ovl);
                request.argument = 1;
                request.extra =
                    reinterpret_cast<const BYTE*>(static_cast<std::uintptr_t>(argument));
                request.extraSize = sizeof(DrvKeyBlock);
            }
            break;
        }
        default:
            return completeAtOnce(ERROR_INVALID_PARAMETER, 0, bytesReturned, ovl);
    }

    if (isClosed()) return completeAtOnce(ERROR_INVALID_HANDLE, 0, bytesReturned, ovl);
    const DWORD status = backend_->subfunction(request);
    if (status != ERROR_SUCCESS) return completeAtOnce(status, 0, bytesReturned, ovl);

    if (request.subf == DRV_SUBF_ENGINE_EXIT) {
        std::lock_guard guard(lock_);
        PortState& state = ports_[port];
        DrvCommandOutput exit = state.settings;
        exit.bits = 0;
        if (state.waits.empty()) {
            // The command thread is between two waits: its next wait ends at once, so it sees
            // the engine's exit flag instead of waiting for commands that will not come.
            state.exitLatched = true;
        }
        while (!state.waits.empty()) {
            const Pending waiting = state.waits.front();
            state.waits.pop_front();
            completeLocked(waiting, ERROR_SUCCESS, fillCommand(waiting, exit));
        }
    }

    DWORD count = 0;
    if (out && outSize >= 4) {
        const DWORD result = 0;
        std::memcpy(out, &result, 4);
        count = 4;
    }
    return completeAtOnce(ERROR_SUCCESS, count, bytesReturned, ovl);
}

BOOL DriverDevice::ioControl(DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                             LPDWORD bytesReturned, LPOVERLAPPED ovl) {
    if (!in || inSize < 1 || in[0] >= DRV_MAX_PORTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const BYTE port = in[0];
    switch (code) {
        case IOCTL_DRV_READ:
            if (!out || outSize == 0) break;
            return issue(Queue::Read, port, out, outSize, bytesReturned, ovl);
        case IOCTL_DRV_WAIT_CMDS:
            if (!out || outSize < DRV_COMMAND_OUTPUT_SIZE) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return FALSE;
            }
            return issue(Queue::Wait, port, out, outSize, bytesReturned, ovl);
        case IOCTL_DRV_WRITE:
            return write(port, in, inSize, out, outSize, bytesReturned, ovl);
        case IOCTL_DRV_SUBF:
            return subfunction(port, in, inSize, out, outSize, bytesReturned, ovl);
        default:
            SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL DriverDevice::overlappedResult(LPOVERLAPPED ovl, LPDWORD bytes, BOOL wait) {
    std::unique_lock guard(lock_);
    BYTE port = 0;
    if (ovl->Internal == ERROR_IO_PENDING && backend_->pullsData() && pendingReadPort(ovl, &port)) {
        // A read whose data the backend keeps: the waiting thread fetches it itself.
        if (wait) {
            waitPulling(guard, port, ovl);
        } else {
            guard.unlock();
            backend_->pullData(port);
            guard.lock();
        }
    } else if (ovl->Internal == ERROR_IO_PENDING && wait) {
        if (ovl->hEvent) {
            // Wait on the event, as Windows does: whoever sets it (the completion, or a thread
            // that wants the waiter back) releases the wait.
            const HANDLE event = ovl->hEvent;
            guard.unlock();
            WaitForSingleObject(event, INFINITE);
            guard.lock();
        } else {
            completed_.wait(guard, [&] { return ovl->Internal != ERROR_IO_PENDING; });
        }
    }
    if (ovl->Internal == ERROR_IO_PENDING) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    if (bytes) *bytes = static_cast<DWORD>(ovl->InternalHigh);
    const DWORD status = static_cast<DWORD>(ovl->Internal);
    if (status != ERROR_SUCCESS) {
        SetLastError(status);
        return FALSE;
    }
    return TRUE;
}

bool equalsIgnoringCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(*a) != lower(*b)) return false;
    }
    return *a == *b;
}

bool driverInstalled() {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExA(&info) || info.dwPlatformId != VER_PLATFORM_WIN32_WINDOWS)
        return static_cast<bool>(RegKey(DRV_SERVICE_KEY));
    const RegKey ports(DRV_PORTS_CLASS_KEY);
    if (!ports) return false;
    char name[64];
    for (DWORD index = 0; RegEnumKeyA(ports.get(), index, name, sizeof name) == ERROR_SUCCESS;
         ++index) {
        const RegKey driver((std::string(DRV_PORTS_CLASS_KEY) + "\\" + name).c_str());
        std::string portDriver;
        if (driver.text("PortDriver", 64, &portDriver) &&
            equalsIgnoringCase(portDriver.c_str(), DRV_VXD_NAME))
            return true;
    }
    return false;
}

}  // namespace

std::unique_ptr<DriverBackend> openDriverBackend(DriverSink& sink, DWORD* error) {
    const char* choice = std::getenv("VSP_DRIVER");
    if (choice && std::strncmp(choice, "socket:", 7) == 0)
        return openSocketBackend(choice + 7, sink, error);
    if (!choice || !*choice || std::strcmp(choice, "pty") == 0) return openPtyBackend(sink, error);
    // A mistake in the environment, not a missing driver: said whether or not anyone traces.
    std::fprintf(stderr, "driver: VSP_DRIVER=\"%s\" names no driver (pty, or socket:PATH)\n",
                 choice);
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
}

}  // namespace platform

using namespace platform;

HANDLE CreateFileA(LPCSTR fileName, DWORD /*desiredAccess*/, DWORD /*shareMode*/,
                   LPSECURITY_ATTRIBUTES /*attributes*/, DWORD /*creationDisposition*/,
                   DWORD /*flagsAndAttributes*/, HANDLE /*templateFile*/) {
    // Only the driver's control device exists here; it is opened whatever the access, sharing
    // and disposition asked for, and serves overlapped and blocking callers alike.
    if (!fileName || !equalsIgnoringCase(fileName, DRV_DEVICE_NAME) || !driverInstalled()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    ObjectRef<DriverDevice> device(new DriverDevice);
    DWORD error = ERROR_FILE_NOT_FOUND;
    std::unique_ptr<DriverBackend> backend = openDriverBackend(*device.get(), &error);
    if (!backend) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    device->setBackend(std::move(backend));
    return registerHandle(device.get());
}

BOOL DeviceIoControl(HANDLE handle, DWORD ioControlCode, LPVOID inBuffer, DWORD inSize,
                     LPVOID outBuffer, DWORD outSize, LPDWORD bytesReturned,
                     LPOVERLAPPED overlapped) {
    HandleCall<DriverDevice> device(handle);
    if (!device) return FALSE;
    return device->ioControl(ioControlCode, static_cast<const BYTE*>(inBuffer), inSize,
                             static_cast<BYTE*>(outBuffer), outSize, bytesReturned, overlapped);
}

BOOL GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD bytesTransferred,
                         BOOL wait) {
    HandleCall<DriverDevice> device(handle);
    if (!device) return FALSE;
    if (!overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return device->overlappedResult(overlapped, bytesTransferred, wait);
}

BOOL CancelIo(HANDLE handle) {
    HandleCall<DriverDevice> device(handle);
    if (!device) return FALSE;
    device->cancelAll();
    return TRUE;
}
