// The simulated device server: one thread, one poll loop over the listening sockets, the
// connections and a signal descriptor. No locks are needed because nothing else runs.
//
// Connections:
//  - control: an engine's control connection (TCP 11000). Frames are parsed with the engine's
//    own codec; CMD_VER and status requests are answered, everything is logged.
//  - data: a connection accepted on a data port (service port + 11000), or one we made by
//    calling in to an engine's listening port. Until it is bound to a channel it is read as an
//    in-band stream. It is bound by sending CMD_CAPS (its port pair and a new channel id) on
//    the newest control connection from the same peer address, once one exists and the caps
//    delay has passed; from then on its data is transparent.
//  - raw: a connection on a raw port; data only.
//  - spx: an SPX connection on the emulated IPX network (VSP_IPX_HUB), accepted on an
//    --ipx-service's socket + 0x1000; read as an in-band stream like an unbound data connection
//    (no control connection exists over IPX).
// With --ipx-service, devsim also answers SAP general service queries on IPX socket 0x0452.
// With --discovery (or --discovery-device), it answers the device search on UDP 30718
// (discovery.h).
// Data is echoed unless --no-echo. With --aes-key, data and raw connections carry sealed
// records (docs/encryption.md). Every event goes to the JSON log.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/protocol_frames.h"
#include "tools/devsim/discovery.h"
#include "tools/devsim/event_log.h"
#include "tools/devsim/options.h"

namespace devsim {

class Server {
  public:
    Server(const Options& options, EventLog& log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds every listening port. Returns false with a message when one cannot be bound.
    bool start(std::string* error);
    // "ready bind=... control=... data=... raw=..." with the ports actually bound.
    std::string readyLine() const;
    // Serves until `stopFd` (a signalfd) becomes readable; returns the exit status.
    int run(int stopFd);

  private:
    struct Listener;
    struct Conn;
    struct CallInState;
    using Clock = std::chrono::steady_clock;

    void acceptAll(Listener& listener);
    void onIpxReadable(Listener& listener);
    void answerSap(Listener& sap, std::span<const std::uint8_t> body);
    void acceptSpx(Listener& listener, std::span<const std::uint8_t> body);
    void openConn(Conn& conn);
    void startCallIn(std::size_t index);
    void finishCallInConnect(Conn& conn);
    void onReadable(Conn& conn);
    void onControlBytes(Conn& conn, std::span<const std::uint8_t> bytes);
    void onDataBytes(Conn& conn, std::span<const std::uint8_t> bytes);
    // --aes-key: opens the records (escapes and in-band commands taken out first), echoes the
    // data sealed again; a refused record is logged and closes the connection.
    void onSealedBytes(Conn& conn, std::span<const std::uint8_t> bytes);
    void sendSealed(Conn& conn, std::span<const std::uint8_t> data);
    void logInband(Conn& conn, std::uint8_t command);
    void onFrame(Conn& conn, const FrameView& frame);
    void sendFrame(Conn& conn, const OutFrame& frame);
    void queue(Conn& conn, std::span<const std::uint8_t> bytes);
    void flush(Conn& conn);
    bool bindChannel(Conn& data);
    void bindDueChannels();
    void beginClose(Conn& conn, const std::string& reason);
    // Ends a connection with RST (--control-reset-after-ms).
    void reset(Conn& conn);
    void finish(Conn& conn, const std::string& reason, int err = 0);
    int pollTimeoutMs() const;
    std::string portList(int kind) const;
    std::string ipxReady() const;

    const Options& opt_;
    EventLog& log_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::vector<CallInState> callIns_;
    std::unique_ptr<DiscoveryResponder> discovery_;
    int nextConnId_ = 1;
    std::uint8_t nextChannelId_;
};

}  // namespace devsim
