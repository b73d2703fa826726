// The configuration program under test, for the Qt tests only: a private registry and runtime
// directory, every form created as at start-up, and message boxes answered by the recording
// presenter.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/application.h"
#include "platform/msgbox.h"
#include "support/registry_fixture.h"
#include "support/test_env.h"

namespace cfgtest {

class Program {
  public:
    // With `privateEnv` false the caller provides the registry and runtime directory (an
    // engine run of its own).
    explicit Program(bool privateEnv = true) {
        if (privateEnv) env_.emplace();
        SetUpApplication();
        platform::setPresenter(&boxes);
    }
    ~Program() {
        forms.reset();
        platform::setPresenter(nullptr);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Ports COMn for the numbers given, with the settings key present.
    void writePorts(const std::vector<int>& comNumbers) {
        vsptest::writePortList(comNumbers);
        vsptest::writeSetting("Silent", DWORD{0});
    }
    // Creates the forms and runs the main window's start-up; the boxes of the start-up (the
    // engine is not running) are forgotten.
    MainWindow& start(bool keepBoxes = false) {
        forms = std::make_unique<ConfigForms>();
        started = forms->mainWindow->FormCreate();
        if (!keepBoxes) boxes.clear();
        return *forms->mainWindow;
    }
    MainWindow& main() { return *forms->mainWindow; }

    // "caption: text" of every box shown so far.
    std::vector<std::string> shown() const {
        std::vector<std::string> lines;
        for (const auto& box : boxes.boxes()) lines.push_back(box.caption + ": " + box.text);
        return lines;
    }
    std::string lastBox() const {
        const auto lines = shown();
        return lines.empty() ? std::string() : lines.back();
    }

    vsptest::TempEnv& env() { return *env_; }

    std::optional<vsptest::TempEnv> env_;
    platform::RecordingPresenter boxes;
    std::unique_ptr<ConfigForms> forms;
    bool started = false;
};

}  // namespace cfgtest
