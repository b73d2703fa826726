// Connection streams: the control connections to device servers, shared by every port whose
// data connection goes to the same server.
#pragma once

#include "platform/windows.h"

struct CSPort;

// Creates the process-wide stream lock; once, at engine start-up.
int CSInit();
// Socket event of a stream, delivered to the main window as CS_MSG.
void CSOnMessage(DWORD eventWord, WPARAM socket);
