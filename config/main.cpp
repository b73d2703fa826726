// vspcfg: the configuration program. Shows the splash picture, creates every form, and runs the
// main window until it is closed.
#include <QApplication>
#include <string>

#include "config/application.h"
#include "config/forms.h"
#include "config/qtpresenter.h"
#include "config/splashform.h"
#include "platform/msgbox.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    SetUpApplication();
    QtPresenter presenter;
    platform::setPresenter(&presenter);

    // The forms cannot be built without their icon and picture: say which file is missing
    // and end, as a failed start-up does.
    const QString missing = MissingFormFile();
    if (!missing.isEmpty()) {
        const std::string text = "Cannot open file \"" + missing.toStdString() + "\".";
        MessageBoxA(nullptr, text.c_str(), APPLICATION_TITLE, MB_OK | MB_ICONERROR);
        platform::setPresenter(nullptr);
        return 1;
    }

    auto* splash = new Form1;
    splash->show();
    app.processEvents();

    int exitCode = 1;
    {
        ConfigForms forms;
        if (forms.mainWindow->FormCreate()) {
            forms.mainWindow->show();
            exitCode = app.exec();
        }
    }
    platform::setPresenter(nullptr);
    return exitCode;
}
