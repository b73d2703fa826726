/*
 * Builds the OK/Cancel template at fixed pixel positions and routes both buttons through the
 * virtual OKBtnClick and CancelBtnClick, so each click runs a derived dialog's override.
 */
#include "config/okcancl1.h"

#include <QFrame>
#include <QPushButton>

#include "config/forms.h"

OKBottomDlg::OKBottomDlg(QWidget* mainForm) : QDialog(mainForm) {
    setObjectName("OKBottomDlg");
    setWindowTitle("Dialog");
    setFixedSize(TEMPLATE_WIDTH, 178);
    setWindowIcon(LoadFormIcon());
    Bevel1 = MakeBevel(this, "Bevel1", {8, 8, 297, 121});
    OKBtn = MakeButton(this, "OKBtn", "OK", {79, 140, 75, 25});
    OKBtn->setDefault(true);
    CancelBtn = MakeButton(this, "CancelBtn", "Cancel", {159, 140, 75, 25});
    connect(OKBtn, &QPushButton::clicked, this, [this] { OKBtnClick(); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { CancelBtnClick(); });
}

void OKBottomDlg::showEvent(QShowEvent* event) {
    // FormActivate runs before the base show handling, so a derived dialog can fill and resize
    // itself before it is centred; without a parent the dialog keeps its position.
    FormActivate();
    QDialog::showEvent(event);
    if (parentWidget()) move(parentWidget()->geometry().center() - rect().center());
}
