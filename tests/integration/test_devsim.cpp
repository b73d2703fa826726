// devsim against a loopback client that speaks the engine's side of the protocol: the control
// connection, channel binding by CMD_CAPS, echo, in-band commands, and the fault options.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "engine/protocol_frames.h"
#include "support/devsim_support.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using vsptest::Devsim;
using vsptest::LogEvent;
using vsptest::matches;

// A blocking TCP client with receive deadlines.
class Client {
  public:
    // Connects at once in blocking mode and keeps the errno of a failed connect in error_; the
    // descriptor stays owned either way and is closed by the destructor.
    Client(const std::string& ip, std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) error_ = errno;
    }
    // Takes ownership of an already connected descriptor, such as one returned by accept, and
    // closes it on destruction.
    explicit Client(int fd) : fd_(fd) {}
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Copying is deleted because the destructor closes fd_, so a copy would close the same
    // descriptor twice.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Reflects only the connect made by the constructor; a later close by the peer shows up in
    // closed_, not here.
    bool connected() const { return error_ == 0; }
    int error() const { return error_; }
    // Both ports come from the shared port helper, one with getsockname and one with getpeername,
    // and are returned in host order.
    std::uint16_t localPort() const { return port(&getsockname); }
    std::uint16_t peerPort() const { return port(&getpeername); }
    std::string peerIp() const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
        return text;
    }

    // The whole span must go out in one send call, or the test fails. MSG_NOSIGNAL makes writing
    // to a closed peer return an error instead of raising SIGPIPE in the test process.
    void send(std::span<const std::uint8_t> bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Sends the string's characters as raw bytes, without a terminating zero.
    void send(const std::string& text) {
        send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

    // Reads until `n` bytes came, the peer closed, or the time-out passed.
    Bytes receive(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        // Collects into a fresh vector; bytes read by an earlier call are never returned again.
        Bytes out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n && !closed_) {
            // The time left is recomputed on each pass, so several short reads still share one
            // deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            // A poll that times out or is interrupted loops back; the loop then ends once left
            // reaches zero.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            std::uint8_t buf[512];
            // Never asks for more than the bytes still missing, so anything past n stays in the
            // socket for the next call. For example, with n of 7 at most 7 bytes are read, even
            // though buf holds 512.
            const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            // End of file or a read error marks the connection closed for good; every later
            // receive then returns empty at once.
            if (got <= 0) {
                closed_ = true;
                break;
            }
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

    // Reads frames until `count` have arrived or the time-out passed.
    std::vector<OutFrame> receiveFrames(std::size_t count, std::chrono::milliseconds timeout = 5s) {
        // Frames left over from an earlier call count toward `count` before anything new is read.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (frames_.size() < count && std::chrono::steady_clock::now() < deadline && !closed_) {
            // Reads one byte per pass with a 100 ms slice, so at most one frame can complete per
            // pass and the deadline is checked often; parser_ keeps a partial frame across passes
            // and calls.
            const Bytes bytes = receive(1, 100ms);
            ParseFrames(parser_, bytes, [&](const FrameView& f) {
                // Each parsed frame is rebuilt with BuildFrame from its command, id and payload
                // and queued in frames_.
                frames_.push_back(BuildFrame(f.cmd, f.id, f.payload));
            });
        }
        std::vector<OutFrame> out;
        // Hands back at most `count` frames and keeps the rest queued. If three frames are queued
        // and count is 2, the first two are returned and the third waits for the next call. A
        // time-out or close can return fewer than count.
        const std::size_t n = std::min(count, frames_.size());
        out.assign(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(n));
        frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(n));
        return out;
    }

    // True once the peer has closed (reads return end of file) within the time-out.
    bool waitClosed(std::chrono::milliseconds timeout = 5s) {
        // Reads and throws away everything that arrives, so callers read the data they need first.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!closed_ && std::chrono::steady_clock::now() < deadline) receive(1 << 16, 100ms);
        return closed_;
    }

  private:
    // Takes getsockname or getpeername; if the call fails, the zeroed address gives port 0.
    std::uint16_t port(int (*get)(int, sockaddr*, socklen_t*)) const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        get(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    // -1 means no descriptor; the destructor closes only a non-negative one.
    int fd_ = -1;
    // errno from the constructor's connect; 0 means it succeeded.
    int error_ = 0;
    // Set on end of file or a read error and never cleared.
    bool closed_ = false;
    // Parser state that survives between receiveFrames calls, so a frame split across calls is
    // still assembled.
    FrameParser parser_;
    // Parsed frames not yet handed out by receiveFrames.
    std::vector<OutFrame> frames_;
};

// The whole encoded frame, header included.
Bytes bytesOf(const OutFrame& f) {
    return Bytes(f.view().begin(), f.view().end());
}
Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
// Skips the four header bytes. In the frames checked here these are 0xFF, the command, the id and
// a fourth byte, which is 0x01 for the one-byte payloads seen.
Bytes payloadOf(const OutFrame& f) {
    return Bytes(f.view().begin() + 4, f.view().end());
}

// Each started devsim gets its own loopback address from uniqueLoopbackAddress and a numbered log
// file in env_, so several devsims in one test do not collide.
class DevsimTest : public ::testing::Test {
  protected:
    std::unique_ptr<Devsim> start(std::vector<std::string> args) {
        auto sim = std::make_unique<Devsim>(vsptest::uniqueLoopbackAddress(),
                                            env_.path("devsim" + std::to_string(++count_) + ".log"),
                                            std::move(args));
        // A failed start is reported with devsim's stderr, but the simulator is still returned and
        // the test goes on.
        EXPECT_TRUE(sim->ready()) << sim->process().err();
        return sim;
    }

    // Opens a control connection and exchanges versions, as the engine does first.
    std::unique_ptr<Client> control(Devsim& sim) {
        // Dereferences the optional control port, so this may only be called on a devsim that has
        // a control port.
        auto c = std::make_unique<Client>(sim.ip(), *sim.controlPort());
        EXPECT_TRUE(c->connected());
        // The version frame goes first, so callers read its one-frame answer before looking for
        // any other frame.
        c->send(bytesOf(BuildVerFrame()));
        return c;
    }

    vsptest::TempEnv env_;
    int count_ = 0;
};

// Every bad option must make devsim exit with status 2 and name the problem on stderr. --help
// exits 0 and must mention --close-after-bytes.
TEST_F(DevsimTest, RefusesBadOptionsAndNonLoopbackAddresses) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--bind", "10.0.0.5"}, "not a loopback address"},
        {{"--bind", "0.0.0.0"}, "not a loopback address"},
        {{"--call-in", "192.168.1.7:4000"}, "not a loopback address"},
        {{"--call-in", "127.0.0.1:0"}, "bad port"},
        {{"--service", "60000"}, "--service"},
        {{"--caps", "0g"}, "not hexadecimal"},
        {{"--close-after-bytes"}, "needs a value"},
        {{"--frobnicate"}, "unknown option"},
    };
    // argv starts with the devsim binary, and the case's options follow it.
    for (const auto& c : cases) {
        std::vector<std::string> argv = {vsptest::binPath("devsim")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string err;
        EXPECT_EQ(vsptest::runProgram(argv, nullptr, &err), 2) << c.args[0];
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    std::string out;
    EXPECT_EQ(vsptest::runProgram({vsptest::binPath("devsim"), "--help"}, &out), 0);
    EXPECT_NE(out.find("--close-after-bytes"), std::string::npos);
}

TEST_F(DevsimTest, AnswersVersionAndLogsDecodedFrames) {
    // With --version 5 the answer's last byte is 0x05. A data port of 0 is passed as the port
    // number.
    auto sim = start({"--version", "5", "--data-port", "0"});
    // The control port is 11000 here because the test asserts it.
    ASSERT_EQ(sim->controlPort(), 11000);
    auto ctl = control(*sim);
    const auto reply = ctl->receiveFrames(1);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(bytesOf(reply[0]), (Bytes{0xFF, 0x00, 0xFF, 0x01, 0x05}));

    // Engine frames, each sent a byte at a time so devsim has to assemble them across reads,
    // with stray bytes and a doubled escape between them.
    struct Case {
        OutFrame frame;
        LogEvent fields;
    } cases[] = {
        {BuildBaudFrame(3, 600), {{"cmd", "CMD_BAUD"}, {"baud", "600"}, {"baud_code", "9"}}},
        {BuildBaudFrame(3, 14400), {{"cmd", "CMD_BAUD"}, {"baud", "14400"}, {"len", "4"}}},
        {BuildBaudFrame(3, 0), {{"cmd", "CMD_BAUD"}, {"baud", "0"}, {"payload", "00000000"}}},
        {BuildFlowFrame(3, 2), {{"cmd", "CMD_FLOW"}, {"flow", "2"}}},
        {BuildLineFrame(3, 0x1B), {{"cmd", "CMD_LINE"}, {"line", "27"}}},
        {BuildControlFrame(3, MakeControlBits(ControlOp::RaiseRts).view()),
         {{"cmd", "CMD_CONTROL"}, {"control", "raise_rts"}}},
        {BuildControlFrame(3, MakeControlBits(ControlOp::Break).view()),
         {{"cmd", "CMD_CONTROL"}, {"control", "break"}, {"payload", "0004"}}},
        {BuildCapsFrame(3, Bytes{0xFF, 0x0F}), {{"cmd", "CMD_CAPS"}, {"caps", "ff0f"}}},
    };
    // All frames are sent before any log event is awaited, so devsim has to handle them queued
    // back to back.
    for (const auto& c : cases) {
        // Two stray bytes and a doubled 0xFF come before every frame; the frame must still be
        // found and logged.
        ctl->send(Bytes{0x00, 0x41, 0xFF, 0xFF});
        // One send call per byte. TCP may still merge them, so this makes split reads likely but
        // cannot force them.
        for (auto b : bytesOf(c.frame)) ctl->send(Bytes{b});
    }
    for (const auto& c : cases) {
        // The fields common to every frame (rx direction, id 3) are added to each case's own
        // fields before matching.
        LogEvent want = c.fields;
        want["event"] = "frame";
        want["dir"] = "rx";
        want["id"] = "3";
        EXPECT_TRUE(sim->waitEvent([&](const LogEvent& e) { return matches(e, want); }))
            << want["cmd"] << " " << bytesOf(c.frame).size();
    }
    // Nothing but the version answer came back: the engine's settings get no reply.
    EXPECT_TRUE(ctl->receiveFrames(1, 200ms).empty());
}

TEST_F(DevsimTest, DataConnectionIsBoundWithItsPortPairAndEchoes) {
    // --first-id 7 puts the bound channel on id 7, and --caps a1b2c3 comes back as the caps bytes
    // A1 B2 C3.
    auto sim =
        start({"--service", "2001", "--first-id", "7", "--caps", "a1b2c3", "--id", "DS-1 port 1"});
    auto ctl = control(*sim);
    ASSERT_EQ(ctl->receiveFrames(1).size(), 1u);  // version

    Client data(sim->ip(), 13001);  // service port + 11000
    ASSERT_TRUE(data.connected());
    // Binding a data connection sends two frames on the control connection: CMD_CAPS first, then
    // CMD_ID, both for channel 7.
    const auto frames = ctl->receiveFrames(2);
    ASSERT_EQ(frames.size(), 2u);
    // rsock: devsim's port of the data connection; lsock: ours.
    const Bytes capsPayload = payloadOf(frames[0]);
    const CapsPayload caps = ReadCapsPayload(capsPayload);
    EXPECT_EQ(frames[0].bytes[1], CMD_CAPS);
    EXPECT_EQ(frames[0].bytes[2], 7);
    EXPECT_EQ(caps.rsock, 13001);
    EXPECT_EQ(caps.lsock, data.localPort());
    EXPECT_EQ(Bytes(caps.caps.begin(), caps.caps.end()), (Bytes{0xA1, 0xB2, 0xC3}));
    // ReadIdText writes the text as a C string into this buffer, which must hold ID_TEXT_SIZE
    // bytes.
    char text[ID_TEXT_SIZE];
    EXPECT_EQ(frames[1].bytes[1], CMD_ID);
    EXPECT_EQ(frames[1].bytes[2], 7);
    ReadIdText(payloadOf(frames[1]), text);
    EXPECT_STREQ(text, "DS-1 port 1");

    // A bound channel's data is transparent: 0xFF bytes are data and come back as sent.
    const Bytes payload = {'a', 0xFF, 0x14, 'b', 0xFF, 0xFF, 0xFF};
    // The 0xFF 0x14 pair in the payload would be an in-band command on an unbound connection; here
    // it must come back unchanged.
    data.send(payload);
    EXPECT_EQ(data.receive(payload.size()), payload);
    // Checks only the events logged so far.
    for (const auto& e : sim->events()) EXPECT_NE(e.at("event"), "inband");

    // A status request on the channel is answered on it.
    ctl->send(bytesOf(BuildControlFrame(7, MakeControlBits(ControlOp::StatReq).view())));
    const auto status = ctl->receiveFrames(1);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(bytesOf(status[0]), (Bytes{0xFF, CMD_STATUS, 7, 0x01, 0x00}));

    // The log shows the seven data bytes with nothing removed, including all three 0xFF.
    EXPECT_TRUE(sim->waitEvent([](const LogEvent& e) {
        return matches(e, {{"event", "data"}, {"bytes", "7"}, {"hex", "61ff1462ffffff"}});
    }));
}

TEST_F(DevsimTest, EachDataConnectionOnASharedControlConnectionGetsItsOwnChannel) {
    // Two data ports of 0 give two listening ports, which dataPorts() reports in the same order.
    auto sim = start({"--data-port", "0", "--data-port", "0"});
    auto ctl = control(*sim);
    ASSERT_EQ(ctl->receiveFrames(1).size(), 1u);
    Client first(sim->ip(), sim->dataPorts().at(0));
    // Each caps frame is read right after its connection is made, so caps1 belongs to first and
    // caps2 to second.
    const auto caps1 = ctl->receiveFrames(1);
    Client second(sim->ip(), sim->dataPorts().at(1));
    const auto caps2 = ctl->receiveFrames(1);
    ASSERT_EQ(caps1.size(), 1u);
    ASSERT_EQ(caps2.size(), 1u);
    // Byte 2 is the channel id; the two connections on one control connection must get different
    // ids.
    EXPECT_NE(caps1[0].bytes[2], caps2[0].bytes[2]);
    const CapsPayload p1 = ReadCapsPayload(payloadOf(caps1[0]));
    const CapsPayload p2 = ReadCapsPayload(payloadOf(caps2[0]));
    EXPECT_EQ(p1.rsock, sim->dataPorts()[0]);
    EXPECT_EQ(p1.lsock, first.localPort());
    EXPECT_EQ(p2.rsock, sim->dataPorts()[1]);
    EXPECT_EQ(p2.lsock, second.localPort());
}

TEST_F(DevsimTest, UnboundDataConnectionReadsInbandCommands) {
    // No control port: the engine falls back to in-band commands on the data connection.
    auto sim = start({"--no-control", "--data-port", "0"});
    // With --no-control there is no control port, and connecting to 11000 on devsim's address is
    // refused.
    EXPECT_FALSE(sim->controlPort());
    Client refused(sim->ip(), 11000);
    EXPECT_EQ(refused.error(), ECONNREFUSED);

    Client data(sim->ip(), sim->dataPorts().at(0));
    ASSERT_TRUE(data.connected());
    // Split at every offset so a command can straddle two reads; echo drops the commands but
    // keeps an escaped 0xFF pair.
    const Bytes input = {'a', 'b', 0xFF, 0x14, 'c', 0xFF, 0xFF, 'd', 0xFF, 0x40, 0xFF, 0x28};
    // The three commands are removed from the echo, but the 0xFF 0xFF pair stays as two bytes.
    const Bytes echo = {'a', 'b', 'c', 0xFF, 0xFF, 'd'};
    // Cut runs from 0 to 12 inclusive, so there are 13 rounds, and cuts 0 and 12 send the input in
    // a single piece.
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
        data.send(Bytes(input.begin(), input.begin() + cut));
        // Let the first part arrive on its own before the rest follows.
        if (cut > 0 && cut < input.size()) {
            ASSERT_TRUE(sim->waitEvent([&](const LogEvent& e) {
                return matches(e, {{"event", "data"}}) &&
                       std::stoul(e.at("rx")) == cut * input.size() + cut;
            })) << cut;
        }
        data.send(Bytes(input.begin() + cut, input.end()));
        EXPECT_EQ(data.receive(echo.size()), echo) << "split at " << cut;
    }
    const auto events = sim->events();
    std::vector<LogEvent> inband;
    for (const auto& e : events)
        if (e.at("event") == "inband") inband.push_back(e);
    // Each of the 13 rounds logs three in-band commands, so 3 * 13 = 39 events. Only the first
    // round's three are checked field by field.
    ASSERT_EQ(inband.size(), 3 * (input.size() + 1));
    EXPECT_TRUE(matches(inband[0], {{"byte", "14"},
                                    {"kind", "settings"},
                                    {"baud", "9600"},
                                    {"baud_code", "4"},
                                    {"flow", "1"}}));
    EXPECT_TRUE(matches(inband[1], {{"byte", "40"}, {"kind", "break"}}));
    EXPECT_TRUE(matches(inband[2], {{"byte", "28"}, {"baud", "115200"}, {"flow", "2"}}));
}

