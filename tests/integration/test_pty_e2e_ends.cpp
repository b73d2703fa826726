// An application's data when its connection ends or never comes, through the real engine and a
// real virtual port, with a raw device server of the test's own: nothing one application wrote
// goes out on the next one's connection, a writer is not stalled by a port whose connection is
// gone, an open that comes while the last application's close is held gets an attempt of its
// own, a program that reopens the port after every request (pyserial) loses none, and an
// application that opens, writes and closes before the driver saw the last one's close has
// its data go out on a connection of its own, with none of the last one's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/engine_process.h"
#include "support/raw_server.h"
#include "support/serial_app.h"

namespace {

using namespace std::chrono_literals;
using vsptest::EngineRun;
using vsptest::RawServer;

constexpr char kFailed[] = "Failed to connect to any service.";

// The application's side: the port's link opened raw, as a serial program opens a tty.
class PortApp {
  public:
    explicit PortApp(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        termios t{};
        if (fd_ >= 0 && ::tcgetattr(fd_, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(fd_, TCSANOW, &t);
        }
    }
    ~PortApp() { close(); }
    PortApp(const PortApp&) = delete;
    PortApp& operator=(const PortApp&) = delete;

    bool ok() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Writes all of `data`; false when the port kept the writer waiting past `timeout`.
    bool write(const std::string& data, std::chrono::milliseconds timeout = 10s) {
        return vsptest::writeWithin(fd_, data, timeout);
    }

  private:
    int fd_;
};

class PtyConnectionEnds : public ::testing::Test {
  protected:
    EngineRun run{{5}, EngineRun::Backend::Pty};
    const std::string ip = vsptest::uniqueLoopbackAddress();
    const unsigned short tcpPort = vsptest::freeLoopbackPort();

