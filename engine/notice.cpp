// Notice boxes. The boxes themselves come with the notice dialog; until then requests are
// consumed and answered 0, and only the sequence counter and the owner are kept.
#include "engine/notice.h"

#include <atomic>

namespace {
std::atomic<unsigned> noticeSequence{0};
HWND noticeOwner = nullptr;  // main thread only
}  // namespace

void NoticeSetOwner(HWND window, HINSTANCE /*instance*/) {
    noticeOwner = window;
}

WORD NextNoticeWord(BYTE tenths) {
    const BYTE sequence = static_cast<BYTE>(++noticeSequence);
    return static_cast<WORD>((tenths << 8) | sequence);
}

void ShowNotice(WORD /*word*/, const char* /*text*/, int /*kind*/) {}

void KillNotice(WORD /*word*/) {}
