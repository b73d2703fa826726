// The process's handle table.
//
// Handle values are never reused within a run, so a stale handle kept by mistake fails with
// ERROR_INVALID_HANDLE instead of reaching a new object: a value names a slot and the slot's
// generation, and a slot takes a new generation each time it is given out again.
//
// Looking a handle up takes no lock: the engine's data path looks up the driver device and a
// request's event for every few bytes it moves, from several threads at once. Each slot has one
// atomic state word: its generation, whether its handle is open, and how many lookups are under
// way in it. A lookup counts itself in with a compare-and-swap that fails once the generation or
// the open bit changed, takes its own reference to the object and counts itself out. The handle's
// reference to the object is dropped, and the slot given out again, only by whoever brings the
// count to zero after the handle was closed: CloseHandle itself, or the last lookup under way.
// So a lookup never reads an object that a concurrent CloseHandle freed. Slots live in chunks
// that are never freed, so reading a stale slot is always safe.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "kernel_object.h"
#include "platform/kernel.h"

namespace platform {
namespace {

// A value is kFirstValue + 4 * (generation << kIndexBits | index): a multiple of four, as
// Windows' handles are, and never a small integer passed by mistake.
constexpr std::uintptr_t kFirstValue = 0x1000;
constexpr unsigned kIndexBits = 20;
constexpr std::uint32_t kChunkSlots = 256;
constexpr std::uint32_t kMaxSlots = 1u << kIndexBits;
constexpr std::uint32_t kMaxChunks = kMaxSlots / kChunkSlots;

// The state word: generation in the high half; the open bit and the count in the low half. The
// count is 1 for the open handle plus one per lookup under way.
constexpr std::uint64_t kOpen = std::uint64_t{1} << 31;
constexpr std::uint64_t kCountMask = kOpen - 1;
constexpr std::uint32_t kLastGeneration = 0xFFFFFFFF;

std::uint32_t generationOf(std::uint64_t state) {
    return static_cast<std::uint32_t>(state >> 32);
}

struct Slot {
    std::atomic<std::uint64_t> state{0};
    // Written only while the slot is free (count zero), before the state that publishes it.
    std::atomic<KernelObject*> object{nullptr};
};

struct Chunk {
    std::array<Slot, kChunkSlots> slots;
};

struct HandleTable {
    std::array<std::atomic<Chunk*>, kMaxChunks> chunks{};
    // Registration and the return of slots; never taken by a lookup.
    std::mutex lock;
    std::deque<std::uint32_t> free;  // oldest first, so generations grow slowly
    std::uint32_t used = 0;          // slots handed out at least once
};

HandleTable& table() {
    static HandleTable* t = new HandleTable;  // never destroyed: threads may outlive main
    return *t;
}

Slot* slotAt(HandleTable& t, std::uint32_t index) {
    Chunk* chunk = t.chunks[index / kChunkSlots].load(std::memory_order_acquire);
    return chunk ? &chunk->slots[index % kChunkSlots] : nullptr;
}

// What a handle value names: a slot and one of its generations.
struct Named {
    Slot* slot = nullptr;  // null when the value names no slot that exists
    std::uint32_t index = 0;
    std::uint32_t generation = 0;
};

Named named(HandleTable& t, HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value < kFirstValue || (value - kFirstValue) % 4 != 0) return {};
    const std::uint64_t key = (value - kFirstValue) / 4;
    if (key >> kIndexBits > kLastGeneration) return {};
    const auto index = static_cast<std::uint32_t>(key & (kMaxSlots - 1));
    return {slotAt(t, index), index, static_cast<std::uint32_t>(key >> kIndexBits)};
}

// Whether `state`, read from the slot a handle names, shows that handle open; otherwise sets
// ERROR_INVALID_HANDLE.
bool isOpen(const Named& name, std::uint64_t state) {
    if (name.slot && generationOf(state) == name.generation && (state & kOpen)) return true;
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

// A free slot's index, or false when the table is full. With t.lock held.
bool takeSlot(HandleTable& t, std::uint32_t* index) {
    if (!t.free.empty()) {
        *index = t.free.front();
        t.free.pop_front();
        return true;
    }
    if (t.used == kMaxSlots) return false;
    if (t.used % kChunkSlots == 0)
        t.chunks[t.used / kChunkSlots].store(new Chunk, std::memory_order_release);
    *index = t.used++;
    return true;
}

// The count of a closed handle's slot reached zero: nobody can reach the object through it any
// more. Drops the handle's reference and gives the slot out again (unless its generations are
// spent).
void retire(HandleTable& t, Slot& slot, std::uint32_t index, std::uint64_t state) {
    KernelObject* object = slot.object.exchange(nullptr, std::memory_order_acquire);
    if (generationOf(state) != kLastGeneration) {
        std::lock_guard guard(t.lock);
        t.free.push_back(index);
    }
    object->release();
}

// Counts one lookup or the open handle out of the slot; the last one out retires it.
void leave(HandleTable& t, Slot& slot, std::uint32_t index) {
    const std::uint64_t before = slot.state.fetch_sub(1, std::memory_order_acq_rel);
    if ((before & (kOpen | kCountMask)) == 1) retire(t, slot, index, before);
}

}  // namespace

HANDLE registerHandle(KernelObject* object) {
    HandleTable& t = table();
    std::uint32_t index = 0;
    {
        std::lock_guard guard(t.lock);
        if (!takeSlot(t, &index)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    object->addRef();
    Slot& slot = *slotAt(t, index);
    // A free slot's count is zero and nobody changes its state but us: a stale lookup's
    // compare-and-swap fails on the open bit.
    const std::uint32_t generation = generationOf(slot.state.load(std::memory_order_relaxed)) + 1;
    slot.object.store(object, std::memory_order_relaxed);
    slot.state.store(std::uint64_t{generation} << 32 | kOpen | 1, std::memory_order_release);
    const std::uint64_t key = std::uint64_t{generation} << kIndexBits | index;
    return reinterpret_cast<HANDLE>(kFirstValue + 4 * key);
}

namespace {

// Counts a call in on a live handle and returns its object, or null (with ERROR_INVALID_HANDLE
// as last error). Until leaveHandle, the handle's own reference keeps the object alive, even
// when another thread closes the handle meanwhile.
KernelObject* enterHandle(HANDLE handle, HandleEntry* entry) {
    const Named name = named(table(), handle);
    std::uint64_t state = name.slot ? name.slot->state.load(std::memory_order_acquire) : 0;
    do {
        if (!isOpen(name, state)) return nullptr;
    } while (!name.slot->state.compare_exchange_weak(state, state + 1, std::memory_order_acquire));
    *entry = HandleEntry{name.slot, name.index};
    return name.slot->object.load(std::memory_order_relaxed);
}

void leaveHandle(const HandleEntry& entry) {
    leave(table(), *static_cast<Slot*>(entry.slot), entry.index);
}

// A handle that one thread's calls went through, still counted in on its slot, so that the count
// held keeps the slot's generation (and the object) while the thread reads only the open bit.
struct KeptHandle {
    HANDLE handle = nullptr;
    Slot* slot = nullptr;
    std::uint32_t index = 0;
    int inUse = 0;  // calls of this thread using it now: not let go before they end
};

// Emptied before the count goes: the last one out frees the object, whose destructor may make
// calls of its own on this thread.
void letGo(KeptHandle& kept) {
    if (!kept.slot) return;
    const KeptHandle gone = std::exchange(kept, KeptHandle{});
    leave(table(), *gone.slot, gone.index);
}

// A few places: the engine's pump threads each go through the driver device and one event.
struct KeptHandles {
    std::array<KeptHandle, 4> places;
    unsigned next = 0;  // the place to take next when none is free
    KeptHandles() = default;
    KeptHandles(const KeptHandles&) = delete;
    KeptHandles& operator=(const KeptHandles&) = delete;
    ~KeptHandles() {
        for (KeptHandle& kept : places) letGo(kept);
    }
    KeptHandle* find(HANDLE handle) {
        for (KeptHandle& kept : places)
            if (kept.slot && kept.handle == handle) return &kept;
        return nullptr;
    }
    // Keeps `fresh` in a place not in use, and lets go of what that place kept (after, so the
    // places are consistent whatever freeing that does). Null when every place is in use.
    KeptHandle* keep(const KeptHandle& fresh) {
        for (unsigned i = 0; i < places.size(); ++i) {
            KeptHandle& kept = places[(next + i) % places.size()];
            if (kept.inUse) continue;
            next = (next + i + 1) % places.size();
            KeptHandle old = std::exchange(kept, fresh);
            letGo(old);
            return &kept;
        }
        return nullptr;
    }
};

thread_local KeptHandles keptHandles;

}  // namespace

KernelObject* enterHandleCall(HANDLE handle, HandleEntry* entry) {
    KeptHandles& mine = keptHandles;
    if (KeptHandle* kept = mine.find(handle)) {
        if (!(kept->slot->state.load(std::memory_order_acquire) & kOpen)) {
            // Closed by another thread since: nothing more reaches the object through it.
            if (!kept->inUse) letGo(*kept);
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        ++kept->inUse;
        *entry = HandleEntry{kept->slot, kept->index, kept};
        return kept->slot->object.load(std::memory_order_relaxed);
    }
    KernelObject* object = enterHandle(handle, entry);
    if (!object) return nullptr;
    entry->kept = mine.keep(KeptHandle{handle, static_cast<Slot*>(entry->slot), entry->index, 1});
    return object;
}

void leaveHandleCall(const HandleEntry& entry, bool forget) {
    auto* kept = static_cast<KeptHandle*>(entry.kept);
    if (!kept) return leaveHandle(entry);
    if (--kept->inUse == 0 && forget) letGo(*kept);
}

KernelObject* referenceHandle(HANDLE handle) {
    HandleEntry entry;
    KernelObject* object = enterHandle(handle, &entry);
    if (!object) return nullptr;
    object->addRef();
    leaveHandle(entry);
    return object;
}

}  // namespace platform

using platform::KernelObject;

BOOL CloseHandle(HANDLE object) {
    // The pseudo-handles of the current process (-1) and of its token (-4) need no closing.
    const auto value = reinterpret_cast<std::intptr_t>(object);
    if (value == -1 || value == -4) return TRUE;
    auto& t = platform::table();
    const platform::Named name = platform::named(t, object);
    std::uint64_t state = name.slot ? name.slot->state.load(std::memory_order_acquire) : 0;
    // Closed from here on: no new lookup gets in, and no second close.
    do {
        if (!platform::isOpen(name, state)) return FALSE;
    } while (!name.slot->state.compare_exchange_weak(state, state & ~platform::kOpen,
                                                     std::memory_order_acq_rel));
    // The handle's reference still holds the object until the count drops below.
    name.slot->object.load(std::memory_order_relaxed)->onHandleClosed();
    // This thread's calls let go of it at once; other threads' at their next call on it.
    if (platform::KeptHandle* kept = platform::keptHandles.find(object); kept && !kept->inUse)
        platform::letGo(*kept);
    platform::leave(t, *name.slot, name.index);
    return TRUE;
}

HANDLE DuplicateObjectHandle(HANDLE object) {
    KernelObject* found = platform::referenceHandle(object);
    if (!found) return nullptr;
    HANDLE copy = platform::registerHandle(found);
    found->release();
    return copy;
}