    std::string addr() const { return ip + ":" + std::to_string(tcpPort); }
    void startEngine(unsigned cnTmo = 0) {
        run.service(0, 0, "IP:" + addr() + ":");
        run.option(0, "Raw", 1);
        if (cnTmo) run.option(0, "CnTmo", cnTmo);
        ASSERT_TRUE(run.startEngine()) << run.engine().err();
    }
    bool idle() {
        return vsptest::waitUntil([&] { return run.portState(0) == "Idle"; }, 10s);
    }
    // The engine ends `conn` within `timeout` (what it sent before is skipped).
    static bool endsWithin(int conn, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
        }
        return false;
    }
    // `conn` carries exactly `data`, and nothing after it.
    void expectOnly(int conn, const std::string& data) {
        EXPECT_EQ(RawServer::read(conn, data.size()), data) << run.engine().err();
        EXPECT_EQ(RawServer::read(conn, 1, 300ms), "");
    }
};

enum class End { AttemptFailed, ServerClosed, ServerReset, Disconnected };

struct EndCase {
    const char* name;
    End end;
};

class PtyConnectionEndsBy : public PtyConnectionEnds,
                            public ::testing::WithParamInterface<EndCase> {};

// The first application's connection is gone (or never came) and none is coming: what it
// writes then, far more than the port holds, goes without stalling it, and none of it goes out
// on the next application's connection.
TEST_P(PtyConnectionEndsBy, WhatTheApplicationWritesThenNeitherStallsNorReachesTheNext) {
    const End end = GetParam().end;
    startEngine();
    std::unique_ptr<RawServer> server;
    if (end != End::AttemptFailed) server = std::make_unique<RawServer>(ip, tcpPort);
    PortApp first(run.portPath(0));
    ASSERT_TRUE(first.ok());
    if (end == End::AttemptFailed) {
        ASSERT_TRUE(run.waitNotice(kFailed)) << run.engine().err();
    } else {
        const int conn = server->accept();
        ASSERT_GE(conn, 0) << run.engine().err();
        if (end == End::ServerClosed) ::shutdown(conn, SHUT_WR);
        if (end == End::ServerReset) server->reset(conn);
        if (end == End::Disconnected) run.vspctl({"disconnect", "0"});
    }
    ASSERT_TRUE(idle()) << run.portState(0);
    EXPECT_TRUE(first.write(std::string(64 * 1024, 'O'))) << "the writer stalled";
    first.close();

    if (!server) server = std::make_unique<RawServer>(ip, tcpPort);
    PortApp next(run.portPath(0));
    const int conn = server->accept();
    ASSERT_GE(conn, 0) << run.engine().err();
    ASSERT_TRUE(next.write("NEW"));
    expectOnly(conn, "NEW");
}

INSTANTIATE_TEST_SUITE_P(Pty, PtyConnectionEndsBy,
                         ::testing::Values(EndCase{"AttemptFailed", End::AttemptFailed},
                                           EndCase{"ServerClosed", End::ServerClosed},
                                           EndCase{"ServerReset", End::ServerReset},
                                           EndCase{"VspctlDisconnect", End::Disconnected}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first application writes and closes while the attempt for its open hangs, so its close is
// held for its data; the next opens the port a moment later and keeps it. The attempt fails:
// the next application's open gets an attempt of its own, which carries its bytes only.
TEST_F(PtyConnectionEnds, AnOpenDuringAHeldCloseGetsItsOwnAttempt) {
    // A backlog of 0 that one connection fills: the engine's handshakes are dropped (its
    // connect hangs until CnTmo) until the server accepts that one.
    RawServer server(ip, tcpPort, 0);
    ASSERT_TRUE(server.ok());
    const int filler = vsptest::connectTo(ip, tcpPort);
    ASSERT_GE(filler, 0);
    startEngine(3);
    {
        PortApp first(run.portPath(0));
        ASSERT_TRUE(vsptest::waitUntil(
            [&] { return run.countNotice("Attempting to connect to service " + addr()) == 1; },
            10s));
        ASSERT_TRUE(first.write("OLD"));
    }
    std::this_thread::sleep_for(1s);  // the next application comes later, as people do
    PortApp next(run.portPath(0));
    ASSERT_TRUE(next.write("NEW"));
    ASSERT_TRUE(run.waitNotice(kFailed)) << run.engine().err();
    // The server has room again: the next attempt gets through.
    ASSERT_GE(server.accept(1s), 0);
    const int conn = server.accept();
    ASSERT_GE(conn, 0) << "no attempt for the second open\n" << run.engine().err();
    expectOnly(conn, "NEW");
    ::close(filler);
}

// The user disconnects the port while the attempt for its open hangs. The connection the
// attempt then makes is ended, as the disconnect asked, rather than left up for the application
// while the engine shows the port idle: the server sees it end, the port stays idle, what the
// application writes then goes nowhere, and the next open gets a connection of its own.
TEST_F(PtyConnectionEnds, ADisconnectDuringTheAttemptEndsTheConnectionItMakes) {
    RawServer server(ip, tcpPort, 0);  // filled by one connection, as above
    ASSERT_TRUE(server.ok());
    const int filler = vsptest::connectTo(ip, tcpPort);
    ASSERT_GE(filler, 0);
    startEngine(10);
    PortApp first(run.portPath(0));
    ASSERT_TRUE(run.waitNotice("Attempting to connect to service " + addr())) << run.engine().err();
    run.vspctl({"disconnect", "0"});
    ASSERT_GE(server.accept(1s), 0);  // room again: the attempt gets through
    const int conn = server.accept();
    ASSERT_GE(conn, 0) << run.engine().err();

    EXPECT_TRUE(endsWithin(conn, 10s)) << "the connection made after the disconnect stayed up\n"
                                       << run.engine().err();
    ASSERT_TRUE(idle()) << run.portState(0);
    EXPECT_TRUE(first.write(std::string(64 * 1024, 'O'))) << "the writer stalled";
    EXPECT_EQ(run.portState(0), "Idle");
    first.close();

    PortApp next(run.portPath(0));
    const int nextConn = server.accept();
    ASSERT_GE(nextConn, 0) << run.engine().err();
    ASSERT_TRUE(next.write("NEW"));
    expectOnly(nextConn, "NEW");
    ::close(filler);
}

// Keeps every thread of a process stopped for the length of a scope: the engine's driver then
// looks at nothing, as on a loaded machine that does not run its monitor between one
// application's close and the next one's open, write and close.
class ProcessHeld {
  public:
    explicit ProcessHeld(int pid) : pid_(pid) {
        if (::kill(pid_, SIGSTOP) == 0) held_ = vsptest::waitUntil([&] { return stopped(); }, 5s);
    }
    ~ProcessHeld() { ::kill(pid_, SIGCONT); }
    ProcessHeld(const ProcessHeld&) = delete;
    ProcessHeld& operator=(const ProcessHeld&) = delete;

    bool held() const { return held_; }

  private:
    // Every thread's state (after the command name in its stat line) is "stopped".
    bool stopped() const {
        std::error_code error;
        const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const std::size_t end = line.rfind(')');
            if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] != 'T')
                return false;
        }
        return !error;
    }

