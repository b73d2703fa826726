// The per-port command thread, and the main-thread side of a network shutdown.
#pragma once

#include "platform/windows.h"

// Close reasons carried by TM_NETSHUT and shown by reportClosed.
constexpr WORD CLOSE_NET_ERROR = 0;     // network error in a pump thread or the connection manager
constexpr WORD CLOSE_LOCAL = 1;         // closed by the application or the engine
constexpr WORD CLOSE_BY_SERVER = 2;     // the server closed the connection
constexpr WORD CLOSE_INCOMPATIBLE = 3;  // the server's version is incompatible

DWORD WINAPI CmdThreadNT(LPVOID portIndex);
void ProcessCmds(DWORD bits, BYTE port);
// Called by the waits of a connection attempt: when the attempt is an open's on the port's
// command thread, takes what the application did meanwhile and holds it for after the attempt;
// a close among it sets the port's cancelConnect. Does nothing on any other thread.
void WatchCommandsDuringAttempt(BYTE port);
void finishNetShut(BYTE port, WORD reason);
void forceDisc(BYTE port);
// Tells the driver and the user, once per connection, that the port's connection closed.
void reportClosed(BYTE port, WORD reason);
