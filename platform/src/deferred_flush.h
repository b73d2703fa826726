// Work a thread puts off so that more can be gathered into one system call (the pty driver
// gathers a port's consecutive writes), done before the thread blocks. So gathering never
// makes a byte wait for a timer or for more data: whatever blocks the thread (a receive on an
// empty socket, a wait, a sleep) first runs the thread's deferred flush.
#pragma once

namespace platform {

using FlushFunction = void (*)(void* owner);

// Puts off flush(owner) until this thread is about to block. A thread holds one deferred flush:
// deferring another owner's runs the one held first, so nothing is reordered between owners.
void deferFlush(FlushFunction flush, void* owner);
// Runs the calling thread's deferred flush, if any; cheap when there is none. Every call that
// may block a thread of the system calls it first, and a thread of CreateThread runs it when
// its routine returns.
void runDeferredFlush();
// True when the calling thread holds a deferred flush: a call that can tell whether it would
// block only at the price of a system call asks this first.
bool deferredFlushPending();
// Forgets the calling thread's deferred flush of owner, which was done another way (owner
// flushed it itself) or must not run any more (owner is going away).
void cancelDeferredFlush(void* owner);

}  // namespace platform
