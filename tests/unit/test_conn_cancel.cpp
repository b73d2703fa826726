// Pressing Cancel in a connection attempt's notice: the attempt that waits for its connect gives
// up at its next one-second check, and the connection manager ends with "User Cancelled".
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine/conn.h"
#include "engine/engine.h"
#include "engine/notice.h"
#include "engine/ports.h"
#include "platform/msgbox.h"
#include "platform/windows.h"
#include "platform/winsock_faults.h"
#include "support/registry_fixture.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

// This is a thread message with no window, so the loop must check for it before dispatching.
constexpr UINT kStop = WM_USER + 9;  // thread message: leave the loop

// The engine's main window with the engine's procedure, on its own thread.
class MainWindowThread {
  public:
    // The window class is registered once per process through the static lambda. Later instances
    // reuse it.
    MainWindowThread() {
        static const bool registered = [] {
            WNDCLASSA wc{};
            wc.lpfnWndProc = EngineWndProc;
            wc.lpszClassName = "ConnCancelEngine";
            return RegisterClassA(&wc) != 0;
        }();
        EXPECT_TRUE(registered);
        // The promise hands the created window back to the constructor, which blocks on
        // ready.get() until the window thread has made it.
        std::promise<HWND> made;
        auto ready = made.get_future();
        thread_ = std::thread([this, &made] {
            // The thread id is recorded before the window is created. By the time the constructor
            // returns, the destructor can post kStop to a thread that already has a message queue.
            threadId_ = GetCurrentThreadId();
            HWND window = CreateWindowExA(0, "ConnCancelEngine", "", WS_OVERLAPPEDWINDOW, 0, 0, 0,
                                          0, nullptr, nullptr, nullptr, nullptr);
            made.set_value(window);
            MSG msg;
            // Every window message goes through EngineWndProc on this thread. The loop ends on
            // kStop or when GetMessageA returns 0 or -1.
            while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
                if (msg.message == kStop) break;
                DispatchMessageA(&msg);
            }
            // The notice owner is cleared before the window is destroyed.
            NoticeSetOwner(nullptr, nullptr);
            DestroyWindow(window);
        });
        window_ = ready.get();
        // The engine reaches its main window through the global hMainWnd, so the global is pointed
        // at this thread's window.
        hMainWnd = window_;
    }
    ~MainWindowThread() {
        // The global is cleared before the window thread is stopped, so it never names a destroyed
        // window.
        hMainWnd = nullptr;
        PostThreadMessageA(threadId_, kStop, 0, 0);
        thread_.join();
    }

  private:
    std::thread thread_;
    std::atomic<DWORD> threadId_{0};
    HWND window_ = nullptr;
};

class ConnCancel : public ::testing::Test {
  protected:
    void SetUp() override {
        vsptest::writePortList({5});
        // A raw service whose connect never completes, with a long time-out.
        vsptest::writeSetting("COM5.Service0", "IP:127.0.0.1:3001:");
        vsptest::writeSetting("COM5.Raw", DWORD{1});
        vsptest::writeSetting("COM5.CnTmo", DWORD{30});
        ClearComPortTable();
        InitPlatformFamily();
        LoadEngineSettings();
        previous_ = platform::setPresenter(&recorder_);
    }
    // TearDown puts back the presenter, disarms socket faults and resets the global userCancel, so
    // no later test starts out cancelled.
    void TearDown() override {
        platform::setPresenter(previous_);
        platform::ClearSocketFaults();
        userCancel = 0;
    }

    // The first visible notice that shows `text`, once it is there.
    std::optional<HWND> waitForNotice(const std::string& text) {
        std::optional<HWND> found;
        vsptest::waitUntil(
            [&] {
                for (const auto& dialog : recorder_.dialogs()) {
                    for (const std::string& shown : dialog.shownTexts) {
                        if (shown.find(text) != std::string::npos && dialog.info.visible &&
                            !dialog.destroyed) {
                            found = dialog.info.dialog;
                            return true;
                        }
                    }
                }
                return false;
            },
            10s);
        return found;
    }

    // Unlike waitForNotice, this looks at every dialog ever recorded, including hidden and
    // destroyed ones.
    bool shown(const std::string& text) const {
        for (const auto& dialog : recorder_.dialogs())
            for (const std::string& s : dialog.shownTexts)
                if (s.find(text) != std::string::npos) return true;
        return false;
    }

    vsptest::TempEnv env;
    platform::RecordingPresenter recorder_;
    platform::Presenter* previous_ = nullptr;
};

TEST_F(ConnCancel, CancelInTheAttemptNoticeEndsTheAttemptWithUserCancelled) {
    MainWindowThread mainWindow;
    // This makes the attempt's connect stall, so only Cancel can end it before the 30-second
    // time-out.
    ASSERT_TRUE(
        platform::ArmSocketFault(platform::SocketCall::Connect, 1, platform::SocketFault::Stall));
    ASSERT_EQ(inicom(0), 0);
    const auto start = std::chrono::steady_clock::now();
    // conn_95 blocks until the attempt ends, so it runs on its own thread while the test presses
    // Cancel.
    auto attempt = std::async(std::launch::async, [] {
        DWORD transparent = 0;
        return conn_95(0, &transparent, false);
    });

    const auto notice = waitForNotice("Attempting to connect to service 127.0.0.1:3001");
    ASSERT_TRUE(notice);
    ASSERT_TRUE(recorder_.pressButton(*notice, IDCANCEL));
    ASSERT_EQ(attempt.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(attempt.get(), -1);
    // The attempt must end well inside the 30-second time-out, proving Cancel ended it rather than
    // the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(vsptest::waitUntil([&] { return shown("User Cancelled"); }, 5s));
    // A cancelled attempt reports "User Cancelled" and not the failure message. Port 0 must not be
    // left online.
    EXPECT_FALSE(shown("Failed to connect to any service."));
    EXPECT_EQ(comPort[0].online.load(), 0);
}

}  // namespace
