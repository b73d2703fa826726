/*
 * Builds the IP service dialog at fixed positions, checks the typed host and TCP port, and hands a
 * "host:port" entry to the main window. OK runs CheckedLine, which returns an empty string after
 * reporting the first problem, and the dialog then stays open. A valid line becomes a ServiceEntry
 * through MakeIpService and is appended with AddServiceLine. OK and Cancel both clear the edits
 * before closing, so the dialog opens empty the next time.
 */
#include "config/ipdlg.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "common/portconfig.h"
#include "config/cfgbox.h"
#include "config/forms.h"
#include "config/servicelines.h"
#include "config/vspcfg00.h"

namespace {

// CheckedLine applies this limit to the whole "host:port" text, not to the host alone.
constexpr int MAX_LINE_CHARS = SERV_ADDR_SIZE - 1;

}  // namespace

IPServiceDlg::IPServiceDlg(MainWindow& mainWindow) : QDialog(&mainWindow), main_(mainWindow) {
    setObjectName("IPServiceDlg");
    setWindowTitle("IP Service Setup");
    setFixedSize(313, 193);
    Bevel1 = MakeBevel(this, "Bevel1", {8, 8, 297, 121});
    // Each label's top is 3 pixels below the top of its edit, which sit at y 40 and 80.
    Label1 = MakeLabel(this, "Label1", "Host:", {32, 40 + 3});
    IPHostEdit = new QLineEdit(this);
    IPHostEdit->setObjectName("IPHostEdit");
    IPHostEdit->setGeometry(64, 40, 161, 21);
    IPHostEdit->setToolTip("Host name or IP address of server");
    Label2 = MakeLabel(this, "Label2", "TCPPort:", {16, 80 + 3});
    TCPPortEdit = new QLineEdit(this);
    TCPPortEdit->setObjectName("TCPPortEdit");
    TCPPortEdit->setGeometry(64, 80, 81, 21);
    TCPPortEdit->setToolTip("TCP Port Number");
    OKBtn = MakeButton(this, "OKBtn", "OK", {15, 148, 75, 25});
    OKBtn->setDefault(true);
    CancelBtn = MakeButton(this, "CancelBtn", "Cancel", {111, 148, 75, 25});
    HelpBtn = MakeButton(this, "HelpBtn", "&Help", {208, 148, 75, 25});
    HelpBtn->hide();
    setTabOrder(IPHostEdit, TCPPortEdit);
    setTabOrder(TCPPortEdit, OKBtn);
    setTabOrder(OKBtn, CancelBtn);
    connect(OKBtn, &QPushButton::clicked, this, &IPServiceDlg::OKBtnClick);
    connect(CancelBtn, &QPushButton::clicked, this, &IPServiceDlg::CancelBtnClick);
}

void IPServiceDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The parent is the main window passed to the constructor, so the dialog is centred on it each
    // time it is shown.
    move(parentWidget()->geometry().center() - rect().center());
    FormActivate();
}

void IPServiceDlg::FormActivate() {
    IPHostEdit->setFocus();
}

std::string IPServiceDlg::CheckedLine() {
    // Blanks would make two words of the service, and a host of blanks is no host.
    const QString host = IPHostEdit->text().trimmed();
    if (host.isEmpty()) {
        ConfigError("You must supply a host name or IP address");
        IPHostEdit->setFocus();
        return {};
    }
    if (host.contains(QChar(' ')) || host.contains(QChar('\t'))) {
        ConfigError("A host name or IP address cannot contain blanks");
        IPHostEdit->setFocus();
        return {};
    }
    const QString portText = TCPPortEdit->text().trimmed();
    if (portText.isEmpty()) {
        ConfigError("You must supply a TCP Port number");
        TCPPortEdit->setFocus();
        return {};
    }
    bool isNumber = false;
    const int port = portText.toInt(&isNumber, 10);
    // toInt accepts a leading sign, so a plus sign is refused separately; a minus sign already
    // fails the range. Example: "+80" parses to 80 but is refused, "080" passes as 80, and "70000"
    // fails the range.
    if (!isNumber || port < 1 || port > 65535 || portText.front() == '+') {
        ConfigError("The TCP Port number must be between 1 and 65535");
        TCPPortEdit->setFocus();
        return {};
    }
    // The port is written from the parsed number, so leading zeros disappear: host "srv" with port
    // "0080" gives "srv:80", 6 characters.
    const std::string line = host.toStdString() + ":" + std::to_string(port);
    // The limit covers host, colon and port together, so it can only be checked once the line is
    // built; the focus goes to the host because the port is at most five digits.
    if (line.size() > MAX_LINE_CHARS) {
        ConfigError("The service may have at most %d characters", MAX_LINE_CHARS);
        IPHostEdit->setFocus();
        return {};
    }
    return line;
}

void IPServiceDlg::OKBtnClick() {
    const std::string line = CheckedLine();
    if (line.empty()) return;
    ServiceEntry entry{};
    MakeIpService(line, &entry);
    main_.AddServiceLine(entry);
    IPHostEdit->clear();
    TCPPortEdit->clear();
    accept();
}

void IPServiceDlg::CancelBtnClick() {
    IPHostEdit->clear();
    TCPPortEdit->clear();
    reject();
}
