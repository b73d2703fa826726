// The machine's KeepAliveTime, read when Windows Sockets starts, becomes the keep-alive timing of
// every TCP socket whose keep-alive is switched on: idle time, 1-second probes, 10 of them.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/registry.h"
#include "support/test_env.h"
#include "winsock_fixture.h"

namespace {

// Linux's TCP option numbers; the Windows Sockets header is this file's socket vocabulary, so the
// kernel is asked directly.
constexpr int kLinuxTcpKeepIdle = 4;
constexpr int kLinuxTcpKeepInterval = 5;
constexpr int kLinuxTcpKeepCount = 6;

int linuxTcpOption(SOCKET s, int name) {
    int value = -1;
    unsigned length = sizeof value;
    if (syscall(SYS_getsockopt, static_cast<int>(s), IPPROTO_TCP, name, &value, &length) != 0)
        return -1;
    return value;
}

// Linux's own probe count, which sockets get unless told otherwise.
int linuxSystemProbes() {
    const std::string text = vsptest::readFile("/proc/sys/net/ipv4/tcp_keepalive_probes");
    return text.empty() ? -1 : std::stoi(text);
}

struct Seed {
    const char* key;
    DWORD type;
    std::string data;
};

Seed ntDword(DWORD ms) {
    return {"System\\CurrentControlSet\\Services\\TCPIP\\Parameters", REG_DWORD,
            std::string(reinterpret_cast<const char*>(&ms), sizeof ms)};
}
Seed text95(const char* text) {
    return {"System\\CurrentControlSet\\Services\\VxD\\MSTCP", REG_SZ, std::string(text) + '\0'};
}

void seed(const Seed& s) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, s.key, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "KeepAliveTime", 0, s.type,
                             reinterpret_cast<const BYTE*>(s.data.data()),
                             static_cast<DWORD>(s.data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(KeepAlive, TheMachineSettingTimesEveryKeepAliveSocket) {
    struct Case {
        const char* what;
        const char* platform;
        std::optional<Seed> setting;
        int idleSeconds;
    } const cases[] = {
        {"nothing set: two hours", "nt", std::nullopt, 7200},
        {"NT family, REG_DWORD", "nt", ntDword(60000), 60},
        {"rounded up to whole seconds", "nt", ntDword(1500), 2},
        {"below a second", "nt", ntDword(1), 1},
        {"95 family, decimal REG_SZ", "95", text95("45000"), 45},
        {"the NT family ignores the 95 family's key", "nt", text95("45000"), 7200},
        {"95 family text that is not a number", "95", text95("soon"), 7200},
        {"beyond what Linux takes", "nt", ntDword(0xFFFFFFFF), 32767},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vsptest::TempEnv env;
        env.set("VSP_PLATFORM", c.platform);
        if (c.setting) seed(*c.setting);
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
        {
            wstest::Sock plain(socket(AF_INET, SOCK_STREAM, 0));
            wstest::Sock kept(socket(AF_INET, SOCK_STREAM, 0));
            ASSERT_NE(kept, INVALID_SOCKET);
            const BOOL on = TRUE;
            ASSERT_EQ(setsockopt(kept, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on),
                                 sizeof on),
                      0);
            EXPECT_EQ(linuxTcpOption(kept, kLinuxTcpKeepIdle), c.idleSeconds);
            EXPECT_EQ(linuxTcpOption(kept, kLinuxTcpKeepInterval), 1);
            EXPECT_EQ(linuxTcpOption(kept, kLinuxTcpKeepCount), 10);
            EXPECT_EQ(linuxTcpOption(plain, kLinuxTcpKeepCount), linuxSystemProbes())
                << "a socket without keep-alive keeps the system's timing";

            // Switching keep-alive off leaves the timing alone; a datagram socket takes the
            // option without TCP timing.
            const BOOL off = FALSE;
            EXPECT_EQ(setsockopt(kept, SOL_SOCKET, SO_KEEPALIVE,
                                 reinterpret_cast<const char*>(&off), sizeof off),
                      0);
            wstest::Sock datagram(socket(AF_INET, SOCK_DGRAM, 0));
            EXPECT_EQ(setsockopt(datagram, SOL_SOCKET, SO_KEEPALIVE,
                                 reinterpret_cast<const char*>(&on), sizeof on),
                      0);
        }
        ASSERT_EQ(WSACleanup(), 0);
    }
}

// The setting is read when Windows Sockets starts, as the stack reads it at boot: a change
// reaches sockets after the last WSACleanup and the next WSAStartup, not before.
TEST(KeepAlive, ReadWhenWindowsSocketsStarts) {
    vsptest::TempEnv env;
    env.set("VSP_PLATFORM", "nt");
    WSADATA data;
    WSASetLastError(0);
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    EXPECT_EQ(WSAGetLastError(), 0) << "reading a setting that is not there leaves no error";
    ASSERT_EQ(WSACleanup(), 0);
    seed(ntDword(30000));
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    seed(ntDword(90000));
    const BOOL on = TRUE;
    {
        wstest::Sock s(socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(
            setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on),
            0);
        EXPECT_EQ(linuxTcpOption(s, kLinuxTcpKeepIdle), 30);
    }
    ASSERT_EQ(WSACleanup(), 0);
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    {
        wstest::Sock s(socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(
            setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on),
            0);
        EXPECT_EQ(linuxTcpOption(s, kLinuxTcpKeepIdle), 90);
    }
    ASSERT_EQ(WSACleanup(), 0);
}

}  // namespace
