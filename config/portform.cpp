/*
 * Lays out 80 COM check boxes in a scrollable grid of ten rows per column and lets the user choose
 * which become virtual ports. Each showing resets the boxes from the main window's port table and
 * disables names the machine already owns, unless a virtual port uses them. OK rebuilds a port
 * table from the ticked boxes, keeping the records of ports already present, and writes it back
 * only when the set of ports changed.
 */
#include "config/portform.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/comportnt.h"
#include "config/cfgbox.h"
#include "config/forms.h"
#include "config/vspcfg00.h"

namespace {

constexpr int GRID_COLUMNS = 8;
constexpr int GRID_ROWS = 10;
constexpr int BOX_WIDTH = 62;
constexpr int BOX_HEIGHT = 17;
constexpr int ROW_PITCH = 22;
constexpr int GRID_MARGIN = 8;

}  // namespace

PortSetupForm::PortSetupForm(MainWindow& mainWindow) : QDialog(&mainWindow), main_(mainWindow) {
    setObjectName("PortSetupForm");
    setWindowTitle("Com Setup");
    setWindowIcon(LoadFormIcon());
    const int gridWidth = GRID_MARGIN * 2 + GRID_COLUMNS * BOX_WIDTH;
    // Example: 8 columns of 62 pixels plus two 8-pixel margins give a width of 512; nine row
    // pitches of 22, one 17-pixel box and the margins give a height of 231.
    const int gridHeight = GRID_MARGIN * 2 + (GRID_ROWS - 1) * ROW_PITCH + BOX_HEIGHT;
    // The dialog holds the scroll area (grid plus 4 pixels), a 16-pixel gap and a 75-pixel button
    // column, with outer margins: 623 by 267 pixels.
    setFixedSize(8 + gridWidth + 4 + 16 + 75 + 8, 24 + gridHeight + 4 + 8);
    Label1 = MakeLabel(this, "Label1", "Redirected Ports", {8, 6});
    ScrollBox1 = new QScrollArea(this);
    ScrollBox1->setObjectName("ScrollBox1");
    ScrollBox1->setGeometry(8, 24, gridWidth + 4, gridHeight + 4);
    auto* grid = new QWidget;
    grid->setFixedSize(gridWidth, gridHeight);
    for (int k = 1; k <= COM_SETUP_BOXES; ++k) {
        // Boxes fill each column top to bottom before moving right: Com1 to Com10 fill column 0
        // and Com11 starts column 1; Com23 lands in column 2, row 2.
        const int column = (k - 1) / GRID_ROWS;
        const int row = (k - 1) % GRID_ROWS;
        const std::string caption = "Com" + std::to_string(k);
        ComBox[k - 1] = MakeCheckBox(grid, caption.c_str(), caption.c_str(),
                                     {GRID_MARGIN + column * BOX_WIDTH,
                                      GRID_MARGIN + row * ROW_PITCH, BOX_WIDTH, BOX_HEIGHT});
        if (k > 1) setTabOrder(ComBox[k - 2], ComBox[k - 1]);
    }
    ScrollBox1->setWidget(grid);
    const int buttonsLeft = ScrollBox1->geometry().right() + 1 + 16;
    OKBtn = MakeButton(this, "OKBtn", "OK", {buttonsLeft, 24, 75, 25});
    OKBtn->setDefault(true);
    CancelBtn = MakeButton(this, "CancelBtn", "Cancel", {buttonsLeft, 56, 75, 25});
    connect(OKBtn, &QPushButton::clicked, this, &PortSetupForm::OKBtnClick);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

void PortSetupForm::showEvent(QShowEvent* event) {
    FormActivate();
    QDialog::showEvent(event);
    move(parentWidget()->geometry().center() - rect().center());
}

void PortSetupForm::FormActivate() {
    const PortTable& ports = main_.Ports();
    for (int k = 1; k <= COM_SETUP_BOXES; ++k) {
        QCheckBox* box = ComBox[k - 1];
        box->setChecked(false);
        // Captions read "ComN" and are upper-cased to match the registry's COM names. A
        // machine-owned name is disabled unless the loop below finds a virtual port with that
        // number, in which case the box is ticked and enabled again.
        box->setEnabled(!main_.IsExistingComPort(box->text().toUpper().toStdString()));
        for (int i = 0; i < main_.PortCount(); ++i) {
            if (ComNumber(ports[i].name) == k) {
                box->setChecked(true);
                box->setEnabled(true);
            }
        }
    }
}

void PortSetupForm::OKBtnClick() {
    // A port table is too large for the stack of a dialog handler.
    auto chosen = std::make_unique<PortTable>();
    int count = 0;
    for (int k = 1; k <= COM_SETUP_BOXES; ++k) {
        if (!ComBox[k - 1]->isChecked()) continue;
        // Names are written only for the first MAX_PORTS ticked boxes, but every tick is counted,
        // so the check below can report a selection that is too large.
        if (count < MAX_PORTS)
            std::snprintf((*chosen)[count].name, sizeof(*chosen)[count].name, "COM%d", k);
        ++count;
    }
    if (count > MAX_PORTS) {
        ConfigError("%d ports is the maximum number of\nallowable ports supported by this program.",
                    MAX_PORTS);
        return;
    }

    PortTable& ports = main_.Ports();
    bool newPort = false;
    for (int i = 0; i < count; ++i) {
        PortSettings& record = (*chosen)[i];
        bool kept = false;
        // A port already in the table keeps its whole record, settings included; the search covers
        // all MAX_PORTS records, not only the first PortCount.
        for (int j = 0; j < MAX_PORTS && !kept; ++j) {
            if (std::strcmp(ports[j].name, record.name) != 0) continue;
            record = ports[j];
            kept = true;
        }
        if (!kept) {
            // A port not found in the table is marked new and given the default connection
            // timeout.
            record.cnTmo = DEFAULT_CN_TMO;
            newPort = true;
        }
        record.present = 1;
    }
    // Example: with the table holding {COM1, COM2}, unticking COM2 and ticking COM4 keeps the
    // count at 2, but COM4 is new, so the table is rewritten, in ascending COM number order.
    if (count != main_.PortCount() || newPort) {
        main_.SetComSetChanged();
        main_.SetModified(true);
        main_.SetPortCount(static_cast<BYTE>(count));
        // All MAX_PORTS records are copied, so the slots past count take the untouched records of
        // chosen.
        for (int i = 0; i < MAX_PORTS; ++i) static_cast<PortSettings&>(ports[i]) = (*chosen)[i];
        main_.FillPortList();
    }
    accept();
}
