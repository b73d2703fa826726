#include "engine/notify.h"

#include <cstdarg>
#include <cstdio>

#include "engine/notice.h"

namespace {
// Room for every notice text: the longest format with a 47-character address and a COM name.
constexpr int kNoticeTextSize = 200;
}  // namespace

void Notify(UINT message, BYTE tenths, const char* text) {
    const HWND window = hMainWnd;
    if (!window) return;
    SendMessageA(window, message, NextNoticeWord(tenths), reinterpret_cast<LPARAM>(text));
}

void NotifyF(UINT message, BYTE tenths, const char* format, ...) {
    char text[kNoticeTextSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Notify(message, tenths, text);
}

void NotifyKill() {
    const HWND window = hMainWnd;
    if (!window) return;
    SendMessageA(window, TM_KILL_NOTICE, NextNoticeWord(NOTICE_STAYS), 0);
}