TEST_F(DevsimTest, RawPortGreetsEchoesEverythingAndIsNeverBound) {
    // The greeting option is hex; the test expects it to arrive as 'H', 'i', 0xFF as soon as the
    // client connects.
    auto sim = start({"--raw-port", "0", "--greeting", "4869ff"});
    auto ctl = control(*sim);
    ASSERT_EQ(ctl->receiveFrames(1).size(), 1u);
    Client raw(sim->ip(), sim->rawPorts().at(0));
    EXPECT_EQ(raw.receive(3), (Bytes{'H', 'i', 0xFF}));
    // A raw port echoes 0xFF command pairs unchanged instead of acting on them.
    const Bytes payload = {0xFF, 0x14, 0xFF, 0x40, 'x'};
    raw.send(payload);
    EXPECT_EQ(raw.receive(payload.size()), payload);
    // No caps frame follows on the control connection, because a raw connection is never bound.
    EXPECT_TRUE(ctl->receiveFrames(1, 300ms).empty());
}

TEST_F(DevsimTest, ClosesDataConnectionsWhenTold) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> sends;  // each sent once the echo of the one before came back
        std::string echo;                // everything that comes back before the close
        std::string reason;
        std::string rx;  // bytes devsim took
    } cases[] = {
        // The bytes past the limit are never taken or echoed.
        {{"--close-after-bytes", "5"}, {"abcdefgh"}, "abcde", "bytes", "5"},
        {{"--close-after-bytes", "5"}, {"abc", "12345"}, "abc12", "bytes", "5"},
        {{"--close-after-ms", "200"}, {"xy"}, "xy", "time", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.sends[0]);
        std::vector<std::string> args = c.args;
        // Each case adds --no-control and one data port, so no control connection is needed.
        args.insert(args.end(), {"--no-control", "--data-port", "0"});
        auto sim = start(args);
        Client data(sim->ip(), sim->dataPorts().at(0));
        Bytes echo;
        // All sends but the last stay under the limit. In the second case "abc" is 3 of 5 bytes,
        // and the connection must still be open 200 ms later.
        for (std::size_t i = 0; i + 1 < c.sends.size(); ++i) {
            // Under the limit: the connection stays open.
            data.send(c.sends[i]);
            const Bytes part = data.receive(c.sends[i].size());
            echo.insert(echo.end(), part.begin(), part.end());
            EXPECT_FALSE(data.waitClosed(200ms));
        }
        // The last send crosses the limit. In the second case only "12" of "12345" is taken, which
        // makes 5 bytes in all.
        data.send(c.sends.back());
        // Read until the close: nothing beyond the expected echo may come.
        const Bytes rest = data.receive(c.echo.size() + 64);
        echo.insert(echo.end(), rest.begin(), rest.end());
        EXPECT_EQ(echo, bytesOf(c.echo));
        EXPECT_TRUE(data.waitClosed());
        // The close event must give the reason and the total bytes taken. For the time case that
        // is 2.
        EXPECT_TRUE(sim->waitEvent([&](const LogEvent& e) {
            return matches(
                e, {{"event", "close"}, {"kind", "data"}, {"reason", c.reason}, {"rx", c.rx}});
        }));
    }
}

