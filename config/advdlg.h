// AdvancedDlg ("Advanced Settings"): two machine-wide settings outside the redirector's own key,
// the TCP keep-alive idle time and (NT family) whether the engine runs as a service.
#pragma once

#include "config/okcancl1.h"

class MainWindow;
class QCheckBox;
class QLabel;
class QLineEdit;

// The keep-alive times the dialog accepts, in milliseconds: the value is a positive DWORD that
// the socket layer turns into a 32-bit signed idle time.
constexpr long long MIN_KEEP_ALIVE_MS = 1;
constexpr long long MAX_KEEP_ALIVE_MS = 2147483647;

class AdvancedDlg : public OKBottomDlg {
    Q_OBJECT
  public:
    explicit AdvancedDlg(MainWindow& mainWindow);

    QLabel* Label5;
    QLineEdit* KeepAliveTimeEdit;
    QLabel* Label2;
    QCheckBox* cbRunService;
    QPushButton* HelpBtn;

    void FormActivate() override;
    void OKBtnClick() override;
    void CancelBtnClick() override;

  private:
    MainWindow& main_;
    bool serviceInstalled_ = false;
};
