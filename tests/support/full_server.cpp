/*
 * Makes a loopback listener whose backlog of 0 is filled at once by its own client, which is never
 * accepted. Later connection attempts then get no answer. ok() is true only when bind, listen and
 * that filling connect all succeeded.
 */
#include "support/full_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vsptest {

FullServer::FullServer(const std::string& ip, unsigned short port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(listener_, 0) == 0;
    // One connection fills a backlog of 0; later handshakes are dropped, not refused.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The connect completes without any accept, because the kernel finishes the handshake into the
    // backlog.
    ok_ = ok_ && ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

FullServer::~FullServer() {
    ::close(filler_);
    ::close(listener_);
}

}  // namespace vsptest
