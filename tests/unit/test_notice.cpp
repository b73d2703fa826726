// Notice boxes as the engine's threads ask for them: worker threads send the notice messages to
// an engine window whose thread runs the message loop, and the recording presenter shows what
// the user would see.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/notice.h"
#include "engine/ports.h"
#include "support/test_env.h"

namespace {

// Control identifier of the box's static text, from which every test reads the shown text.
constexpr int kTextId = 0xFFFF;
// Posted to the thread with no window, so the loop can tell it apart from window messages.
constexpr UINT kStop = WM_USER + 7;  // thread message: leave the loop
// Upper bound for each wait on timers and button handling. A wait fails the test if its condition
// has not held by then.
constexpr auto kDeadline = std::chrono::seconds(10);

using Dialog = platform::RecordingPresenter::Dialog;

// The engine's main window on its own thread, with the engine's window procedure.
class EngineWindowThread {
  public:
    // The window class is registered once per process through the function-local static, and later
    // fixtures reuse it. The window is then made on its own thread. The constructor blocks until
    // that thread hands back the handle and the thread id, so no test can send to a window that
    // does not yet exist.
    EngineWindowThread() {
        static const bool registered = [] {
            WNDCLASSA wc{};
            wc.lpfnWndProc = EngineWndProc;
            wc.lpszClassName = "NoticeTestEngine";
            return RegisterClassA(&wc) != 0;
        }();
        EXPECT_TRUE(registered);
        std::promise<std::pair<HWND, DWORD>> made;
        auto ready = made.get_future();
        // The promise is captured by reference. The reference stays valid because ready.get()
        // below waits for set_value before the constructor returns.
        thread_ = std::thread([&made] {
            HWND window = CreateWindowExA(0, "NoticeTestEngine", "", WS_OVERLAPPEDWINDOW,
                                          CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                          CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
            made.set_value({window, GetCurrentThreadId()});
            MSG msg;
            // The loop ends on WM_QUIT (GetMessage returns 0), on an error (-1), or on kStop.
            while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
                if (!msg.hwnd && msg.message == kStop) break;
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
        });
        std::tie(window_, threadId_) = ready.get();
    }
    // The stop message is posted to the thread itself, and the join waits until the loop has left,
    // before the fixture goes on.
    ~EngineWindowThread() {
        PostThreadMessageA(threadId_, kStop, 0, 0);
        thread_.join();
    }
    HWND window() const { return window_; }

  private:
    std::thread thread_;
    HWND window_ = nullptr;
    DWORD threadId_ = 0;
};

class NoticeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A null presenter means the text presenter, which the text-presenter variant below relies
        // on. The process-wide flags silent and userCancel are reset here and in TearDown, so no
        // test inherits another's state.
        previous_ = platform::setPresenter(usesRecorder() ? &recorder_ : nullptr);
        silent = 0;
        userCancel = 0;
        // The engine window is made only after the presenter is installed, so every box it creates
        // reaches this test's presenter.
        engine_.emplace();
        ASSERT_NE(engine_->window(), nullptr);
    }
    void TearDown() override {
        // The window thread is stopped before the previous presenter is restored.
        engine_.reset();
        platform::setPresenter(previous_);
        silent = 0;
        userCancel = 0;
    }
    virtual bool usesRecorder() const { return true; }

    // Sends as a worker thread does, and returns once the main thread has handled it.
    void send(UINT message, WORD word, const char* text = nullptr) {
        // SendMessage from another thread blocks until the window thread has handled the message.
        // When join returns, the box state is therefore settled, and the handler's result must be
        // 0.
        std::thread worker([&] {
            EXPECT_EQ(
                SendMessageA(engine_->window(), message, word, reinterpret_cast<LPARAM>(text)), 0);
        });
        worker.join();
    }
    // NextNoticeWord advances the shared sender counter, so each notice sent here is newer than
    // the last one accepted.
    void notice(const char* text, BYTE tenths = NOTICE_STAYS, UINT message = TM_NOTICE) {
        send(message, NextNoticeWord(tenths), text);
    }
    // Builds a notice word by hand, with the display time in the high byte and the sequence in the
    // low byte. For example, word(3, 5) gives 0x0503.
    static WORD word(BYTE sequence, BYTE tenths = NOTICE_STAYS) {
        return static_cast<WORD>((tenths << 8) | sequence);
    }

