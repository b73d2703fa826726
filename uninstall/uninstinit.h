// The exports of libvspremove, which an uninstall program calls before it deletes the programs.
#pragma once

#include "platform/wintypes.h"

#define VSP_EXPORT __attribute__((visibility("default")))

// Stops the engine, deletes the printer port monitor and removes every trace of the redirector
// outside the program directory. Problems are reported in "Uninstall" boxes owned by `owner`;
// the other arguments are ignored. Always returns 0, so the uninstallation goes on.
extern "C" VSP_EXPORT int UninstInitialize(HWND owner, DWORD unused1, DWORD unused2);
// Does nothing; returns 0.
extern "C" VSP_EXPORT int UninstUnInitialize(DWORD unused1, DWORD unused2, DWORD unused3);
