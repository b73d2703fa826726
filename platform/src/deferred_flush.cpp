#include "deferred_flush.h"

namespace platform {

namespace {

struct DeferredFlush {
    FlushFunction flush = nullptr;
    void* owner = nullptr;
};

thread_local DeferredFlush deferred;

}  // namespace

void deferFlush(FlushFunction flush, void* owner) {
    if (deferred.flush && (deferred.flush != flush || deferred.owner != owner)) runDeferredFlush();
    deferred = {flush, owner};
}

void runDeferredFlush() {
    if (!deferred.flush) return;
    // Cleared first: the flush may block, and must not run itself again from there.
    const DeferredFlush pending = deferred;
    deferred = {};
    pending.flush(pending.owner);
}

bool deferredFlushPending() {
    return deferred.flush != nullptr;
}

void cancelDeferredFlush(void* owner) {
    if (deferred.owner == owner) deferred = {};
}

}  // namespace platform
