#include "config/qtpresenter.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <vector>

namespace {

QMessageBox::Icon IconOf(UINT type) {
    switch (type & 0xF0) {
        case MB_ICONERROR:
            return QMessageBox::Critical;
        case MB_ICONQUESTION:
            return QMessageBox::Question;
        case MB_ICONEXCLAMATION:
            return QMessageBox::Warning;
        case MB_ICONINFORMATION:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
    }
}

struct ButtonMap {
    QMessageBox::StandardButton button;
    int id;
};

// The buttons of each box type, in the order Windows shows them.
std::vector<ButtonMap> ButtonsOf(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL:
            return {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
        case MB_ABORTRETRYIGNORE:
            return {{QMessageBox::Abort, IDABORT},
                    {QMessageBox::Retry, IDRETRY},
                    {QMessageBox::Ignore, IDIGNORE}};
        case MB_YESNOCANCEL:
            return {{QMessageBox::Yes, IDYES},
                    {QMessageBox::No, IDNO},
                    {QMessageBox::Cancel, IDCANCEL}};
        case MB_YESNO:
            return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
        case MB_RETRYCANCEL:
            return {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
        default:
            return {{QMessageBox::Ok, IDOK}};
    }
}

}  // namespace

int QtPresenter::messageBox(HWND /*owner*/, const std::string& text, const std::string& caption,
                            UINT type) {
    if (QThread::currentThread() == thread()) return showBox(text, caption, type);
    int answer = IDCANCEL;
    QMetaObject::invokeMethod(
        this, [&] { answer = showBox(text, caption, type); }, Qt::BlockingQueuedConnection);
    return answer;
}

int QtPresenter::showBox(const std::string& text, const std::string& caption, UINT type) {
    // The splash closes itself while a start-up box may be up: it is never a box's parent.
    QWidget* parent = QApplication::activeWindow();
    if (!parent || parent->windowType() == Qt::SplashScreen) parent = parent_;
    // A parent that goes away deletes its children: the box is one of them, held by a guard.
    QPointer<QMessageBox> box =
        new QMessageBox(IconOf(type), QString::fromStdString(caption), QString::fromStdString(text),
                        QMessageBox::NoButton, parent);
    const auto buttons = ButtonsOf(type);
    for (const ButtonMap& b : buttons) box->addButton(b.button);
    box->setDefaultButton(buttons.front().button);
    const auto clicked = static_cast<QMessageBox::StandardButton>(box->exec());
    delete box.data();
    for (const ButtonMap& b : buttons)
        if (b.button == clicked) return b.id;
    // The close box answers as Cancel where the box has one, else as its only button.
    for (const ButtonMap& b : buttons)
        if (b.id == IDCANCEL) return IDCANCEL;
    return buttons.front().id;
}