TEST_F(DevsimTest, CapsCanBeDelayedOmittedOrMisaddressed) {
    {
        // With a 300 ms caps delay, the bind event must come at least 300 ms after the open event,
        // going by the ms fields in the log.
        auto sim = start({"--data-port", "0", "--caps-delay-ms", "300"});
        auto ctl = control(*sim);
        ASSERT_EQ(ctl->receiveFrames(1).size(), 1u);
        Client data(sim->ip(), sim->dataPorts().at(0));
        // The delayed caps frame must still arrive within receiveFrames' default 5 s.
        ASSERT_EQ(ctl->receiveFrames(1).size(), 1u);
        const auto open = sim->waitEvent([](const LogEvent& e) {
            return matches(e, {{"event", "open"}, {"kind", "data"}});
        });
        const auto bind = sim->waitEvent([](const LogEvent& e) { return e.at("event") == "bind"; });
        ASSERT_TRUE(open && bind);
        EXPECT_GE(std::stol(bind->at("ms")) - std::stol(open->at("ms")), 300);
    }
    {
        // With --no-caps the data connection opens but no caps frame arrives within 500 ms.
        auto sim = start({"--data-port", "0", "--no-caps"});
        auto ctl = control(*sim);
        ASSERT_EQ(ctl->receiveFrames(1).size(), 1u);
        Client data(sim->ip(), sim->dataPorts().at(0));
        EXPECT_TRUE(ctl->receiveFrames(1, 500ms).empty());
    }
    {
        // With both fault options the binding comes as CMD_ERROR, and its lsock is one more than
        // the client's real local port.
        auto sim = start({"--data-port", "0", "--caps-wrong-pair", "--caps-as-error"});
        auto ctl = control(*sim);
        ASSERT_EQ(ctl->receiveFrames(1).size(), 1u);
        Client data(sim->ip(), sim->dataPorts().at(0));
        const auto frames = ctl->receiveFrames(1);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].bytes[1], CMD_ERROR);
        EXPECT_EQ(ReadCapsPayload(payloadOf(frames[0])).lsock, data.localPort() + 1);
    }
}

