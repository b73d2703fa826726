// The process's handle table.
//
// Handle values are never reused within a run (a counter, not the object's address), so a
// stale handle kept by mistake fails with ERROR_INVALID_HANDLE instead of reaching a new object.
#include <mutex>
#include <unordered_map>

#include "kernel_object.h"
#include "platform/kernel.h"

namespace platform {
namespace {

struct HandleTable {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, KernelObject*> objects;
    std::uintptr_t next = 0x1000;
};

HandleTable& table() {
    static HandleTable* t = new HandleTable;  // never destroyed: threads may outlive main
    return *t;
}

}  // namespace

HANDLE registerHandle(KernelObject* object) {
    object->addRef();
    HandleTable& t = table();
    std::lock_guard guard(t.lock);
    const std::uintptr_t value = t.next;
    t.next += 4;
    t.objects.emplace(value, object);
    return reinterpret_cast<HANDLE>(value);
}

KernelObject* referenceHandle(HANDLE handle) {
    HandleTable& t = table();
    std::lock_guard guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.objects.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    it->second->addRef();
    return it->second;
}

}  // namespace platform

using platform::KernelObject;

BOOL CloseHandle(HANDLE object) {
    // The pseudo-handles of the current process (-1) and of its token (-4) need no closing.
    const auto value = reinterpret_cast<std::intptr_t>(object);
    if (value == -1 || value == -4) return TRUE;
    auto& t = platform::table();
    KernelObject* found = nullptr;
    {
        std::lock_guard guard(t.lock);
        auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(object));
        if (it != t.objects.end()) {
            found = it->second;
            t.objects.erase(it);
        }
    }
    if (!found) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    found->onHandleClosed();
    found->release();
    return TRUE;
}

HANDLE DuplicateObjectHandle(HANDLE object) {
    KernelObject* found = platform::referenceHandle(object);
    if (!found) return nullptr;
    HANDLE copy = platform::registerHandle(found);
    found->release();
    return copy;
}
