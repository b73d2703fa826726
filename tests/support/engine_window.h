// A stand-in for the engine's main window in tests: a window on its own thread with a message
// loop, whose procedure hands CS_MSG to CSOnMessage as the engine's does. While it lives it is
// hMainWnd, so connection streams post their socket events to it.
#pragma once

#include <atomic>
#include <thread>

#include "platform/window.h"

namespace vsptest {

class EngineWindowThread {
  public:
    EngineWindowThread();   // returns once the window exists (check window())
    ~EngineWindowThread();  // destroys the window, ends the thread, clears hMainWnd
    EngineWindowThread(const EngineWindowThread&) = delete;
    EngineWindowThread& operator=(const EngineWindowThread&) = delete;

    HWND window() const { return window_.load(); }

  private:
    void run();

    std::atomic<HWND> window_{nullptr};
    std::atomic<bool> started_{false};
    std::thread thread_;
};

}  // namespace vsptest
