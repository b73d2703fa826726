// Machine-wide named mutexes.
#pragma once

#include "waitable.h"

namespace platform {

// Opens the named mutex of this process, creating it when needed. *existed tells whether the
// name was already held, by this process or by another one. Null (with the last error set) when
// the runtime directory cannot be used.
ObjectRef<Mutex> openNamedMutex(const char* name, bool* existed);

}  // namespace platform
