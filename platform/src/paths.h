// Where the platform layer keeps its files: the runtime directory (window endpoints, named
// objects, the ports' links) and the registry database.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

// The runtime directory's name: VSP_RUNTIME_DIR, else /run/vsp for root, else
// $XDG_RUNTIME_DIR/vsp, else /tmp/vsp-<uid>. Nothing is checked or created: for looking only.
std::string runtimeDirPath();

// The runtime directory, created when missing (mode 0700; 0711 for root's /run/vsp so that the
// ports' links below it can be reached) and checked before anything is made in it: it must be a
// directory owned by this user that no other user may write to, and the shared /tmp fallback
// must be ours alone and not a link. Every file made in it depends on that, since whoever may
// write to the directory may swap those files. None when unusable; the reason is written once
// per path on standard error ("runtime directory PATH: REASON").
std::optional<std::string> runtimeDir();

// Why `dir` cannot serve as the runtime directory, or none when it can; creates it when missing.
// `shared`: it lies in a directory that other users may write to (the /tmp fallback).
std::optional<std::string> runtimeDirProblem(const std::string& dir, bool shared);

// Why `dir` cannot hold files that others must not swap, or none when it can: it must be a
// directory owned by this user that no other user may write to (in a `shared` parent: not a
// link, and closed to all others). Made when missing, with its parents, as `mode` and, where the
// group can be given, `group`.
std::optional<std::string> ownDirectoryProblem(const std::string& dir, mode_t mode, bool shared,
                                               gid_t group = static_cast<gid_t>(-1));

// Value of an environment variable, or the fallback when it is unset or empty.
std::string envOr(const char* name, const std::string& fallback);

// Creates a directory and its parents (mode 0700 for the ones created); true when it exists.
bool makeDirectories(const std::string& path);

}  // namespace platform
