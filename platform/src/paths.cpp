#include "paths.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace platform {
namespace {

// The longest window endpoint name below the runtime directory, "/windows/.t-<pid>-<id>" with a
// pid of up to 10 digits and a window id of up to 20: the whole path must fit a Unix socket
// address with its terminating zero.
constexpr std::size_t kEndpointSuffixMax = sizeof "/windows/.t-" - 1 + 10 + 1 + 20;
constexpr std::size_t kRuntimeDirMax = sizeof(sockaddr_un{}.sun_path) - 1 - kEndpointSuffixMax;

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

void reportOnce(const std::string& dir, const std::string& why) {
    struct Reported {
        std::mutex lock;
        std::set<std::string> paths;  // guarded by lock
    };
    static auto* reported = new Reported;  // never destroyed: threads may ask during exit
    std::lock_guard guard(reported->lock);
    if (reported->paths.insert(dir).second)
        std::fprintf(stderr, "runtime directory %s: %s\n", dir.c_str(), why.c_str());
}

struct RuntimeDirChoice {
    std::string path;
    bool shared;  // the /tmp fallback, in a directory where every user may make names
};

RuntimeDirChoice chooseRuntimeDir() {
    if (const char* set = std::getenv("VSP_RUNTIME_DIR"); set && *set) return {set, false};
    if (geteuid() == 0) return {"/run/vsp", false};
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
        return {std::string(xdg) + "/vsp", false};
    return {"/tmp/vsp-" + std::to_string(geteuid()), true};
}

}  // namespace

std::string envOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

bool makeDirectories(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash)))
        return false;
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

std::string runtimeDirPath() {
    return chooseRuntimeDir().path;
}

std::optional<std::string> ownDirectoryProblem(const std::string& dir, mode_t mode, bool shared,
                                               gid_t group) {
    const auto slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirectories(dir.substr(0, slash)))
        return "its parent directory cannot be made (" + std::string(std::strerror(errno)) + ")";
    // Whatever the umask, the mode is set once made; a group that cannot be given is not.
    if (mkdir(dir.c_str(), 0700) == 0) {
        if (group != static_cast<gid_t>(-1) &&
            chown(dir.c_str(), static_cast<uid_t>(-1), group) != 0)
            mode &= ~static_cast<mode_t>(070);
        chmod(dir.c_str(), mode);
    } else if (errno != EEXIST) {
        return "cannot be made (" + std::string(std::strerror(errno)) + ")";
    }
    // In a shared directory the name may be another user's link to anywhere: not followed.
    struct stat st {};
    if ((shared ? lstat(dir.c_str(), &st) : stat(dir.c_str(), &st)) != 0)
        return std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return S_ISLNK(st.st_mode) ? "a symbolic link, not a directory of our own"
                                   : "not a directory";
    if (st.st_uid != geteuid())
        return "owned by user " + std::to_string(st.st_uid) + ", not by user " +
               std::to_string(geteuid()) + " who runs this program";
    if (st.st_mode & (shared ? 077 : 022))
        return "open to other users (mode " + octal(st.st_mode) + ", expected " + octal(mode) + ")";
    // A directory left by an older version or made by hand at 0700 would keep the ports' links out
    // of reach of the users it is meant to serve: it gets the traverse bits it should have. Only
    // bits are added, never taken, so a choice of the administrator's to open it more stays.
    const mode_t traverse = mode & 0111;
    if ((st.st_mode & traverse) != traverse &&
        chmod(dir.c_str(), (st.st_mode & 07777) | traverse) != 0)
        return "cannot be made traversable (" + std::string(std::strerror(errno)) + ")";
    return std::nullopt;
}

std::optional<std::string> runtimeDirProblem(const std::string& dir, bool shared) {
    if (dir.size() > kRuntimeDirMax)
        return "too long for the window endpoints' socket names (at most " +
               std::to_string(kRuntimeDirMax) + " characters)";
    // Root's directory is traversable by all, so that the ports' links below it can be reached;
    // what lies in it keeps its own modes.
    return ownDirectoryProblem(dir, geteuid() == 0 && !shared ? 0711 : 0700, shared);
}

std::optional<std::string> runtimeDir() {
    const RuntimeDirChoice choice = chooseRuntimeDir();
    if (auto problem = runtimeDirProblem(choice.path, choice.shared)) {
        reportOnce(choice.path, *problem);
        return std::nullopt;
    }
    return choice.path;
}

}  // namespace platform
