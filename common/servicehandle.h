// A service control manager or service handle that closes itself.
#pragma once

#include "platform/services.h"

// Owns one SC_HANDLE and closes it with CloseServiceHandle on destruction, on Close, or before a
// new handle is assigned. Copying is deleted, so one owner closes each handle; get and the bool
// test only read it.
class ServiceHandle {
  public:
    ServiceHandle() = default;
    explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
    ~ServiceHandle() { Close(); }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;

    ServiceHandle& operator=(SC_HANDLE handle) {
        Close();
        handle_ = handle;
        return *this;
    }
    void Close() {
        if (handle_) CloseServiceHandle(handle_);
        handle_ = nullptr;
    }
    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    SC_HANDLE handle_ = nullptr;
};