    // The box most recently created.
    std::optional<Dialog> box() const {
        // The recorder keeps every dialog created, hidden or destroyed, so the last one is the box
        // being examined.
        const auto all = recorder_.dialogs();
        if (all.empty()) return std::nullopt;
        return all.back();
    }
    // The placeholder strings turn a missing box or a missing text control into a readable
    // mismatch instead of a null access.
    std::string boxText() const {
        const auto b = box();
        if (!b) return "<no box>";
        const auto* text = b->info.control(kTextId);
        return text ? text->text : "<no text control>";
    }
    bool boxVisible() const {
        const auto b = box();
        return b && b->info.visible;
    }

    platform::RecordingPresenter recorder_;
    platform::Presenter* previous_ = nullptr;
    std::optional<EngineWindowThread> engine_;
};

// gapMs is the pause between the two notices, and shown is the text the single box must end up
// with.
struct MergeCase {
    const char* name;
    std::string first;
    DWORD gapMs;
    std::string second;
    std::string shown;
};

// 60 + 30 characters: too long together for the blank line above them.
const std::string kLong60(60, 'a');
const std::string kLong30(30, 'b');

// The cases cover four outcomes. Texts within 700 ms stay together on two lines. With 800 ms
// between them, only the second remains. A pair too long together loses the leading blank line. A
// leading '!' makes the second text stand alone, without its mark.
const MergeCase kMergeCases[] = {
    {"within_700ms_on_two_lines", "Disconnecting COM5", 0, "Disconnected.",
     "\nDisconnecting COM5\nDisconnected."},
    {"800ms_apart_only_the_second", "Disconnecting COM5", 800, "Disconnected.", "\nDisconnected."},
    {"long_pair_without_blank_line", kLong60, 0, kLong30, kLong60 + "\n" + kLong30},
    {"exclamation_mark_stands_alone", "Disconnecting COM5", 0, "!Ready", "\nReady"},
};

class NoticeMergeTest : public NoticeTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(NoticeMergeTest, ShowsTheTextsTheBoxWasGiven) {
    const MergeCase& c = GetParam();
    // Both notices ask for NOTICE_2_5S, so the box is still shown when the second one arrives,
    // even after the 800 ms pause.
    notice(c.first.c_str(), NOTICE_2_5S);
    if (c.gapMs) Sleep(c.gapMs);
    notice(c.second.c_str(), NOTICE_2_5S);
    EXPECT_EQ(boxText(), c.shown);
    EXPECT_TRUE(boxVisible());
    // The second notice reuses the box made by the first instead of creating another.
    EXPECT_EQ(recorder_.dialogs().size(), 1u) << "one box for both";
}

