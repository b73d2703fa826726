// PortSetupForm ("Com Setup"): which COM names, Com1 to Com80, are virtual ports. It edits the
// main window's port table only; Save registers the new set of ports with the system.
#pragma once

#include <QDialog>

class MainWindow;
class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;

constexpr int COM_SETUP_BOXES = 80;

class PortSetupForm : public QDialog {
    Q_OBJECT
  public:
    explicit PortSetupForm(MainWindow& mainWindow);

    QLabel* Label1;
    QScrollArea* ScrollBox1;
    QCheckBox* ComBox[COM_SETUP_BOXES];  // Com1 .. Com80
    QPushButton* OKBtn;
    QPushButton* CancelBtn;

    void FormActivate();
    void OKBtnClick();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    MainWindow& main_;
};
