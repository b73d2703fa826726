// A Windows Sockets socket with one owner: closed when the handle goes.
#pragma once

#include <utility>

#include "platform/winsock.h"

namespace discovery {

class SocketHandle {
  public:
    SocketHandle() = default;
    explicit SocketHandle(SOCKET s) : s_(s) {}
    ~SocketHandle() {
        if (s_ != INVALID_SOCKET) closesocket(s_);
    }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    SocketHandle(SocketHandle&& other) noexcept : s_(std::exchange(other.s_, INVALID_SOCKET)) {}

    SOCKET get() const { return s_; }
    explicit operator bool() const { return s_ != INVALID_SOCKET; }

  private:
    SOCKET s_ = INVALID_SOCKET;
};

}  // namespace discovery
