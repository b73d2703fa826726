#include "driver_pty_links.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// As the engine reads the port list: a number only when stored as one, and a value of another
// type is said to be ignored rather than read some other way.
bool portListNumber(const Key& key, const char* name, DWORD* value) {
    DWORD size = sizeof *value;
    const LSTATUS status =
        key ? RegGetValueA(key.get(), nullptr, name, RRF_RT_REG_DWORD, nullptr, value, &size)
            : ERROR_FILE_NOT_FOUND;
    if (status == ERROR_UNSUPPORTED_TYPE || status == ERROR_DATATYPE_MISMATCH)
        std::fprintf(stderr, "driver: %s is not a REG_DWORD; ignored\n", name);
    return status == ERROR_SUCCESS;
}

constexpr std::size_t kNameMax = 7;  // the engine's COM names are at most 7 characters

void readNT(std::array<std::string, DRV_MAX_PORTS>& names) {
    const Key key(DRV_SERVICE_KEY);
    DWORD count = 0;
    if (!portListNumber(key, "NumPorts", &count)) return;
    if (count > DRV_MAX_PORTS) count = DRV_MAX_PORTS;
    for (DWORD i = 0; i < count; ++i) {
        char value[16];
        std::snprintf(value, sizeof value, "Port%u", static_cast<unsigned>(i));
        DWORD number = 0;
        if (!portListNumber(key, value, &number)) continue;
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
    // One name, one link: a later port of the same name would take the link from the first.
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t first = 0; first < i && !names[i].empty(); ++first) {
            if (names[first] != names[i]) continue;
            std::fprintf(stderr, "driver: port %zu is %s as port %zu is; port %zu has no link\n", i,
                         names[i].c_str(), first, i);
            names[i].clear();
        }
    }
    return names;
}

std::optional<gid_t> serialGroup() {
    group entry{};
    group* found = nullptr;
    char buffer[4096];
    if (getgrnam_r(kSerialGroup, &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return std::nullopt;
    return found->gr_gid;
}

std::optional<std::string> portLinkDirectory() {
    std::string dir;
    if (const char* set = std::getenv("VSP_DEVDIR"); set && *set) {
        dir = set;
    } else if (auto runtime = runtimeDir()) {
        dir = *runtime + "/dev";
    } else {
        return std::nullopt;  // the runtime directory's problem has been reported
    }
    // Whoever may write to it could point a port's name at a terminal of their own.
    const auto group = serialGroup();
    if (auto problem = ownDirectoryProblem(dir, group ? 0750 : 0755, false,
                                           group.value_or(static_cast<gid_t>(-1)))) {
        std::fprintf(stderr, "port directory %s: %s\n", dir.c_str(), problem->c_str());
        return std::nullopt;
    }
    return dir;
}

void shareWithSerialGroup(const std::string& slave) {
    // grantpt leaves the slave to its owner and the tty group (write access for messages); an
    // application's user reaches it through the serial group instead, as a serial device.
    const auto group = serialGroup();
    const bool grouped = group && ::chown(slave.c_str(), static_cast<uid_t>(-1), *group) == 0;
    if (::chmod(slave.c_str(), grouped ? 0660 : 0600) != 0)
        driverTrace("driver: " + slave + ": chmod: " + std::strerror(errno));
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
