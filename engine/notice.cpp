// Notice boxes and the diagnostic trace.
//
// Threads: the main thread owns the one notice box and every piece of state below that is not an
// atomic (it runs ShowNotice, KillNotice and NoticeProc). Worker threads reach it only by
// SendMessageA to the main window, and wait meanwhile, so the text they pass stays valid. The
// senders' sequence counter, userCancel and "Silent" are shared with the workers: atomics.
#include "engine/notice.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "engine/ports.h"

std::atomic<BYTE> userCancel{0};

namespace {

constexpr char kCaption[] = "Dar Eziv Uzidirered";
constexpr char kProgramName[] = "vsprelay";
constexpr int kTextId = 0xFFFF;              // the text control of every notice template
constexpr UINT_PTR kDisplayTimer = 1;        // ends the box when the display time is over
constexpr DWORD kMergeMs = 700;              // a text this soon after the last one joins it
constexpr std::size_t kPrevTextMax = 119;    // what is kept of the previous text
constexpr std::size_t kShortPairLimit = 90;  // two texts shorter than this together: blank line
constexpr std::size_t kTraceSize = 500;      // one trace line, with its terminating zero

constexpr DWORD kBoxStyle =
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | WS_VISIBLE;
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

// Template 3: plain notice.
constexpr DialogItem kPlainItems[] = {
    {DialogItemClass::Static, kChild | SS_CENTER, 20, 8, 200, 36, kTextId, ""},
};
// Template 4: notice with OK.
constexpr DialogItem kOkItems[] = {
    {DialogItemClass::Static, kChild | SS_CENTER, 20, 8, 200, 36, kTextId, ""},
    {DialogItemClass::Button, kChild | WS_TABSTOP | BS_PUSHBUTTON, 88, 44, 50, 14, IDOK, "OK"},
};
// Template 6: connection attempt with Cancel.
constexpr DialogItem kCancelItems[] = {
    {DialogItemClass::Static, kChild | SS_LEFT, 36, 8, 160, 32, kTextId, ""},
    {DialogItemClass::Button, kChild | WS_TABSTOP | BS_PUSHBUTTON, 88, 40, 50, 14, IDCANCEL,
     "Cancel"},
};

// Indexed by notice kind.
constexpr DialogTemplate kTemplates[] = {
    {kBoxStyle | WS_MINIMIZEBOX, 0, 99, 73, 233, 53, kCaption, "MS Sans Serif", 8, kPlainItems},
    {kBoxStyle | WS_MINIMIZEBOX, 0, 99, 73, 233, 67, kCaption, "MS Sans Serif", 8, kOkItems},
    {kBoxStyle, WS_EX_TOPMOST | WS_EX_DLGMODALFRAME, 99, 73, 227, 59, kCaption, "MS Sans Serif", 8,
     kCancelItems},
};

std::atomic<unsigned> noticeSequence{0};  // the senders' counter, engine-wide

// Main thread only.
HINSTANCE noticeInstance = nullptr;
HWND noticeBox = nullptr;         // null when there is none
HWND activeAtCreation = nullptr;  // focus goes back to it
BYTE lastSequence = 0;            // the last accepted sequence number
std::string previousText;         // at most kPrevTextMax characters
DWORD previousTick = 0;           // when previousText was shown

BYTE sequenceOf(WPARAM word) {
    return static_cast<BYTE>(word & 0xFF);
}
BYTE tenthsOf(WPARAM word) {
    return static_cast<BYTE>((word >> 8) & 0xFF);
}

// A request is taken when its number is ahead of the last accepted one: 1 to 126 ahead, or so
// far behind that the counter must have wrapped past 255.
bool acceptSequence(WPARAM word) {
    const int d = static_cast<int>(sequenceOf(word)) - static_cast<int>(lastSequence);
    if ((d >= 1 && d <= 126) || d <= -129) {
        lastSequence = sequenceOf(word);
        return true;
    }
    return false;
}

// Builds what the box shows for a new text: a text marked with '!' stands alone; a text that
// follows the previous one within 700 ms is shown below it.
void showText(HWND box, const char* text) {
    const DWORD now = GetTickCount();
    std::string display;
    std::string_view shown = text;
    if (!shown.empty() && shown.front() == '!') {
        shown.remove_prefix(1);
        display = "\n" + std::string(shown);
    } else if (now - previousTick < kMergeMs) {
        if (previousText.size() + shown.size() < kShortPairLimit)
            display = "\n" + previousText + "\n" + std::string(shown);
        else
            display = previousText + "\n" + std::string(shown);
    } else {
        display = "\n" + std::string(shown);
    }
    SetDlgItemTextA(box, kTextId, display.c_str());
    previousText.assign(shown.substr(0, kPrevTextMax));
    previousTick = now;
}

// OK and Cancel: the box is forgotten and, as it is never shown again, destroyed.
void forgetBox(HWND box, INT_PTR result) {
    if (noticeBox == box) noticeBox = nullptr;
    EndDialog(box, result);
    DestroyWindow(box);
}

}  // namespace

