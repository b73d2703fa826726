/*
 * Runs a SAP poll for IPX services, lists the names it reports, and appends the user's selection
 * to the main window's service list. The poll writes into the dialog through ServiceNameList, an
 * adapter that lets nwFindService count, read and add list items. Additions go through
 * AddServiceName, which drops names already present in any letter case. Each showing clears the
 * list, so names appear only after Poll.
 */
#include "config/ipxdlg.h"

#include <QApplication>
#include <QGroupBox>
#include <QListWidget>
#include <QPushButton>

#include "common/sap.h"
#include "config/cfgbox.h"
#include "config/datafiles.h"
#include "config/forms.h"
#include "config/servicelines.h"
#include "config/vspcfg00.h"
#include "platform/shell.h"

namespace {

constexpr DWORD IPX_HELP_CONTEXT = 6;
constexpr char HELP_FILE[] = "vspcfg.chm";

// The poll's view of the dialog's list.
class ServiceNameList : public SapNameList {
  public:
    explicit ServiceNameList(IPXServiceDlg& dialog) : dialog_(dialog) {}
    // Count and index follow the widget's current sorted order, so an index can refer to a
    // different name after Add inserts one.
    int Count() const override { return dialog_.IPXServiceList->count(); }
    std::string Name(int index) const override {
        return dialog_.IPXServiceList->item(index)->text().toStdString();
    }
    void Add(std::string_view name) override {
        dialog_.AddServiceName(
            QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())));
    }

  private:
    // Held by reference; the adapter lives only for the duration of one PollBtnClick call, inside
    // the dialog's lifetime.
    IPXServiceDlg& dialog_;
};

}  // namespace

IPXServiceDlg::IPXServiceDlg(MainWindow& mainWindow) : QDialog(&mainWindow), main_(mainWindow) {
    setObjectName("IPXServiceDlg");
    setWindowTitle("IPX Service Setup");
    setFixedSize(376, 299);
    OKBtn = MakeButton(this, "OKBtn", "&OK", {23, 252, 75, 25});
    OKBtn->setDefault(true);
    CancelBtn = MakeButton(this, "CancelBtn", "&Cancel", {111, 252, 75, 25});
    HelpBtn = MakeButton(this, "HelpBtn", "&Help", {199, 252, 75, 25});
    GroupBox1 = new QGroupBox("Visible Services", this);
    GroupBox1->setObjectName("GroupBox1");
    GroupBox1->setGeometry(8, 16, 273, 217);
    IPXServiceList = new QListWidget(GroupBox1);
    IPXServiceList->setObjectName("IPXServiceList");
    IPXServiceList->setGeometry(8, 24, 241, 173);
    // Sorted and multi-select, since OK takes every selected row; the list takes no keyboard focus
    // and is therefore left out of the tab order.
    IPXServiceList->setSortingEnabled(true);
    IPXServiceList->setSelectionMode(QAbstractItemView::MultiSelection);
    IPXServiceList->setFocusPolicy(Qt::NoFocus);
    PollBtn = MakeButton(this, "PollBtn", "&Poll", {296, 104, 75, 25});
    setTabOrder(OKBtn, CancelBtn);
    setTabOrder(CancelBtn, HelpBtn);
    setTabOrder(HelpBtn, PollBtn);
    connect(OKBtn, &QPushButton::clicked, this, &IPXServiceDlg::OKBtnClick);
    connect(CancelBtn, &QPushButton::clicked, this, &IPXServiceDlg::CancelBtnClick);
    connect(HelpBtn, &QPushButton::clicked, this, &IPXServiceDlg::HelpBtnClick);
    connect(PollBtn, &QPushButton::clicked, this, &IPXServiceDlg::PollBtnClick);
}

void IPXServiceDlg::showEvent(QShowEvent* event) {
    // The list is cleared before the base class shows the dialog, so names from an earlier poll
    // are never displayed on reopening.
    FormActivate();
    QDialog::showEvent(event);
    move(parentWidget()->geometry().center() - rect().center());
}

void IPXServiceDlg::FormActivate() {
    IPXServiceList->clear();
}

void IPXServiceDlg::AddServiceName(const QString& name) {
    for (int i = 0; i < IPXServiceList->count(); ++i)
        if (IPXServiceList->item(i)->text().compare(name, Qt::CaseInsensitive) == 0) return;
    IPXServiceList->addItem(name);
}

void IPXServiceDlg::PollBtnClick() {
    IPXServiceList->clear();
    PollBtn->setText("Polling...");
    // The poll runs here and takes seconds: let the new caption show first.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    ServiceNameList list(*this);
    IpxAddress address{};
    address.family = AF_IPX_FAMILY;
    int found = 0;
    // Names reach the list through ServiceNameList::Add during this call, so the caption is
    // restored only after every name is in.
    nwFindService(main_.AppWindow(), &list, nullptr, &address, &found);
    PollBtn->setText("Poll");
}

void IPXServiceDlg::OKBtnClick() {
    // Selected items are gathered first, in sorted display order, so the capacity check sees the
    // whole count before anything is added.
    QList<QListWidgetItem*> selected;
    for (int i = 0; i < IPXServiceList->count(); ++i)
        if (IPXServiceList->item(i)->isSelected()) selected.append(IPXServiceList->item(i));
    // A selection the main window cannot take in full is refused as a whole, and nothing from it
    // is added.
    if (!main_.CanAddServices(static_cast<int>(selected.size()))) {
        ConfigError("Too many services selected");
        accept();
        return;
    }
    for (const QListWidgetItem* item : selected) {
        ServiceEntry entry{};
        // A name that MakeIpxService cannot turn into an entry is skipped; a failed AddServiceLine
        // ends the loop, and the entries added before it stay.
        if (!MakeIpxService(item->text().toStdString(), &entry)) continue;
        if (!main_.AddServiceLine(entry)) break;
    }
    accept();
}

void IPXServiceDlg::CancelBtnClick() {
    reject();
}

void IPXServiceDlg::HelpBtnClick() {
    // Opens the HTML Help file found among the data files, at context IPX_HELP_CONTEXT.
    HtmlHelpA(main_.AppWindow(), FindDataFile(HELP_FILE).c_str(), HH_HELP_CONTEXT,
              IPX_HELP_CONTEXT);
}
