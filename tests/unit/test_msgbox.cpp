// Message boxes: the text presenter's line and answers, the recording presenter, and
// MessageBoxA's routing to the installed presenter.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/msgbox.h"

namespace {

// presenterLine joins caption and text with ": " and rewrites every line break as the two
// characters backslash and n, so one box always gives one line. A CR LF pair counts as one break,
// and so does a lone CR. An empty text leaves the line ending right after the separator.
TEST(TextPresenter, LineFormat) {
    struct Case {
        const char* caption;
        const char* text;
        const char* line;
    } cases[] = {
        {"Zid Ivaroruzed", "Failed to initialize events",
         "Zid Ivaroruzed: Failed to initialize events"},
        {"Config Info", "one\ntwo", "Config Info: one\\ntwo"},
        {"C", "crlf\r\nlone cr\rend\n", "C: crlf\\nlone cr\\nend\\n"},
        {"C", "", "C: "},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::presenterLine(c.caption, c.text), c.line);
}

// Each type goes through MessageBoxA to the default text presenter. That presenter answers with
// the first button of the set (OK, Yes, Retry or Abort) without waiting for any input.
TEST(TextPresenter, WritesOneLineOnStandardErrorAndAnswersFirstButton) {
    struct Case {
        UINT type;
        int answer;
    } cases[] = {{MB_OK | MB_ICONERROR, IDOK},
                 {MB_OKCANCEL, IDOK},
                 {MB_YESNO, IDYES},
                 {MB_YESNOCANCEL | MB_ICONQUESTION, IDYES},
                 {MB_RETRYCANCEL, IDRETRY},
                 {MB_ABORTRETRYIGNORE, IDABORT}};
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        // The text contains a printf directive to show that it is written as it stands and never
        // expanded. Its newline comes out escaped, and a single real newline ends the written
        // line.
        const int answer = MessageBoxA(nullptr, "Open to %s\nfailed", "Vsprelay", c.type);
        const std::string written = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(written, "Vsprelay: Open to %s\\nfailed\n");
    }
    // Null caption and null text are both accepted. The caption falls back to "Error" and the text
    // to nothing, which gives "Error: " and the newline.
    testing::internal::CaptureStderr();
    MessageBoxA(nullptr, nullptr, nullptr, MB_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: \n");
}

// The priority follows the icon flag: error, warning and information each get their own level. A
// question icon, or no icon at all (MB_TOPMOST alone), lands on notice.
TEST(JournalPriority, FollowsTheBoxKind) {
    struct Case {
        UINT type;
        int priority;
    } cases[] = {{MB_OK | MB_ICONERROR, platform::kPriorityErr},
                 {MB_OK | MB_ICONWARNING, platform::kPriorityWarning},
                 {MB_OKCANCEL | MB_ICONINFORMATION, platform::kPriorityInfo},
                 {MB_YESNO | MB_ICONQUESTION, platform::kPriorityNotice},
                 {MB_OK | MB_TOPMOST, platform::kPriorityNotice}};
    for (const auto& c : cases) EXPECT_EQ(platform::journalPriority(c.type), c.priority) << c.type;

    // A dialog's priority is judged by its controls. A lone static text, or text with a Cancel
    // button, counts as information, while an OK button raises it to notice.
    platform::DialogInfo notice{};
    notice.controls = {{0xFFFF, false, 0, "Successfully redirected COM5", 0, 0, 0, 0}};
    EXPECT_EQ(platform::journalPriority(notice), platform::kPriorityInfo);
    notice.controls.push_back({IDCANCEL, true, 0, "Cancel", 0, 0, 0, 0});
    EXPECT_EQ(platform::journalPriority(notice), platform::kPriorityInfo);
    notice.controls.back() = {IDOK, true, 0, "OK", 0, 0, 0, 0};
    EXPECT_EQ(platform::journalPriority(notice), platform::kPriorityNotice);
}

// systemd names the journal stream by the device and inode of what standard error is open on;
// anything else (a terminal, a file, a stale value inherited from a parent) gets no prefix.
TEST(JournalPriority, OnlyTheNamedStreamIsTheJournal) {
    // mkstemp fills in the X's and opens a new file. That file's device and inode give the one
    // "dev:ino" value that must match.
    char path[] = "/tmp/vsp-journal-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    const std::string dev = std::to_string(st.st_dev);
    const std::string ino = std::to_string(st.st_ino);
    EXPECT_TRUE(platform::isJournalStream(fd, (dev + ":" + ino).c_str()));
    // Null, empty, a wrong inode, swapped fields, trailing characters and a missing colon are all
    // rejected. The match is therefore exact on both numbers and on the separator.
    EXPECT_FALSE(platform::isJournalStream(fd, nullptr));
    EXPECT_FALSE(platform::isJournalStream(fd, ""));
    EXPECT_FALSE(
        platform::isJournalStream(fd, (dev + ":" + std::to_string(st.st_ino + 1)).c_str()));
    EXPECT_FALSE(platform::isJournalStream(fd, (ino + ":" + dev).c_str()));
    EXPECT_FALSE(platform::isJournalStream(fd, (dev + ":" + ino + "x").c_str()));
    EXPECT_FALSE(platform::isJournalStream(fd, (dev + ino).c_str()));
    close(fd);
    unlink(path);
}

// The recorder is installed for the whole process, and the previous presenter is put back at the
// end so later tests see the usual one.
TEST(RecordingPresenter, RecordsFromManyThreadsAndAnswersFromScript) {
    platform::RecordingPresenter recorder;
    platform::Presenter* previous = platform::setPresenter(&recorder);
    // Scripted answers are used in order, one per box. Once they run out, a box gets its first
    // button, which is IDOK for MB_OK.
    recorder.script(IDCANCEL);
    recorder.script(IDNO);
    HWND owner = reinterpret_cast<HWND>(0x42);
    EXPECT_EQ(MessageBoxA(owner, "first", "Config Error", MB_OKCANCEL | MB_ICONEXCLAMATION),
              IDCANCEL);
    EXPECT_EQ(MessageBoxA(owner, "second", "Info", MB_YESNO), IDNO);
    EXPECT_EQ(MessageBoxA(nullptr, "third", "Install", MB_OK), IDOK);  // script used up

    // 4 threads × 50 boxes adds 200 records, and with the 3 earlier boxes the total must be 203,
    // so no concurrent call may be lost.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i) MessageBoxA(nullptr, "busy", "Uninstall", MB_OK);
        });
    for (auto& t : threads) t.join();

    const auto boxes = recorder.boxes();
    ASSERT_EQ(boxes.size(), 3u + 200u);
    EXPECT_EQ(boxes[0].owner, owner);
    EXPECT_EQ(boxes[0].text, "first");
    EXPECT_EQ(boxes[0].caption, "Config Error");
    EXPECT_EQ(boxes[0].type, MB_OKCANCEL | MB_ICONEXCLAMATION);
    EXPECT_EQ(boxes[2].caption, "Install");

    // setPresenter returns the presenter it replaces, here the recorder. If the previous one was
    // null, the current presenter falls back to the text presenter.
    EXPECT_EQ(platform::setPresenter(previous), &recorder);
    EXPECT_EQ(platform::currentPresenter(), previous ? previous : &platform::textPresenter());
}

}  // namespace
