// The uninstaller's steps (used by UninstInitialize).
#pragma once

#include "common/reportsink.h"
#include "platform/services.h"

inline constexpr char ENGINE_WINDOW_NAME[] = "vsprelay";
inline constexpr char PORT_MONITOR_NAME[] = "Zaruvi Dirizodovu";

// Posts WM_DESTROY to the engine's window and waits a few seconds for it to go, then deletes the
// printer port monitor.
void StopEngineAndMonitor(const Reporter& report);
// NT family: the engine and driver services, then RemoveAllDeviceManagerKeysNT.
void UndoitNT(const Reporter& report);
// Waits (bounded) while the service is stop-pending and its checkpoint advances within its wait
// hint. Returns 0 when it ends running, else 1.
int WaitServiceStopped(const Reporter& report, SC_HANDLE service);
// Empties the settings key and deletes the driver key, the legacy entry and every device-manager
// instance and class key of ours with their Ports values. Returns -1 when the privilege could not
// be enabled, else the last registry result.
int RemoveAllDeviceManagerKeysNT(const Reporter& report);
// 95 family: every root-enumerated port device of ours with its driver key.
void Undoit95(const Reporter& report);
