#include "driver_pty_links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "driver_trace.h"
#include "paths.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "registry_key.h"

namespace platform {
namespace {

using Key = RegKey;

constexpr std::size_t kNameMax = 7;  // the engine's COM names are at most 7 characters

void readNT(std::array<std::string, DRV_MAX_PORTS>& names) {
    const Key key(DRV_SERVICE_KEY);
    DWORD count = 0;
    if (!key.dword("NumPorts", &count)) return;
    if (count > DRV_MAX_PORTS) count = DRV_MAX_PORTS;
    for (DWORD i = 0; i < count; ++i) {
        char value[16];
        std::snprintf(value, sizeof value, "Port%u", static_cast<unsigned>(i));
        DWORD number = 0;
        if (!key.dword(value, &number)) continue;
        const std::string name = "COM" + std::to_string(number);
        if (name.size() <= kNameMax) names[i] = name;
    }
}

void read95(std::array<std::string, DRV_MAX_PORTS>& names) {
    constexpr char kPorts[] = "Enum\\Root\\Ports";
    const Key ports(kPorts);
    if (!ports.get()) return;
    unsigned count = 0;
    for (DWORD index = 0; count < DRV_MAX_PORTS; ++index) {
        char subkey[9] = {};
        if (RegEnumKeyA(ports.get(), index, subkey, 8) != ERROR_SUCCESS) break;
        const Key device((std::string(kPorts) + "\\" + subkey).c_str());
        std::string mfg;
        if (!device.text("Mfg", 16, &mfg) || mfg != "Halvane") continue;
        std::string name;
        if (device.text("PORTNAME", 8, &name) && name.size() <= kNameMax) names[count] = name;
        ++count;
    }
}

// Links made by this process and not yet removed, removed at exit: an engine that returns from
// its entry without closing the driver still leaves no links behind.
struct LinkRegistry {
    std::mutex lock;
    std::map<std::string, std::string> links;  // link -> target
    ~LinkRegistry() {
        for (const auto& [link, target] : links) removeIfOurs(link, target);
    }
    static void removeIfOurs(const std::string& link, const std::string& target) {
        char buffer[4096];
        const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
        if (n >= 0 && std::string(buffer, static_cast<std::size_t>(n)) == target)
            ::unlink(link.c_str());
    }
};

LinkRegistry& linkRegistry() {
    static LinkRegistry registry;
    return registry;
}

}  // namespace

std::array<std::string, DRV_MAX_PORTS> readPortNames() {
    std::array<std::string, DRV_MAX_PORTS> names;
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (GetVersionExA(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS)
        read95(names);
    else
        readNT(names);
    return names;
}

std::string portLinkDirectory() {
    const std::string dir = envOr("VSP_DEVDIR", runtimeDir() + "/dev");
    if (!makeDirectories(dir)) driverTrace("driver: cannot create " + dir);
    return dir;
}

bool makePortLink(const std::string& link, const std::string& target) {
    LinkRegistry& registry = linkRegistry();  // constructed before use, so destroyed after
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        driverTrace("driver: " + link + " exists and is not a link; left alone");
        return false;
    }
    // Made under a temporary name and renamed over the old one, so the path never disappears
    // for an application that looks for it while a stale link is replaced.
    const std::string temporary = link + ".new." + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0 ||
        ::rename(temporary.c_str(), link.c_str()) != 0) {
        driverTrace("driver: link " + link + " -> " + target + ": " + std::strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    std::lock_guard guard(registry.lock);
    registry.links[link] = target;
    return true;
}

void removePortLink(const std::string& link, const std::string& target) {
    LinkRegistry& registry = linkRegistry();
    std::lock_guard guard(registry.lock);
    LinkRegistry::removeIfOurs(link, target);
    registry.links.erase(link);
}

}  // namespace platform