INSTANTIATE_TEST_SUITE_P(Texts, NoticeMergeTest, ::testing::ValuesIn(kMergeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The '!' text replaces what the connection notice showed, and the following plain text is added
// on a new line below it.
TEST_F(NoticeTest, TextAfterAnExclamationMarkBecomesThePreviousText) {
    notice("Attempting to connect to service 10.0.0.5:3001", NOTICE_STAYS, TM_NOTICE_CONN);
    notice("!Ready");
    EXPECT_EQ(boxText(), "\nReady");
    notice("Listening");
    EXPECT_EQ(boxText(), "\nReady\nListening");
}

TEST_F(NoticeTest, StaleSequenceNumbersAreIgnoredAndTheCounterWraps) {
    // The engine window starts with sequence 0 as the last accepted one. Each text carries '!'
    // so that an accepted one replaces the display.
    struct Step {
        BYTE sequence;
        bool accepted;
    } steps[] = {
        {1, true},                               // 1 ahead
        {1, false},                              // the same number again
        {0, false},                              // behind
        {127, true},                             // 126 ahead
        {255, false},                            // 128 ahead
        {254, false},                            // 127 ahead
        {253, true},  {255, true}, {0, true},    // wrapped past 255
        {126, true},  {200, true}, {72, false},  // 128 behind: neither ahead nor wrapped
        {71, true},                              // 129 behind: wrapped
    };
    std::string expected = " ";
    for (const Step& step : steps) {
        const std::string text = "!seq " + std::to_string(step.sequence);
        // The word is built by hand instead of with NextNoticeWord, so the test sets each sequence
        // exactly.
        send(TM_NOTICE, word(step.sequence), text.c_str());
        // Traced through the steps, a sequence is taken when it is 1 to 126 ahead of the last
        // accepted one, or 129 or more behind it. For example, after 200, the value 72 is 128
        // behind and dropped, while 71 is 129 behind and taken.
        if (step.accepted) expected = "\n" + text.substr(1);
        EXPECT_EQ(boxText(), expected) << "sequence " << int(step.sequence);
    }
}

// 300 notices carry the sender's 8-bit counter past 255. Each one must still be accepted and
// replace the display, so wrapping never makes a new notice look stale.
TEST_F(NoticeTest, SendersCounterWrapsWithoutLosingNotices) {
    for (int i = 0; i < 300; ++i) {
        const std::string text = "!notice " + std::to_string(i);
        notice(text.c_str());
        ASSERT_EQ(boxText(), "\n" + text.substr(1)) << "notice " << i;
    }
}

// Four workers send 160 notices at once through the shared counter, with odd-numbered workers
// using the connection kind. The '!' notice sent afterwards must still be accepted, so concurrent
// increments have left the counter ahead of the window's last accepted sequence.
TEST_F(NoticeTest, ConcurrentSendersShareTheCounter) {
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([this, t] {
            for (int i = 0; i < 40; ++i) {
                const std::string text = "worker " + std::to_string(t);
                // Passing the text's pointer works because SendMessage returns only after the
                // handler ran, while the string still exists.
                SendMessageA(engine_->window(), t % 2 ? TM_NOTICE_CONN : TM_NOTICE,
                             NextNoticeWord(NOTICE_STAYS), reinterpret_cast<LPARAM>(text.c_str()));
            }
        });
    }
    for (auto& w : workers) w.join();
    notice("!after the rush");
    EXPECT_EQ(boxText(), "\nafter the rush");
}

TEST_F(NoticeTest, DisplayTimeClosesTheBoxAndKeepsItForReuse) {
    // GetTickCount counts milliseconds. The bounds of 3800 to 7000 below leave room for timer
    // slack around the requested display time.
    const DWORD start = GetTickCount();
    notice("Cannot find specified IP host: 'nohost'", NOTICE_4S);
    ASSERT_TRUE(boxVisible());
    const HWND first = box()->info.dialog;
    ASSERT_TRUE(vsptest::waitUntil([&] { return !boxVisible(); }, kDeadline));
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_GE(elapsed, 3800u);
    EXPECT_LE(elapsed, 7000u);
    // Closing on timeout hides the box but keeps the dialog, so it can be shown again.
    EXPECT_FALSE(box()->destroyed);

    // A later request shows the same box again, whatever kind it asks for.
    notice("Attempting to connect to service 10.0.0.5:3001", NOTICE_STAYS, TM_NOTICE_CONN);
    // The same dialog comes back although a connection notice asks for another kind. The template
    // is chosen only when a box is created.
    EXPECT_EQ(box()->info.dialog, first);
    EXPECT_TRUE(boxVisible());
    EXPECT_EQ(box()->info.control(IDCANCEL), nullptr) << "still the plain box";

    // Re-timing a box that stays: it closes after the new display time.
    send(TM_KILL_NOTICE, NextNoticeWord(5));
    EXPECT_TRUE(boxVisible());
    EXPECT_TRUE(vsptest::waitUntil([&] { return !boxVisible(); }, kDeadline));
}

TEST_F(NoticeTest, BoxWithoutDisplayTimeStaysUntilClosed) {
    // The word is kept so the same, by then stale, sequence can be sent again with the close
    // request below.
    const WORD shown = NextNoticeWord(NOTICE_STAYS);
    send(TM_NOTICE, shown, "Listening");
    Sleep(1500);
    EXPECT_TRUE(boxVisible()) << "no display time: no timer";

    // A stale close is ignored; a later one hides the box and keeps it.
    send(TM_KILL_NOTICE, shown);
    EXPECT_TRUE(boxVisible());
    // A fresh sequence makes the close request accepted. It hides the box without destroying it.
    send(TM_KILL_NOTICE, NextNoticeWord(NOTICE_STAYS));
    EXPECT_FALSE(boxVisible());
    EXPECT_FALSE(box()->destroyed);
}

// userCancelAfter is the value the userCancel flag must hold after the button is handled.
struct ButtonCase {
    const char* name;
    UINT message;
    int button;
    BYTE userCancelAfter;
};

// OK on an error box leaves userCancel at 0, and Cancel on a connection box sets it to 1.
const ButtonCase kButtonCases[] = {
    {"ok", TM_NOTICE_ERR, IDOK, 0},
    {"cancel", TM_NOTICE_CONN, IDCANCEL, 1},
};

class NoticeButtonTest : public NoticeTest, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(NoticeButtonTest, ButtonForgetsTheBox) {
    const ButtonCase& c = GetParam();
    notice("Closing connection to 10.0.0.5:3001 on COM5", NOTICE_STAYS, c.message);
    const HWND first = box()->info.dialog;
    // The press is handled on the window thread, so the test waits until the recorder marks the
    // dialog destroyed before it reads the flag.
    ASSERT_TRUE(recorder_.pressButton(first, c.button));
    ASSERT_TRUE(vsptest::waitUntil([&] { return recorder_.dialog(first)->destroyed; }, kDeadline));
    EXPECT_EQ(userCancel.load(), c.userCancelAfter);

    // A forgotten box is never shown again: the next request makes a new one.
    notice("User Cancelled", NOTICE_4S);
    ASSERT_NE(box()->info.dialog, first);
    EXPECT_TRUE(boxVisible());
    EXPECT_EQ(boxText().find("Closing"), std::string::npos) << "a new box starts afresh";
    EXPECT_TRUE(boxText().ends_with("\nUser Cancelled")) << boxText();
}

INSTANTIATE_TEST_SUITE_P(Buttons, NoticeButtonTest, ::testing::ValuesIn(kButtonCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NoticeTest, KindsPickTheTemplateOfANewBox) {
    // OK and Cancel forget their box, so each kind here gets a new one.
    struct KindCase {
        // cy is the height the kind's template gives a new box, and button is 0 for the plain
        // notice, which has no button.
        UINT message;
        short cy;
        int button;
        const char* buttonText;
        DWORD textAlign;
        DWORD exStyle;
    } kinds[] = {
        {TM_NOTICE_ERR, 67, IDOK, "OK", SS_CENTER, WS_EX_TOPMOST},
        {TM_NOTICE_CONN, 59, IDCANCEL, "Cancel", SS_LEFT, WS_EX_TOPMOST | WS_EX_DLGMODALFRAME},
        {TM_NOTICE, 53, 0, nullptr, SS_CENTER, WS_EX_TOPMOST},
    };
    for (const KindCase& k : kinds) {
        notice("text", NOTICE_STAYS, k.message);
        const auto b = box();
        ASSERT_TRUE(b);
        EXPECT_EQ(b->info.caption, "Dar Eziv Uzidirered");
        EXPECT_EQ(b->info.cy, k.cy);
        EXPECT_EQ(b->info.exStyle, k.exStyle) << "made topmost when created";
        // The low two bits of a static control's style hold its alignment: SS_LEFT is 0 and
        // SS_CENTER is 1.
        EXPECT_EQ(b->info.control(kTextId)->style & 0x3, k.textAlign);
        EXPECT_EQ(b->info.controls.size(), k.button ? 2u : 1u);
        if (!k.button) continue;
        EXPECT_EQ(b->info.control(k.button)->text, k.buttonText);
        ASSERT_TRUE(recorder_.pressButton(b->info.dialog, k.button));
        ASSERT_TRUE(vsptest::waitUntil([&] { return recorder_.dialog(b->info.dialog)->destroyed; },
                                       kDeadline));
    }
    // Each button box is destroyed before the next kind is asked for, so exactly three dialogs
    // were created.
    EXPECT_EQ(recorder_.dialogs().size(), 3u);
}

// The prepare-to-disconnect message carries no text. The engine supplies its own notice for it.
TEST_F(NoticeTest, PrepareToDisconnectShowsItsNotice) {
    send(TM_PREP_DISC, 0);
    EXPECT_EQ(boxText(), "\nPreparing to disconnect.");
}

// While silent is set, new notices change neither the shown text nor the count of boxes. A close
// with a fresh sequence still hides the box that was already up.
TEST_F(NoticeTest, SilentShowsNothingButStillClosesAnExistingBox) {
    notice("Listening");
    ASSERT_TRUE(boxVisible());
    silent = 1;
    notice("Successfully redirected COM5 to service 10.0.0.5:3001", NOTICE_2_5S);
    notice("Attempting to connect to service 10.0.0.5:3001", NOTICE_STAYS, TM_NOTICE_CONN);
    EXPECT_EQ(boxText(), "\nListening");
    send(TM_KILL_NOTICE, NextNoticeWord(NOTICE_STAYS));
    EXPECT_FALSE(boxVisible());
    EXPECT_EQ(recorder_.dialogs().size(), 1u);
}

// With silent set from the start, no notice creates a box, and the close request finds nothing to
// hide.
TEST_F(NoticeTest, SilentFromTheStartCreatesNoBox) {
    silent = 1;
    notice("Failed to connect to any service.", NOTICE_4S);
    notice("Closing connection to 10.0.0.5:3001 on COM5", NOTICE_STAYS, TM_NOTICE_ERR);
    send(TM_KILL_NOTICE, NextNoticeWord(NOTICE_4S));
    EXPECT_TRUE(recorder_.dialogs().empty());
}

// With the text presenter, as the engine runs outside tests: one line per text asked for.
class NoticeTextPresenterTest : public NoticeTest {
  protected:
    // A null presenter installs the text presenter, as the engine uses it outside tests.
    bool usesRecorder() const override { return false; }
};

// Each accepted text becomes its own stderr line under the box caption. The merging onto earlier
// lines and the '!' mark do not show there. After the box is hidden and shown again, only the new
// text is written.
TEST_F(NoticeTextPresenterTest, WritesEachTextAsAsked) {
    testing::internal::CaptureStderr();
    notice("Disconnecting COM5", NOTICE_2_5S);
    notice("Disconnected.", NOTICE_2_5S);
    notice("!Ready");
    send(TM_KILL_NOTICE, NextNoticeWord(NOTICE_STAYS));  // hidden ...
    notice("Listening");                                 // ... and shown again, merged
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Dar Eziv Uzidirered: Disconnecting COM5\n"
              "Dar Eziv Uzidirered: Disconnected.\n"
              "Dar Eziv Uzidirered: Ready\n"
              "Dar Eziv Uzidirered: Listening\n");
}

// DebugTrace writes only while VSP_TRACE is set. Each line starts with four spaces, the tick count
// in brackets and the "vsprelay: " tag.
TEST(DebugTrace, LineFormat) {
    vsptest::TempEnv env;
    env.set("VSP_TRACE", "1");
    const std::regex prefix("^    \\[([0-9]+)\\]vsprelay: ");

    const DWORD before = GetTickCount();
    testing::internal::CaptureStderr();
    DebugTrace("Iface32: ignoring send break\n");
    std::string line = testing::internal::GetCapturedStderr();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, prefix)) << line;
    // The tick must fall between the readings taken before and after the call, so it comes from
    // the same millisecond clock.
    const DWORD tick = static_cast<DWORD>(std::stoul(m[1]));
    EXPECT_GE(tick, before);
    EXPECT_LE(tick, GetTickCount());
    EXPECT_EQ(line.substr(m[0].length()), "Iface32: ignoring send break\n");

    testing::internal::CaptureStderr();
    DebugTrace("WS error: %d on %s\n", 10061, "COM5");
    line = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::regex_search(line, m, prefix)) << line;
    EXPECT_EQ(line.substr(m[0].length()), "WS error: 10061 on COM5\n");

    // One 500-byte buffer, its terminating zero included.
    const std::string tooLong(600, 'x');
    testing::internal::CaptureStderr();
    DebugTrace("%s", tooLong.c_str());
    line = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(line, prefix));
    // The output is 499 characters, the 500-byte buffer minus its terminating zero. The prefix
    // counts against the same limit, so the 600 x's are cut short.
    EXPECT_EQ(line.size(), 499u);

    // Passing nullopt removes the variable, after which nothing may be written.
    env.set("VSP_TRACE", std::nullopt);
    testing::internal::CaptureStderr();
    DebugTrace("nobody listens\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
