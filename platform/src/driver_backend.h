// What the driver's control device (driver_device.cpp) needs of a backend, and what a backend
// reports back. A backend plays the applications of all ports: the pty backend with real
// pseudo-terminals, the socket backend with a test harness on a Unix socket.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/driver.h"

namespace platform {

// Implemented by the device. A backend calls it from any of its threads.
class DriverSink {
  public:
    virtual ~DriverSink() = default;
    // Bytes an application wrote to the port (queued for read requests).
    virtual void portData(BYTE port, const BYTE* data, std::size_t size) = 0;
    // The application acted on the port (queued for wait-for-commands requests).
    virtual void portCommand(BYTE port, const DrvCommandOutput& command) = 0;
    // The backend can no longer reach the applications; nothing more will be reported.
    virtual void backendLost() = 0;
};

// A sub-function request as the backend sees it.
struct DrvSubfunction {
    BYTE port;
    BYTE subf;
    DWORD argument;               // as the backend passes it on (pointers reduced to 1 or 0)
    const BYTE* extra = nullptr;  // report bytes (9, 10) or the key block (13)
    std::size_t extraSize = 0;
};

// Implemented by a backend. The device calls it on the requesting thread, never with its own
// lock held, from several threads at once.
class DriverBackend {
  public:
    virtual ~DriverBackend() = default;
    // Hands data the engine writes to the port's application; returns when it has been handed
    // over. 0 or a Windows error code.
    virtual DWORD writeData(BYTE port, const BYTE* data, std::size_t size) = 0;
    // Tells the backend about a sub-function. 0 or a Windows error code.
    virtual DWORD subfunction(const DrvSubfunction& request) = 0;
    // Stops the backend's threads; after it returns the sink is not called again. Called once,
    // when the device closes.
    virtual void shutdown() = 0;

    // A backend that keeps what an application writes until a read asks for it (the pty keeps
    // it in the pseudo-terminal, as a serial port's driver buffer would) returns true. The
    // device then lets the thread that issues a read, or waits for it in GetOverlappedResult,
    // fetch the data itself with the two calls below, so it reaches the reader without passing
    // through another thread.
    virtual bool pullsData() const { return false; }
    // Hands what the port's application has written so far, at most DRV_READ_MAX bytes, to the
    // sink's portData, without waiting.
    virtual void pullData(BYTE /*port*/) {}
    enum class DataWait { Data, Event, Timeout };
    // Waits until the port may have something to pull (Data), or `event` (may be null) is
    // signalled, and taken as a wait takes it (Event), or timeoutMs passes (-1: no end).
    virtual DataWait waitForData(BYTE /*port*/, HANDLE /*event*/, int /*timeoutMs*/) {
        return DataWait::Timeout;
    }
};

// The backend chosen by VSP_DRIVER, started and reporting to `sink`; null with *error set (a
// Windows error code) when it cannot start.
std::unique_ptr<DriverBackend> openDriverBackend(DriverSink& sink, DWORD* error);

// The pty backend: one pseudo-terminal per port of the port list, linked under VSP_DEVDIR.
std::unique_ptr<DriverBackend> openPtyBackend(DriverSink& sink, DWORD* error);

// The socket backend: connects to a harness listening on the Unix socket `path`.
std::unique_ptr<DriverBackend> openSocketBackend(const char* path, DriverSink& sink, DWORD* error);

}  // namespace platform
