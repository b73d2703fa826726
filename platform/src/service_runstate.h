// Run states of services: one file per service under $VSP_RUNTIME_DIR/services, so that every
// process sees the same state until the machine restarts (see services.h for the format).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace platform::services {

enum class OnStop { Stop, Pending, Refuse };

struct RunState {
    DWORD state = 1;  // SERVICE_STOPPED
    DWORD checkpoint = 0;
    DWORD waitHint = 0;
    OnStop onStop = OnStop::Stop;
    bool advance = false;
    DWORD stopAfter = 0;  // 0: a stop-pending service never stops by itself
    DWORD queries = 0;    // status queries seen while stop-pending, for stopAfter
};

// Reads a run-state line; nullopt when a field is unknown or its value is not valid.
std::optional<RunState> parseRunState(std::string_view line);
std::string formatRunState(const RunState& state);

// Reads the service's state (`initial` when it has no file yet), lets `change` alter it and
// writes it back, all under an exclusive lock on the file. False when the file cannot be used.
bool updateRunState(std::string_view service, const RunState& initial,
                    const std::function<void(RunState&)>& change, RunState* result);
// Replaces the service's state.
bool writeRunState(std::string_view service, const RunState& state);
// Forgets the service's state (its record was deleted).
void removeRunState(std::string_view service);

}  // namespace platform::services
