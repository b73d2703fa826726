// A device server that vanishes without a word (switched off: its address answers nothing any
// more, not even ARP, and no reset comes) is noticed through keep-alive within KeepAliveTime + 10
// probes of a second, not Linux's two hours and more.
//
// The peer lives in a network namespace of its own, joined to a second namespace by a veth pair;
// the socket under test is made in that second namespace by a thread that joins it. Both
// namespaces are the test's own, so nothing leaves them. Needs root and ip(8); skips otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/registry.h"
#include "support/test_env.h"
#include "unit/winsock_fixture.h"

namespace {

constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kSocat[] = "/usr/bin/socat";
constexpr u_short kPort = 7001;

bool run(const std::vector<std::string>& argv, std::string* err = nullptr) {
    return vsptest::runProgram(argv, nullptr, err) == 0;
}

// Two namespaces, "<tag>a" holding 10.77.0.1 and "<tag>b" holding 10.77.0.2, linked by a veth
// pair; both removed on destruction.
class NamespacePair {
  public:
    explicit NamespacePair(const std::string& tag)
        : a_(tag + "a"),
          b_(tag + "b"),
          linkA_("vk" + std::to_string(getpid()) + "a"),
          linkB_("vk" + std::to_string(getpid()) + "b") {
        ok_ = run({kIp, "netns", "add", a_}, &error_) && run({kIp, "netns", "add", b_}, &error_) &&
              run({kIp, "link", "add", linkA_, "netns", a_, "type", "veth", "peer", "name", linkB_,
                   "netns", b_},
                  &error_) &&
              inB({kIp, "addr", "add", "10.77.0.2/24", "dev", linkB_}) &&
              inB({kIp, "link", "set", linkB_, "up"}) &&
              inA({kIp, "addr", "add", "10.77.0.1/24", "dev", linkA_}) &&
              inA({kIp, "link", "set", linkA_, "up"});
    }
    ~NamespacePair() {
        run({kIp, "netns", "del", a_});
        run({kIp, "netns", "del", b_});
    }
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& b() const { return b_; }
    const std::string& linkB() const { return linkB_; }
    std::string pathA() const { return "/var/run/netns/" + a_; }
    bool inA(std::vector<std::string> argv) { return in(a_, std::move(argv)); }
    bool inB(std::vector<std::string> argv) { return in(b_, std::move(argv)); }

  private:
    bool in(const std::string& ns, std::vector<std::string> argv) {
        argv.insert(argv.begin(), {kIp, "netns", "exec", ns});
        return run(argv, &error_);
    }
    std::string a_, b_, linkA_, linkB_, error_;
    bool ok_ = false;
};

TEST(KeepAliveVanishedPeer, ADeadServerIsNoticedAfterKeepAliveTimePlusTenProbes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (access(kIp, X_OK) != 0 || access(kSocat, X_OK) != 0)
        GTEST_SKIP() << "needs ip(8) and socat";
    vsptest::TempEnv env;
    NamespacePair net("vspka" + std::to_string(getpid()));
    ASSERT_TRUE(net.ok()) << net.error();

    // The "device server": accepts and then says nothing, for as long as the test runs.
    vsptest::ChildProcess server({kIp, "netns", "exec", net.b(), kSocat,
                                  "TCP-LISTEN:" + std::to_string(kPort) + ",bind=10.77.0.2",
                                  "EXEC:sleep 120"});

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE,
                            "System\\CurrentControlSet\\Services\\TCPIP\\Parameters", &key),
              ERROR_SUCCESS);
    const DWORD keepAliveMs = 2000;
    ASSERT_EQ(RegSetValueExA(key, "KeepAliveTime", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&keepAliveMs), sizeof keepAliveMs),
              ERROR_SUCCESS);
    RegCloseKey(key);
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);

    // The socket is made and connected by a thread that has joined namespace a; the socket stays
    // there when the thread ends.
    wstest::Sock s;
    std::string failure;
    std::thread([&] {
        const int ns = open(net.pathA().c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            failure = "cannot join the namespace";
            if (ns >= 0) close(ns);
            return;
        }
        close(ns);
        s.reset(socket(AF_INET, SOCK_STREAM, 0));
        const BOOL on = TRUE;
        if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on),
                       sizeof on) != 0) {
            failure = "SO_KEEPALIVE: " + std::to_string(WSAGetLastError());
            return;
        }
        const sockaddr_in peer = wstest::endpoint(inet_addr("10.77.0.2"), kPort);
        // The listener may not be up yet.
        const bool connected = vsptest::waitUntil(
            [&] {
                if (connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0)
                    return true;
                s.reset(socket(AF_INET, SOCK_STREAM, 0));
                setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on),
                           sizeof on);
                return false;
            },
            std::chrono::seconds(10));
        if (!connected) failure = "no connection: " + std::to_string(WSAGetLastError());
    }).join();
    ASSERT_TRUE(failure.empty()) << failure;

    // The server goes silent: its address is gone, so nothing answers, not even ARP, and no
    // reset or close ever comes. (Taking the link down instead would make the sender's own
    // transmit fail, which TCP treats as local congestion and keeps retrying without counting
    // probes.)
    ASSERT_TRUE(net.inB({kIp, "addr", "del", "10.77.0.2/24", "dev", net.linkB()})) << net.error();
    const auto start = std::chrono::steady_clock::now();
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval limit{40, 0};  // keep-alive as Linux sets it by default would take over two hours
    ASSERT_EQ(select(0, &readable, nullptr, nullptr, &limit), 1) << "the dead peer was noticed";
    const auto waited = std::chrono::steady_clock::now() - start;
    char byte;
    EXPECT_EQ(recv(s, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    EXPECT_GE(waited, std::chrono::seconds(2)) << "not before the idle time";
    s.reset();
    WSACleanup();
}

}  // namespace
