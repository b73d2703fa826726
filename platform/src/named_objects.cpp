// Named mutexes are machine-wide through a lock file per name under the runtime directory.
//
// Every process that holds the name keeps a shared flock on "<name>.lock". Whether the name is
// already held is decided under an exclusive flock on "<name>.guard": a process that can take
// the object file exclusively is the first holder, and downgrades to shared before the guard is
// released, so no two processes both see themselves as first. flock belongs to the open file, so
// a second open of the same name inside one process goes through the process's own table instead.
// What crosses processes is only the name's existence (ERROR_ALREADY_EXISTS); ownership and waits
// stay within the process, which is all the single-instance check needs.
#include "named_objects.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <string>

#include "paths.h"
#include "platform/kernel.h"
#include "unique_fd.h"

namespace platform {
namespace {

using FileDescriptor = UniqueFd;

class NamedMutex : public Mutex {
  public:
    NamedMutex(std::string name, FileDescriptor lockFile)
        : name_(std::move(name)), lockFile_(std::move(lockFile)) {}
    ~NamedMutex() override;

  private:
    std::string name_;
    FileDescriptor lockFile_;  // holds the shared flock while the object lives
};

struct NameTable {
    std::mutex lock;
    std::map<std::string, NamedMutex*> mutexes;  // weak: entries leave in ~NamedMutex
};

NameTable& names() {
    static NameTable* t = new NameTable;
    return *t;
}

NamedMutex::~NamedMutex() {
    NameTable& t = names();
    std::lock_guard guard(t.lock);
    auto it = t.mutexes.find(name_);
    if (it != t.mutexes.end() && it->second == this) t.mutexes.erase(it);
    // The lock file closes after this body, releasing the flock; a process that opens the name
    // between the erase above and that close still sees it as held, as on Windows while the
    // last handle is being closed.
}

// Object names become file names: keep letters, digits and a few safe characters.
std::string fileNameFor(const std::string& name) {
    std::string out;
    for (char c : name) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        out += safe ? c : '_';
    }
    return out;
}

}  // namespace

ObjectRef<Mutex> openNamedMutex(const char* rawName, bool* existed) {
    const std::string name(rawName);
    NameTable& t = names();
    std::lock_guard guard(t.lock);
    if (auto it = t.mutexes.find(name); it != t.mutexes.end()) {
        if (it->second->tryAddRef()) {
            *existed = true;
            return ObjectRef<Mutex>(it->second);
        }
        t.mutexes.erase(it);  // its destructor is waiting for the table lock
    }

    const auto dir = runtimeDir();
    if (!dir) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return {};
    }
    const std::string base = *dir + "/mutex-" + fileNameFor(name);
    constexpr int kFlags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    FileDescriptor guardFile(open((base + ".guard").c_str(), kFlags, 0600));
    FileDescriptor lockFile(open((base + ".lock").c_str(), kFlags, 0600));
    if (guardFile.get() < 0 || lockFile.get() < 0 || flock(guardFile.get(), LOCK_EX) != 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return {};
    }
    if (flock(lockFile.get(), LOCK_EX | LOCK_NB) == 0) {
        *existed = false;
        flock(lockFile.get(), LOCK_SH);
    } else {
        *existed = true;
        flock(lockFile.get(), LOCK_SH);
    }
    flock(guardFile.get(), LOCK_UN);

    auto* mutex = new NamedMutex(name, std::move(lockFile));
    t.mutexes.emplace(name, mutex);
    return ObjectRef<Mutex>(mutex);
}

}  // namespace platform
