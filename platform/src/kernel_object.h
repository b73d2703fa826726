// The object model behind HANDLE, shared by every part of the platform layer that hands out
// handles (kernel objects, the driver device, ...).
//
// Every object is reference-counted. A handle is a counted reference registered in the process's
// handle table; CloseHandle unregisters it, and its reference is dropped once no call that went
// through the handle uses it any more (HandleCall). Code that keeps using an object after its
// handle may be closed (a thread waiting on it, a pending driver request) holds a reference of
// its own through ObjectRef.
#pragma once

#include <atomic>
#include <cstdint>
#include <typeinfo>
#include <utility>

#include "platform/wintypes.h"

namespace platform {

class KernelObject {
  public:
    KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;
    virtual ~KernelObject() = default;

    void addRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    // Takes a reference unless the object is already on its way out (count reached zero); for
    // weak tables that find objects by name.
    bool tryAddRef() {
        int n = refs_.load(std::memory_order_relaxed);
        while (n > 0)
            if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
        return false;
    }
    void release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    // Called when a handle to the object is closed, before the reference is dropped; the driver
    // device uses it to cancel what the closing process left pending.
    virtual void onHandleClosed() {}

  private:
    std::atomic<int> refs_{1};
};

// A counted reference: the object stays alive while an ObjectRef holds it.
template <typename T>
class ObjectRef {
  public:
    ObjectRef() = default;
    explicit ObjectRef(T* adopted) : p_(adopted) {}
    ObjectRef(const ObjectRef& other) : p_(other.p_) {
        if (p_) p_->addRef();
    }
    ObjectRef(ObjectRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ObjectRef& operator=(ObjectRef other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~ObjectRef() {
        if (p_) p_->release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    T* p_ = nullptr;
};

// Registers a new handle for the object (taking one more reference) and returns it; null with
// ERROR_NOT_ENOUGH_MEMORY when the table is full.
HANDLE registerHandle(KernelObject* object);

// Looks up a live handle and returns a counted reference to its object, or an empty reference
// (with ERROR_INVALID_HANDLE as last error) when the handle is not live or not of type T.
template <typename T>
ObjectRef<T> lookupHandle(HANDLE handle);

// Implementation detail of lookupHandle: a counted reference to the object behind a live
// handle, or null.
KernelObject* referenceHandle(HANDLE handle);

// Where a call entered the handle table (enterHandleCall); opaque to the caller.
struct HandleEntry {
    void* slot = nullptr;
    std::uint32_t index = 0;
    void* kept = nullptr;  // the calling thread's place that keeps the handle
};

// Of type T, or null.
template <typename T>
T* objectAs(KernelObject* object) {
    // Most lookups name the object's own class (an event for SetEvent, the device for each
    // driver request): that is one comparison, where dynamic_cast walks the class graph.
    if (typeid(*object) == typeid(T)) return static_cast<T*>(object);
    return dynamic_cast<T*>(object);
}

template <typename T>
ObjectRef<T> lookupHandle(HANDLE handle) {
    KernelObject* object = referenceHandle(handle);
    if (!object) return {};
    if (T* typed = objectAs<T>(object)) return ObjectRef<T>(typed);
    object->release();
    SetLastError(ERROR_INVALID_HANDLE);
    return {};
}

// The object behind a handle for the length of one call on it (enterHandleCall), for the calls
// the data path makes for every few bytes (a driver request, setting its event). Each thread
// keeps the handles its last such calls went through counted in on their slots, so the next call
// on the same handle only reads the slot's state: no atomic write, and no reference of its own.
// A handle closed meanwhile fails as invalid; its object goes once no thread keeps it (each
// thread lets go at its next call on that handle, when its few places are needed for other
// handles, or when it ends; a close lets go of the closing thread's at once).
KernelObject* enterHandleCall(HANDLE handle, HandleEntry* entry);
// `forget`: the thread need not keep the handle (a call that refused its object), so a closed
// handle's object is not held up by a call that never used it.
void leaveHandleCall(const HandleEntry& entry, bool forget = false);

// Empty (with ERROR_INVALID_HANDLE as last error) when the handle is not live or not of type T.
template <typename T>
class HandleCall {
  public:
    explicit HandleCall(HANDLE handle) {
        KernelObject* object = enterHandleCall(handle, &entry_);
        if (!object) return;
        object_ = objectAs<T>(object);
        if (object_) return;
        leaveHandleCall(entry_, true);
        SetLastError(ERROR_INVALID_HANDLE);
    }
    ~HandleCall() {
        if (object_) leaveHandleCall(entry_);
    }
    HandleCall(const HandleCall&) = delete;
    HandleCall& operator=(const HandleCall&) = delete;

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    HandleEntry entry_;
    T* object_ = nullptr;
};

}  // namespace platform
