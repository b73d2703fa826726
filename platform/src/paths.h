// Where the platform layer keeps its files: the runtime directory (window endpoints, named
// objects) and the registry database.
#pragma once

#include <string>

namespace platform {

// VSP_RUNTIME_DIR, else /run/vsp for root, else $XDG_RUNTIME_DIR/vsp, else /tmp/vsp-<uid>.
// Created with mode 0700 when missing.
std::string runtimeDir();

// Value of an environment variable, or the fallback when it is unset or empty.
std::string envOr(const char* name, const std::string& fallback);

// Creates a directory and its parents (mode 0700 for the ones created); true when it exists.
bool makeDirectories(const std::string& path);

}  // namespace platform