void NoticeSetOwner(HWND window, HINSTANCE instance) {
    if (IsWindow(noticeBox)) DestroyWindow(noticeBox);
    noticeBox = nullptr;
    noticeInstance = instance;
    if (window) {
        activeAtCreation = nullptr;
        lastSequence = 0;
        previousText.clear();
        previousTick = 0;
        noticeSequence = 0;
    }
}

WORD NextNoticeWord(BYTE tenths) {
    const BYTE sequence = static_cast<BYTE>(++noticeSequence);
    return static_cast<WORD>((tenths << 8) | sequence);
}

void ShowNotice(WORD word, const char* text, int kind) {
    if (silent.load() != 0) return;
    if (!IsWindow(noticeBox)) {
        previousText.clear();
        activeAtCreation = GetActiveWindow();
        const int index = kind >= NOTICE_PLAIN && kind <= NOTICE_CANCEL ? kind : NOTICE_PLAIN;
        noticeBox =
            CreateDialogIndirectParamA(noticeInstance, &kTemplates[index], nullptr, NoticeProc, 0);
    }
    SendMessageA(noticeBox, NM_SHOW, word, reinterpret_cast<LPARAM>(text));
    ShowWindow(noticeBox, SW_SHOWNORMAL);
}

void KillNotice(WORD word) {
    if (!IsWindow(noticeBox)) return;
    SendMessageA(noticeBox, tenthsOf(word) != 0 ? NM_SHOW : NM_DIE, word, 0);
}

INT_PTR CALLBACK NoticeProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            SetWindowPos(box, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
            SetDlgItemTextA(box, kTextId, " ");
            return 0;
        case NM_SHOW:
            if (acceptSequence(wParam)) {
                if (lParam) showText(box, reinterpret_cast<const char*>(lParam));
                if (tenthsOf(wParam) != 0)
                    SetTimer(box, kDisplayTimer, tenthsOf(wParam) * 100u, nullptr);
            }
            return 1;
        case NM_DIE:
            if (acceptSequence(wParam)) EndDialog(box, 0);  // hidden and kept for reuse
            return 1;
        case WM_TIMER:
            KillTimer(box, kDisplayTimer);
            EndDialog(box, 0);
            return 1;
        case WM_LBUTTONDOWN:
            if (GetActiveWindow() == box) SetActiveWindow(activeAtCreation);
            return 1;
        case WM_COMMAND:
            switch (wParam & 0xFFFF) {
                case IDOK:
                    forgetBox(box, IDOK);
                    return 1;
                case IDCANCEL:
                    if (noticeBox == box) noticeBox = nullptr;
                    userCancel = 1;
                    forgetBox(box, IDCANCEL);
                    return 1;
                default:
                    return 0;
            }
        case WM_DESTROY:
            if (noticeBox == box) noticeBox = nullptr;
            EndDialog(box, 0);
            return 1;
        default:
            return 0;
    }
}

void DebugTrace(const char* format, ...) {
    auto line = std::make_unique<char[]>(kTraceSize);
    const int prefix =
        std::snprintf(line.get(), kTraceSize, "    [%u]%s: ", GetTickCount(), kProgramName);
    if (prefix < 0) return;
    const std::size_t used = std::min(static_cast<std::size_t>(prefix), kTraceSize - 1);
    va_list args;
    va_start(args, format);
    std::vsnprintf(line.get() + used, kTraceSize - used, format, args);
    va_end(args);
    OutputDebugStringA(line.get());
}
