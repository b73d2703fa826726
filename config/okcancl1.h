// OKBottomDlg: the OK/Cancel dialog template the port settings and advanced dialogs are built
// on: a bevel, OK (accepts) and Cancel (rejects) under it, centred on the main window.
#pragma once

#include <QDialog>

class QFrame;
class QPushButton;

class OKBottomDlg : public QDialog {
    Q_OBJECT
  public:
    explicit OKBottomDlg(QWidget* mainForm);

    QFrame* Bevel1;
    QPushButton* OKBtn;
    QPushButton* CancelBtn;

    // OK and Cancel: a derived dialog checks and applies its values before it closes.
    virtual void OKBtnClick() { accept(); }
    virtual void CancelBtnClick() { reject(); }

  protected:
    // The client width every dialog of the template keeps.
    static constexpr int TEMPLATE_WIDTH = 313;
    void showEvent(QShowEvent* event) override;
    // Called each time the dialog is shown, before it is painted.
    virtual void FormActivate() {}
};
