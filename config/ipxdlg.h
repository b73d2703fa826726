// IPXServiceDlg: the device servers' serial services advertised on the local IPX network (a SAP
// poll), from which the user picks some to append to the main window's service list.
#pragma once

#include <QDialog>

class MainWindow;
class QGroupBox;
class QListWidget;
class QPushButton;

class IPXServiceDlg : public QDialog {
    Q_OBJECT
  public:
    explicit IPXServiceDlg(MainWindow& mainWindow);

    QPushButton* OKBtn;
    QPushButton* CancelBtn;
    QPushButton* HelpBtn;
    QGroupBox* GroupBox1;
    QListWidget* IPXServiceList;
    QPushButton* PollBtn;

    void FormActivate();
    void PollBtnClick();
    void OKBtnClick();
    void CancelBtnClick();
    void HelpBtnClick();
    // Appends a name found by the poll unless the list holds it already (in any case).
    void AddServiceName(const QString& name);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    MainWindow& main_;
};
