// The driver's trace: one line on standard error while VSP_TRACE is set, as debugger output
// would be seen only when someone listens.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace platform {

inline void driverTrace(const std::string& line) {
    if (std::getenv("VSP_TRACE")) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace platform
