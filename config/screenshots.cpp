// vspcfg_screenshots DIR: draws every form of the configuration program offscreen, against a
// registry of its own with two example ports, and writes one PNG per form into DIR. It also
// checks each form: a control that reaches past its parent, or a caption wider than its control,
// is reported and makes the exit status 1.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QStyleOptionSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "common/regkey.h"
#include "common/regvalue.h"
#include "config/application.h"
#include "config/splashform.h"
#include "platform/msgbox.h"

namespace {

// Fills the scratch registry with the driver's port count and two port values, then two services
// and AES settings for COM5. This gives the main window a service list and the port options dialog
// a key to draw.
void WriteExamplePorts() {
    RegKey driver;
    driver.Create(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\Hvxredsc",
                  KEY_ALL_ACCESS);
    SetDword(driver.get(), "NumPorts", 2);
    SetDword(driver.get(), "Port0", 5);
    SetDword(driver.get(), "Port1", 6);
    RegKey settings;
    settings.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halvane\\Zaruvi Dirizodovu\\3.0",
                    KEY_ALL_ACCESS);
    SetText(settings.get(), "COM5.Service0", "IP:127.0.0.1:3001:lab bench", true);
    // This address ends in a colon with nothing after it: an empty note, the shape MakeIpService
    // gives an IP dialog entry.
    SetText(settings.get(), "COM5.Service1", "IP:device-server.example:3002:", true);
    SetDword(settings.get(), "COM5.AES", 1);
    SetDword(settings.get(), "COM5.AESKeyLength", 128);
    SetText(settings.get(), "COM5.AESKey", "00112233445566778899aabbccddeeff", true);
}

// Everything that does not fit where it was placed.
int CheckFits(QWidget* form) {
    int faults = 0;
    for (QWidget* control : form->findChildren<QWidget*>()) {
        // Controls without an object name are skipped, so only the controls the forms name are
        // judged.
        if (!control->isVisibleTo(form) || control->objectName().isEmpty()) continue;
        QWidget* parent = control->parentWidget();
        // A control inside a scroll area's viewport may be larger than the viewport, because it
        // scrolls. Such controls are exempt.
        if (!parent->rect().contains(control->geometry()) &&
            parent->objectName() != "qt_scrollarea_viewport") {
            std::printf("%s: %s reaches past its parent\n", qPrintable(form->objectName()),
                        qPrintable(control->objectName()));
            ++faults;
        }
        QString text;
        int room = control->width();
        if (auto* button = qobject_cast<QPushButton*>(control)) {
            text = button->text();
            room -= 6;  // the frame of the button
        } else if (auto* box = qobject_cast<QCheckBox*>(control)) {
            text = box->text();
            room -= 20;  // the check mark
        } else if (auto* spin = qobject_cast<QSpinBox*>(control)) {
            // The widest value, the maximum, must fit the style's edit field less 2 pixels. With a
            // range of 0 to 100, "100" is measured.
            QStyleOptionSpinBox option;
            option.initFrom(spin);
            option.frame = true;
            option.subControls = QStyle::SC_SpinBoxEditField;
            text = QString::number(spin->maximum());
            room =
                spin->style()
                    ->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxEditField, spin)
                    .width() -
                2;
        } else {
            continue;
        }
        // '&' only marks the shortcut and is not drawn, so "C&om Setup" is measured as "Com
        // Setup".
        text.remove('&');
        if (control->fontMetrics().horizontalAdvance(text) > room) {
            std::printf("%s: the caption of %s is cut off\n", qPrintable(form->objectName()),
                        qPrintable(control->objectName()));
            ++faults;
        }
    }
    return faults;
}

// processEvents lets the show and the layout finish before grab. The file is named after the form,
// for example MainWindow.png. The form's fault count is returned.
int Shoot(QWidget* form, const QDir& dir) {
    form->show();
    QApplication::processEvents();
    const QString path = dir.filePath(form->objectName() + ".png");
    form->grab().save(path);
    std::printf("%s %dx%d\n", qPrintable(path), form->width(), form->height());
    const int faults = CheckFits(form);
    form->hide();
    return faults;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vspcfg_screenshots DIR\n");
        return 2;
    }
    // Removed when main returns. The environment is set before QApplication exists, because the
    // offscreen platform is read when it is built.
    QTemporaryDir scratch;
    qputenv("VSP_REGISTRY", scratch.filePath("registry.db").toUtf8());
    qputenv("VSP_RUNTIME_DIR", scratch.filePath("run").toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    SetUpApplication();
    // The boxes of the start-up (no engine running here) are answered without a screen.
    platform::RecordingPresenter presenter;
    // Set before the example ports and the forms, so that any box they raise is recorded instead
    // of shown.
    platform::setPresenter(&presenter);
    WriteExamplePorts();

    QDir dir(argv[1]);
    dir.mkpath(".");
    int faults = 0;
    {
        // The forms live in this block and are destroyed before the splash is drawn.
        ConfigForms forms;
        // FormCreate reads the ports written above; its result is not checked.
        forms.mainWindow->FormCreate();
        for (QWidget* form : std::initializer_list<QWidget*>{
                 forms.mainWindow.get(), forms.ipService, forms.ipxService, forms.portProps,
                 forms.portSetup, forms.advanced, forms.about, forms.okBottom})
            faults += Shoot(form, dir);
    }
    auto* splash = new Form1;
    // Stopped so that the splash does not close itself, and delete itself on close, before it is
    // grabbed; it is deleted here instead.
    splash->Timer1->stop();
    faults += Shoot(splash, dir);
    delete splash;
    // Unset before the presenter on the stack goes out of scope.
    platform::setPresenter(nullptr);
    // 0 when every form fits, 1 on any fault; 2 is only for wrong usage.
    return faults == 0 ? 0 : 1;
}
