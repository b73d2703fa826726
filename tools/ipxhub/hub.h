// The hub of the emulated IPX network: one thread, one poll loop over the listening socket and
// one TCP connection per attached IPX or SPX socket (protocol in platform/ipxwire.h).
//
// The hub gives each attached process (by the pid of its hello) a node address, hands out
// socket numbers, routes datagrams (directed and broadcast), matches SPX connects with
// listeners, and copies the bytes of established SPX connections between their two ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipxwire.h"

namespace ipxhub {

class Hub {
  public:
    Hub(std::array<std::uint8_t, 4> network, int listenFd);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Serves until stopFd becomes readable. Returns the exit status.
    int run(int stopFd);

  private:
    struct Client;
    struct Pending {
        int connector;  // client id of the SPX socket that connects
        int listener;   // client id of the listener it was announced to
    };

    void acceptAll();
    void onReadable(Client& c);
    void onRecord(Client& c, const ipxwire::RecordView& r);
    void onHello(Client& c, std::span<const std::uint8_t> body);
    void onBind(Client& c, std::span<const std::uint8_t> body);
    void onDatagram(Client& c, std::span<const std::uint8_t> body);
    void onListen(Client& c);
    void onConnect(Client& c, std::span<const std::uint8_t> body);
    void send(Client& c, ipxwire::Type type, std::span<const std::uint8_t> body);
    void queue(Client& c, std::span<const std::uint8_t> bytes);
    void flush(Client& c);
    void drop(Client& c);
    void connected(Client& c, std::uint8_t status, const ipxwire::IpxAddr& peer);
    bool socketFree(const std::array<std::uint8_t, 6>& node, std::uint16_t socket,
                    bool reuse) const;
    ipxwire::IpxAddr addressOf(const Client& c) const;
    Client* find(int id);

    std::array<std::uint8_t, 4> network_;
    int listenFd_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::map<std::uint32_t, std::array<std::uint8_t, 6>> nodes_;  // by pid
    std::map<std::uint32_t, Pending> pending_;                    // by connId
    std::uint32_t nextNode_ = 1;
    std::uint32_t nextConnId_ = 1;
    std::uint16_t nextDynamic_ = ipxwire::kDynamicFirst;
    int nextClientId_ = 1;
};

}  // namespace ipxhub
