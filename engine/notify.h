// Asking the main window for a notice, from any thread. Worker threads wait until the main
// thread has taken the text (SendMessageA); on the main thread the request is a direct call.
#pragma once

#include "engine/engine.h"
#include "engine/notice.h"
#include "platform/windows.h"

// Sends `text` with `message` (TM_NOTICE, TM_NOTICE_ERR or TM_NOTICE_CONN) and the next notice
// word of display time `tenths` (NOTICE_STAYS, NOTICE_2_5S, ...) to the main window. Nothing when
// there is no main window.
void Notify(UINT message, BYTE tenths, const char* text);
// As Notify, formatting the text into 200 characters first.
void NotifyF(UINT message, BYTE tenths, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Closes the current notice box (TM_KILL_NOTICE with a new sequence number and no time).
void NotifyKill();