    int pid_;
    bool held_ = false;
};

struct UnseenCloseCase {
    const char* name;
    End end;          // how the last application's port came to have no connection
    bool lastWrites;  // the last application writes just before its close
};

class PtyUnseenClose : public PtyConnectionEnds,
                       public ::testing::WithParamInterface<UnseenCloseCase> {};

// The last application holds a port without a connection. It closes the port, and the next one
// opens it, writes a request and closes it at once, all before the driver looks (a program
// retrying after a failed request, on a busy machine). The next application's request goes out
// on a connection of its own; when the last one wrote just before its close, the two
// applications' bytes cannot be told apart, and none of the last one's goes out.
TEST_P(PtyUnseenClose, TheNextApplicationsRequestGoesOutAndNoneOfTheLastOnesBytes) {
    const UnseenCloseCase& c = GetParam();
    startEngine();
    std::unique_ptr<RawServer> server;
    if (c.end != End::AttemptFailed) server = std::make_unique<RawServer>(ip, tcpPort);
    PortApp last(run.portPath(0));
    ASSERT_TRUE(last.ok());
    if (c.end == End::AttemptFailed) {
        ASSERT_TRUE(run.waitNotice(kFailed)) << run.engine().err();
    } else {
        const int conn = server->accept();
        ASSERT_GE(conn, 0) << run.engine().err();
        ::shutdown(conn, SHUT_WR);
        ASSERT_TRUE(run.waitNotice(addr() + " closed the connection on COM5"))
            << run.engine().err();
    }
    ASSERT_TRUE(idle()) << run.portState(0);
    if (!server) server = std::make_unique<RawServer>(ip, tcpPort);

    {
        ProcessHeld engine(run.engine().pid());
        ASSERT_TRUE(engine.held());
        if (c.lastWrites) {
            ASSERT_TRUE(last.write("OLD"));
        }
        last.close();
        // As the soak's applications do: a plain open, the request, the close.
        const int next = ::open(run.portPath(0).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(next, 0);
        EXPECT_EQ(::write(next, "NEW", 3), 3);
        ::close(next);
    }

    if (!c.lastWrites) {
        const int conn = server->accept();
        ASSERT_GE(conn, 0) << "no connection for the next application\n" << run.engine().err();
        expectOnly(conn, "NEW");
    } else if (const int conn = server->accept(3s); conn >= 0) {
        EXPECT_EQ(RawServer::read(conn, 6, 1s).find("OLD"), std::string::npos)
            << run.engine().err();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pty, PtyUnseenClose,
    ::testing::Values(UnseenCloseCase{"AfterAFailedAttempt", End::AttemptFailed, false},
                      UnseenCloseCase{"AfterTheServerClosed", End::ServerClosed, false},
                      UnseenCloseCase{"LastWroteAtItsClose", End::AttemptFailed, true}),
    [](const auto& info) { return std::string(info.param.name); });

// pyserial opens the port for each request, purging as it opens, and closes it as soon as the
// echo came; the next request's open follows at once, meeting the engine still shutting the
// last connection down. Every request is echoed byte-exact, and the server received each once.
TEST(PtyReopens, ARequestOnAPortOpenedRightAfterTheLastCloseIsNeverLost) {
    constexpr int kRequests = 100;
    EngineRun run({5}, EngineRun::Backend::Pty);
    auto& dev = run.startDevsim({"--raw-port", "4001"});
    run.service(0, 0, "IP:" + dev.ip() + ":4001:");
    run.option(0, "Raw", 1);
    ASSERT_TRUE(run.startEngine()) << run.engine().err();
    std::string out, err;
    ASSERT_EQ(vsptest::runProgram(
                  vsptest::serialAppArgv({"requests", run.portPath(0), std::to_string(kRequests)}),
                  &out, &err, 300s),
              0)
        << out << err << run.engine().err();
    // Each request is "request N;" and 24 bytes more.
    std::size_t sent = 0;
    for (int n = 0; n < kRequests; ++n) sent += ("request " + std::to_string(n) + ";").size() + 24;
    std::size_t received = 0;
    EXPECT_TRUE(vsptest::waitUntil(
        [&] {
            received = 0;
            for (const auto& e : dev.events())
                if (vsptest::matches(e, {{"event", "close"}, {"kind", "raw"}}) && e.count("rx"))
                    received += std::stoul(e.at("rx"));
            return received >= sent;
        },
        10s));
    EXPECT_EQ(received, sent);
}

}  // namespace
