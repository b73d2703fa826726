#include "tools/devsim/named_netns.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>

namespace devsim {

bool inNamedNetworkNamespace() {
    // A namespace made with `ip netns add` is kept as a file under /run/netns; the initial
    // namespace is not (and the initial one cannot always be read: /proc/1 may belong to a
    // process beyond reach).
    struct stat self {};
    if (::stat("/proc/self/ns/net", &self) != 0) return false;
    DIR* dir = ::opendir("/run/netns");
    if (dir == nullptr) return false;
    bool named = false;
    while (const dirent* entry = ::readdir(dir)) {
        struct stat ns {};
        const std::string path = std::string("/run/netns/") + entry->d_name;
        if (entry->d_name[0] != '.' && ::stat(path.c_str(), &ns) == 0 && ns.st_ino == self.st_ino &&
            ns.st_dev == self.st_dev)
            named = true;
    }
    ::closedir(dir);
    return named;
}

}  // namespace devsim
