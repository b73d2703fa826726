// IPServiceDlg: a device server's TCP service typed by the user, host and TCP port, appended to
// the main window's service list as "host:port".
#pragma once

#include <QDialog>
#include <string>

class MainWindow;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

class IPServiceDlg : public QDialog {
    Q_OBJECT
  public:
    explicit IPServiceDlg(MainWindow& mainWindow);

    QFrame* Bevel1;
    QLabel* Label1;
    QLineEdit* IPHostEdit;
    QLabel* Label2;
    QLineEdit* TCPPortEdit;
    QPushButton* OKBtn;
    QPushButton* CancelBtn;
    QPushButton* HelpBtn;

    void FormActivate();
    void OKBtnClick();
    void CancelBtnClick();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    // The service line of the edits, or an empty text after telling the user what is wrong
    // (the focus is then on the edit to mend).
    std::string CheckedLine();

    MainWindow& main_;
};
