// A Windows Sockets socket with one owner, closed when the owner goes.
#pragma once

#include "platform/winsock.h"

class OwnedSocket {
  public:
    explicit OwnedSocket(SOCKET s = INVALID_SOCKET) : s_(s) {}
    ~OwnedSocket() { reset(); }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    OwnedSocket(OwnedSocket&& other) noexcept : s_(other.release()) {}
    OwnedSocket& operator=(OwnedSocket&& other) noexcept {
        // Closes the socket this object holds, if any, then takes over the other's socket and
        // leaves the other empty.
        if (this != &other) reset(other.release());
        return *this;
    }
    SOCKET get() const { return s_; }
    explicit operator bool() const { return s_ != INVALID_SOCKET; }
    // Closes the held socket only when there is one, so resetting an empty owner just stores `s`.
    void reset(SOCKET s = INVALID_SOCKET) {
        if (s_ != INVALID_SOCKET) closesocket(s_);
        s_ = s;
    }
    // Gives up ownership without closing, so the caller must close the returned socket.
    SOCKET release() {
        const SOCKET s = s_;
        s_ = INVALID_SOCKET;
        return s;
    }

  private:
    SOCKET s_;
};
