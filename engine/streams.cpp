// Connection streams. The lock exists from start-up; streams themselves come with the control
// connection.
#include "engine/streams.h"

namespace {
HANDLE streamLock = nullptr;  // guards the stream list, channels and pending output
}

int CSInit() {
    streamLock = CreateMutexA(nullptr, FALSE, nullptr);
    return streamLock ? 0 : -1;
}

void CSOnMessage(DWORD /*eventWord*/, WPARAM /*socket*/) {}
