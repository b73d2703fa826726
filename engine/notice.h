// Notice boxes: small always-on-top boxes that tell the user what the engine does, owned by the
// main thread, and the diagnostic trace.
#pragma once

#include "platform/windows.h"

enum NoticeKind { NOTICE_PLAIN = 0, NOTICE_OK = 1, NOTICE_CANCEL = 2 };

// Records the main window and instance that own the notice box (null at teardown).
void NoticeSetOwner(HWND window, HINSTANCE instance);
// Builds the next notice word: the engine-wide sequence number in the low byte, the display time
// in tenths of a second in the high byte.
WORD NextNoticeWord(BYTE tenths);
void ShowNotice(WORD word, const char* text, int kind);
void KillNotice(WORD word);
