/*
 * Edits the TCP keep-alive idle time and, when isNT holds, whether the engine runs as a service.
 * FormActivate loads both values and remembers whether the service was installed. OKBtnClick
 * validates the number, writes it only when it differs from the stored value, and installs or
 * removes the service only when the checkbox no longer matches that remembered state. Any
 * validation or save error keeps the dialog open.
 */
#include "config/advdlg.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "common/engineservice.h"
#include "common/keepalive.h"
#include "common/settings.h"
#include "config/cfgbox.h"
#include "config/forms.h"
#include "config/vspcfg00.h"

AdvancedDlg::AdvancedDlg(MainWindow& mainWindow) : OKBottomDlg(&mainWindow), main_(mainWindow) {
    setObjectName("AdvancedDlg");
    setWindowTitle("Advanced Settings");
    // Bevel1, OKBtn and CancelBtn come from OKBottomDlg and are only repositioned here for this
    // layout.
    Bevel1->setGeometry(8, 8, 297, 89);
    Label5 = MakeLabel(this, "Label5", "TCP KeepAlive (ms):", {20, 28});
    KeepAliveTimeEdit = new QLineEdit("KeepAliveTimeEdit", this);
    KeepAliveTimeEdit->setObjectName("KeepAliveTimeEdit");
    KeepAliveTimeEdit->setGeometry(132, 24, 89, 21);
    KeepAliveTimeEdit->setToolTip("Idle time before first keepalive request");
    Label2 = MakeLabel(this, "Label2", "milliseconds", {228, 28});
    cbRunService = MakeCheckBox(this, "cbRunService", "Run as service", {20, 64, 129, 17});
    OKBtn->setGeometry(14, 108, 75, 25);
    CancelBtn->setGeometry(118, 108, 75, 25);
    HelpBtn = MakeButton(this, "HelpBtn", "&Help", {222, 108, 75, 25});
    // The hidden Help button is left out of the tab order below.
    HelpBtn->hide();
    setFixedSize(TEMPLATE_WIDTH, 143);
    setTabOrder(KeepAliveTimeEdit, cbRunService);
    setTabOrder(cbRunService, OKBtn);
    setTabOrder(OKBtn, CancelBtn);
}

void AdvancedDlg::FormActivate() {
    DWORD milliseconds = 0;
    // If the stored time cannot be read, the edit keeps whatever text it already had.
    const bool read = ReadKeepAliveTime(&milliseconds) == 0;
    if (isNT) {
        // Remembered so OKBtnClick can tell whether the checkbox actually asks for a change.
        serviceInstalled_ = IsEngineServiceInstalled();
        cbRunService->setChecked(serviceInstalled_);
        cbRunService->setEnabled(true);
    } else {
        cbRunService->setEnabled(false);
    }
    if (read) KeepAliveTimeEdit->setText(QString::number(milliseconds));
}

void AdvancedDlg::OKBtnClick() {
    bool isNumber = false;
    const QString text = KeepAliveTimeEdit->text().trimmed();
    // Base-10 parsing of the trimmed text, so " 5000 " is accepted while "5k" or "0x10" fail as
    // non-numeric.
    const long long value = text.toLongLong(&isNumber, 10);
    if (!isNumber) {
        ConfigError("KeepAlive time must be a numeric value");
        return;
    }
    // 0 would switch keep-alive probes to every instant and a negative time is no time at all.
    if (value < MIN_KEEP_ALIVE_MS || value > MAX_KEEP_ALIVE_MS) {
        ConfigError("KeepAlive time must be between %lld and %lld milliseconds", MIN_KEEP_ALIVE_MS,
                    MAX_KEEP_ALIVE_MS);
        return;
    }
    const auto milliseconds = static_cast<DWORD>(value);

    bool rebootShown = false;
    DWORD current = 0;
    // An unreadable stored value counts as a change. The reboot notice appears before the write is
    // attempted.
    if (ReadKeepAliveTime(&current) != 0 || current != milliseconds) {
        ConfigInfo("Reboot for changes to take affect");
        rebootShown = true;
        if (WriteKeepAliveTime(milliseconds) != 0) {
            ConfigError("Couldn't save the KeepAlive time");
            return;
        }
    }
    if (cbRunService->isEnabled()) {
        const bool wanted = cbRunService->isChecked();
        // Stays −1 when the checkbox matches the remembered state, so no service call is made and
        // no notice is shown.
        int result = -1;
        if (wanted && !serviceInstalled_)
            result = InstallEngineService(main_.AppWindow());
        else if (!wanted && serviceInstalled_)
            result = RemoveEngineService(main_.AppWindow());
        // Ensures the reboot notice appears at most once, even when both the time and the service
        // changed.
        if (result == 0 && !rebootShown) ConfigInfo("Reboot for changes to take affect");
    }
    accept();
}

void AdvancedDlg::CancelBtnClick() {
    reject();
}
