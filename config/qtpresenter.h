// The presenter that shows the system's message boxes as modal Qt boxes: the caption, the text,
// the icon and the buttons of the MessageBoxA type. A box asked for from another thread is shown
// on the user-interface thread while the asking thread waits for the answer.
#pragma once

#include <QObject>
#include <string>

#include "platform/msgbox.h"

class QWidget;

class QtPresenter : public QObject, public platform::Presenter {
    Q_OBJECT
  public:
    // Boxes are centred on `parent` (the main window) unless another window of ours is active.
    explicit QtPresenter(QWidget* parent = nullptr) : parent_(parent) {}

    int messageBox(HWND owner, const std::string& text, const std::string& caption,
                   UINT type) override;

  private:
    int showBox(const std::string& text, const std::string& caption, UINT type);

    QWidget* parent_;
};