TEST_F(DevsimTest, DataConnectionWaitsForItsControlConnectionBeforeBinding) {
    // The data connection may arrive first (a call-in, or a slow accept): the binding is sent
    // once a control connection from the same address opens.
    auto sim = start({"--data-port", "0"});
    // The data connection opens before any control connection; the test waits for devsim to log it
    // first.
    Client data(sim->ip(), sim->dataPorts().at(0));
    ASSERT_TRUE(sim->waitEvent([](const LogEvent& e) {
        return matches(e, {{"event", "open"}, {"kind", "data"}});
    }));
    auto ctl = control(*sim);
    // Caps and id frames are both expected, but their order is not fixed, so the caps frame is
    // picked by its command byte.
    const auto frames = ctl->receiveFrames(2);
    ASSERT_EQ(frames.size(), 2u);
    const OutFrame& caps = frames[0].bytes[1] == CMD_CAPS ? frames[0] : frames[1];
    EXPECT_EQ(ReadCapsPayload(payloadOf(caps)).lsock, data.localPort());
}

TEST_F(DevsimTest, CallsInToAListeningPortFromItsOwnAddress) {
    // Stand in for a listening engine port on 127.0.0.1.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t listenPort = ntohs(addr.sin_port);

    // --call-in gets only a port number, and --call-in-retry-ms 50 makes devsim call again quickly
    // once a call ends.
    auto sim = start({"--call-in", std::to_string(listenPort), "--call-in-retry-ms", "50"});
    // Waits up to 5 s for devsim's call and wraps the accepted descriptor in a Client; returns
    // nullptr if no call came.
    auto accept = [&] {
        pollfd p{listener, POLLIN, 0};
        return ::poll(&p, 1, 5000) == 1
                   ? std::make_unique<Client>(::accept(listener, nullptr, nullptr))
                   : nullptr;
    };
    auto call = accept();
    ASSERT_TRUE(call);
    // The call comes from devsim's address, where the engine will open its control connection.
    EXPECT_EQ(call->peerIp(), sim->ip());

    auto ctl = control(*sim);
    const auto frames = ctl->receiveFrames(2);
    ASSERT_EQ(frames.size(), 2u);
    const OutFrame& capsFrame = frames[0].bytes[1] == CMD_CAPS ? frames[0] : frames[1];
    const CapsPayload caps = ReadCapsPayload(payloadOf(capsFrame));
    // After an accept, rsock is the caller's port and lsock the listening port.
    EXPECT_EQ(caps.rsock, call->peerPort());
    EXPECT_EQ(caps.lsock, listenPort);

    call->send("ping");
    EXPECT_EQ(call->receive(4), bytesOf("ping"));

    // When the call ends, devsim calls again.
    call.reset();
    auto again = accept();
    EXPECT_TRUE(again);
    ::close(listener);
}

TEST_F(DevsimTest, ExitsCleanlyOnTermAndInt) {
    // Both signals must end devsim with exit status 0 and close the open data connection.
    for (const int sig : {SIGTERM, SIGINT}) {
        auto sim = start({"--data-port", "0"});
        Client data(sim->ip(), sim->dataPorts().at(0));
        ASSERT_TRUE(sim->waitEvent([](const LogEvent& e) { return e.at("event") == "open"; }));
        sim->process().signal(sig);
        EXPECT_EQ(sim->process().wait(5s), 0);
        EXPECT_TRUE(data.waitClosed());
        const auto events = sim->events();
        ASSERT_FALSE(events.empty());
        // The last log event names the signal, and the one before it closes a connection with the
        // reason "shutdown".
        EXPECT_TRUE(matches(
            events.back(), {{"event", "exit"}, {"signal", sig == SIGTERM ? "SIGTERM" : "SIGINT"}}));
        EXPECT_TRUE(
            matches(events[events.size() - 2], {{"event", "close"}, {"reason", "shutdown"}}));
    }
}

}  // namespace
