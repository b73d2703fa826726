/*
 * Builds the About dialog with the product name, the version label derived from PROGRAM_VERSION,
 * and the notice. Two pictures share one spot, and an event filter turns a double-click on either
 * into swapping which one is visible. Each time the dialog is shown, FormActivate stretches the
 * centred lines across the panel and fills in the version text. The dialog is then centred on its
 * parent. The Interfaces button calls whatever showInterfaces holds.
 */
#include "config/about.h"

#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <sstream>
#include <vector>

#include "config/forms.h"

namespace {

std::string StageLetter(char first) {
    switch (first) {
        case '1':
            return "D";
        case '2':
            return "T";
        case '3':
            return "B";
        case '4':
            return "RC";
        default:
            return "";
    }
}

std::string WithoutOneLeadingZero(const std::string& text) {
    return !text.empty() && text.front() == '0' ? text.substr(1) : text;
}

// The hidden picture: a serial plug meeting a network socket.
QPixmap TovikPicture() {
    QPixmap picture(134, 105);
    picture.fill(QColor(0xF4, 0xF1, 0xE8));
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x2B, 0x4C, 0x7E), 3));
    painter.setBrush(QColor(0x9C, 0xC3, 0xE6));
    painter.drawRoundedRect(12, 34, 46, 36, 6, 6);
    painter.setBrush(QColor(0xF2, 0xB1, 0x34));
    painter.drawRoundedRect(76, 34, 46, 36, 6, 6);
    painter.drawLine(58, 52, 76, 52);
    painter.setBrush(QColor(0x2B, 0x4C, 0x7E));
    for (int i = 0; i < 3; ++i) painter.drawEllipse(QPointF(24 + i * 11, 52), 3, 3);
    for (int i = 0; i < 3; ++i) painter.drawRect(86 + i * 10, 46, 5, 12);
    return picture;
}

}  // namespace

std::string VersionLabel(const std::string& version) {
    std::vector<std::string> fields;
    std::istringstream in(version);
    for (std::string field; std::getline(in, field, '.');) fields.push_back(field);
    // Pads a version with fewer than four fields with empty strings, so the indexing below stays
    // in range. Fields after the fourth are dropped.
    fields.resize(4);
    const std::string& minorField = fields[1];
    const std::string minor =
        minorField.size() < 2 ? minorField : minorField.substr(0, minorField.size() - 2);
    const std::string sub = WithoutOneLeadingZero(
        minorField.size() < 2 ? minorField : minorField.substr(minorField.size() - 2));
    const std::string& stage = fields[3];
    const char first = stage.empty() ? '\0' : stage.front();
    // Stages starting at '5' or above get no number, which is how "500" ends up with nothing after
    // the build.
    const std::string stageNumber =
        first != '\0' && first < '5' ? WithoutOneLeadingZero(stage.substr(1)) : "";
    return fields[0] + "." + minor + "." + sub + "." + fields[2] + StageLetter(first) + stageNumber;
}

AboutBox::AboutBox(QWidget* mainForm) : QDialog(mainForm) {
    setObjectName("AboutBox");
    setWindowTitle("About Halvane Zaruvi Dirizodovu");
    setFixedSize(441, 354);
    Panel1 = new QFrame(this);
    Panel1->setObjectName("Panel1");
    Panel1->setFrameShape(QFrame::Panel);
    Panel1->setFrameShadow(QFrame::Sunken);
    Panel1->setLineWidth(2);
    Panel1->setGeometry(8, 8, 425, 297);

    ProgramIcon = new QLabel(Panel1);
    ProgramIcon->setObjectName("ProgramIcon");
    ProgramIcon->setGeometry(104, 8, 217, 105);
    ProgramIcon->setScaledContents(true);
    // LoadPicture's image is scaled to fill the 217 by 105 label.
    ProgramIcon->setPixmap(LoadPicture());
    ProgramIcon->installEventFilter(this);
    TovikImage = new QLabel(Panel1);
    TovikImage->setObjectName("TovikImage");
    // Sits at the top of the icon's area, roughly centred within it: 147 + 134/2 = 214 against 104
    // + 217/2 = 212.5. It stays hidden until a double-click swaps the two.
    TovikImage->setGeometry(147, 8, 134, 105);
    TovikImage->setPixmap(TovikPicture());
    TovikImage->hide();
    TovikImage->installEventFilter(this);

    ProductName = new QLabel("Halvane Zaruvi Dirizodovu for Win32", Panel1);
    ProductName->setObjectName("ProductName");
    ProductName->setGeometry(8, 120, 409, 13);
    ProductName->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    QFont bold = FormFont();
    bold.setBold(true);
    ProductName->setFont(bold);
    lblRedirVersion = new QLabel("Version:", Panel1);
    lblRedirVersion->setObjectName("lblRedirVersion");
    lblRedirVersion->setFont(bold);
    lblRedirVersion->adjustSize();
    // Right-aligns the caption so it ends at x = 142, leaving a 5-pixel gap before the value label
    // at x = 147.
    lblRedirVersion->move(95 + 47 - lblRedirVersion->width(), 150);
    lblRedirVersionValue = MakeLabel(Panel1, "lblRedirVersionValue", "", {147, 150});
    lblRedirVersionValue->setStyleSheet("color: blue");
    Copyright =
        new QLabel("Copyright \xC2\xA9 Halvane. Free to use with our device servers.", Panel1);
    Copyright->setObjectName("Copyright");
    Copyright->setGeometry(8, 272, 409, 13);
    Copyright->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    Copyright->setFont(bold);

    OKButton = MakeButton(this, "OKButton", "OK", {137, 318, 75, 25});
    OKButton->setDefault(true);
    Button1 = MakeButton(this, "Button1", "Interfaces", {230, 318, 75, 25});
    connect(OKButton, &QPushButton::clicked, this, &AboutBox::OKButtonClick);
    connect(Button1, &QPushButton::clicked, this, &AboutBox::Button1Click);
}

void AboutBox::showEvent(QShowEvent* event) {
    // Runs before the base handler so that the labels are sized and filled every time the dialog
    // opens, not just the first time.
    FormActivate();
    QDialog::showEvent(event);
    // Centres the dialog on the main form when there is one; otherwise Qt's default position
    // stands.
    if (parentWidget()) move(parentWidget()->geometry().center() - rect().center());
}

void AboutBox::FormActivate() {
    // Both lines span the panel, centred in it, so that their centred texts sit in its middle.
    const int width = Panel1->width() - 6;
    ProductName->setGeometry((Panel1->width() - width) / 2, ProductName->y(), width,
                             ProductName->height());
    Copyright->setGeometry(ProductName->x(), Copyright->y(), width, Copyright->height());
    lblRedirVersionValue->setText(QString::fromStdString(VersionLabel(PROGRAM_VERSION)));
    // Resizes the label to fit the new text, since it was created empty.
    lblRedirVersionValue->adjustSize();
}

bool AboutBox::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonDblClick) {
        if (watched == ProgramIcon) ProgramIconDblClick();
        if (watched == TovikImage) TovikImageDblClick();
    }
    // Forwarding to the base filter lets the double-click continue to the label's normal handling.
    return QDialog::eventFilter(watched, event);
}

void AboutBox::ProgramIconDblClick() {
    ProgramIcon->hide();
    TovikImage->show();
}

void AboutBox::TovikImageDblClick() {
    TovikImage->hide();
    ProgramIcon->show();
}

void AboutBox::OKButtonClick() {
    close();
}

void AboutBox::Button1Click() {
    // Does nothing while no callback is set; ConfigForms installs one.
    if (showInterfaces) showInterfaces();
}
