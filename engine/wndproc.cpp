// The main window's procedure: every private message of the engine.
#include "engine/cmdthread.h"
#include "engine/engine.h"
#include "engine/notice.h"
#include "engine/streams.h"

namespace {

// The port index is the low byte of wParam; for example, 0x0105 gives port 5.
BYTE portOf(WPARAM wParam) {
    return static_cast<BYTE>(wParam & 0xFF);
}
WORD noticeWord(WPARAM wParam) {
    return static_cast<WORD>(wParam & 0xFFFF);
}
// For notice messages, lParam holds the address of the notice text.
const char* textOf(LPARAM lParam) {
    return reinterpret_cast<const char*>(lParam);
}

}  // namespace

LRESULT CALLBACK EngineWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE:
            NoticeSetOwner(window, hInstance);
            return 0;
        // The quit is posted last, so the message loop ends only after teardown and after the
        // notice owner is cleared.
        case WM_DESTROY:
            teardown();
            NoticeSetOwner(nullptr, nullptr);
            PostQuitMessage(0);
            return 0;
        case WM_TIMER:
            return 0;
        case TM_NOTICE:
            ShowNotice(noticeWord(wParam), textOf(lParam), NOTICE_PLAIN);
            return 0;
        case TM_NOTICE_ERR:
            ShowNotice(noticeWord(wParam), textOf(lParam), NOTICE_OK);
            return 0;
        case TM_NOTICE_CONN:
            ShowNotice(noticeWord(wParam), textOf(lParam), NOTICE_CANCEL);
            return 0;
        case TM_KILL_NOTICE:
            KillNotice(noticeWord(wParam));
            return 0;
        case TM_PREP_DISC:
            // The notice appears only when the timer could be set.
            if (SetTimer(window, kPrepDiscTimer, kPrepDiscMs, nullptr))
                ShowNotice(NextNoticeWord(0), "Preparing to disconnect.", NOTICE_PLAIN);
            return 0;
        case TM_UNUSED_1178:
        case TM_SOCK_EVENT:
            return 0;
        case TM_PORT_STATUS:
            // ReplyMessage hands the status to the thread that sent the message, which resumes at
            // once.
            ReplyMessage(PortStatus(portOf(wParam)));
            return 0;
        case TM_PORT_BYTES:
            ReplyMessage(PortBytes(portOf(wParam), lParam));
            return 0;
        case TM_FORCE_DISC:
            // The reply comes only after forceDisc returns, so the sender waits for the
            // disconnection.
            forceDisc(portOf(wParam));
            ReplyMessage(0);
            return 0;
        case TM_NETSHUT:
            // Here the operands are swapped: the port is in lParam's low byte and the notice word
            // is in wParam.
            finishNetShut(static_cast<BYTE>(lParam & 0xFF), static_cast<WORD>(wParam & 0xFFFF));
            return 0;
        case CS_MSG:
            // lParam carries the event in its low word and the error in its high word; wParam is
            // the socket.
            CSOnMessage(static_cast<DWORD>(lParam), wParam);
            return DefWindowProcA(window, message, wParam, lParam);
        default:
            return DefWindowProcA(window, message, wParam, lParam);
    }
}
