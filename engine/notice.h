// Notice boxes: small always-on-top boxes that tell the user what the engine does, owned by the
// main thread, and the diagnostic trace.
//
// Any thread asks for a notice by sending TM_NOTICE, TM_NOTICE_ERR, TM_NOTICE_CONN or
// TM_KILL_NOTICE to the main window with a notice word (NextNoticeWord) and a text; the main
// window calls ShowNotice / KillNotice. Only the main thread touches the box and its state; the
// flags below are read and written by worker threads too.
#pragma once

#include <atomic>

#include "platform/windows.h"

enum NoticeKind { NOTICE_PLAIN = 0, NOTICE_OK = 1, NOTICE_CANCEL = 2 };

// Messages of the notice box, sent by the main thread to the box.
constexpr UINT NM_SHOW = WM_USER + 100;  // 1124: wParam notice word, lParam text or null
constexpr UINT NM_DIE = WM_USER + 101;   // 1125: wParam notice word

// Display times of the notice word's high byte, in tenths of a second (0: stays).
constexpr BYTE NOTICE_STAYS = 0;
constexpr BYTE NOTICE_2_5S = 0x19;
constexpr BYTE NOTICE_4S = 0x28;
constexpr BYTE NOTICE_5S = 0x32;

// Set by the Cancel button of a notice box; the connection manager clears it at the start of each
// connection attempt and stops when it is set.
extern std::atomic<BYTE> userCancel;

// Records the main window and instance that own the notice box. A new main window starts with a
// fresh notice state (no box, sequence numbers from 0); clearing the owner (teardown) destroys
// the box. Main thread only.
void NoticeSetOwner(HWND window, HINSTANCE instance);
// Builds the next notice word: the engine-wide sequence number in the low byte, the display time
// in tenths of a second in the high byte. Any thread.
WORD NextNoticeWord(BYTE tenths);
// Shows `text` in the notice box, creating a box of `kind` when there is none; nothing while
// "Silent" is set. Main thread only.
void ShowNotice(WORD word, const char* text, int kind);
// Closes the box (display time 0) or re-arms its display time. Main thread only.
void KillNotice(WORD word);
// The dialog procedure of every notice box.
INT_PTR CALLBACK NoticeProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Writes "    [<tick count>]vsprelay: " and the formatted message to the debugger output, as one
// line of at most 499 characters. Any thread.
void DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
