// The machine's TCP keep-alive time, as the TCP/IP stack of each family reads it from the
// registry, and what it makes of a socket whose keep-alive is switched on.
#include <atomic>
#include <charconv>
#include <cstdint>
#include <string>

#include "platform/registry.h"
#include "platform/system.h"
#include "registry_key.h"
#include "socket_os.h"
#include "winsock_internal.h"

namespace platform::winsock {
namespace {

constexpr char kNtParameters[] = "System\\CurrentControlSet\\Services\\TCPIP\\Parameters";
constexpr char k95Parameters[] = "System\\CurrentControlSet\\Services\\VxD\\MSTCP";
constexpr DWORD kDefaultKeepAliveMs = 7200000;  // two hours, when nothing is configured
// Windows probes an idle connection every second and gives up after ten unanswered probes.
constexpr int kProbeIntervalSeconds = 1;
constexpr int kProbeCount = 10;
// The largest idle time Linux accepts (TCP_KEEPIDLE, seconds).
constexpr DWORD kMaxIdleSeconds = 32767;

std::atomic<DWORD> keepAliveMs{kDefaultKeepAliveMs};

bool family95() {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    return GetVersionExA(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
}

// The NT family keeps a REG_DWORD; the 95 family the decimal text of a REG_SZ. A value that is
// missing, of another type or not a number leaves the default.
DWORD readKeepAliveMs() {
    const bool is95 = family95();
    const RegKey key(is95 ? k95Parameters : kNtParameters);
    DWORD value = 0;
    if (!is95) return key.dword("KeepAliveTime", &value) && value > 0 ? value : kDefaultKeepAliveMs;
    std::string text;
    if (!key.text("KeepAliveTime", 20, &text)) return kDefaultKeepAliveMs;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end != text.data() && value > 0 ? value : kDefaultKeepAliveMs;
}

}  // namespace

void loadKeepAliveTime() {
    // A successful WSAStartup leaves the thread's last error as it was; the registry reads here
    // must not leave theirs (callers read WSAGetLastError after later calls that set nothing).
    const DWORD error = GetLastError();
    keepAliveMs.store(readKeepAliveMs());
    SetLastError(error);
}

int applyKeepAliveTime(int fd) {
    // Linux counts whole seconds: round up, so a probe never comes before the time configured
    // (in 64 bits: the largest DWORD would wrap to nothing).
    std::uint64_t seconds = (std::uint64_t{keepAliveMs.load()} + 999) / 1000;
    if (seconds > kMaxIdleSeconds) seconds = kMaxIdleSeconds;
    if (seconds < 1) seconds = 1;
    return sockos::setKeepAliveTiming(fd, static_cast<int>(seconds), kProbeIntervalSeconds,
                                      kProbeCount);
}

}  // namespace platform::winsock
