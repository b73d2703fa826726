/*
 * Builds the controls every form places at fixed pixel rectangles, each given an object name, and
 * loads the form icon and picture from the data files. MissingFormFile loads each file only to
 * test it, so the start-up check and the later loads read the same files.
 */
#include "config/forms.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "config/datafiles.h"

namespace {

constexpr int FORM_FONT_PIXELS = 10;

// An empty path, meaning the file was not found, leaves the pixmap null, the same result as an
// unreadable file, so callers need only test isNull.
QPixmap LoadPixmap(const char* name) {
    const std::string path = FindDataFile(name);
    QPixmap pixmap;
    // The files are read by content, whatever their names say.
    if (!path.empty()) pixmap.load(QString::fromStdString(path), nullptr);
    return pixmap;
}

}  // namespace

QFont FormFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(FORM_FONT_PIXELS);
    return font;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption, QRect place) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(name);
    button->setGeometry(place);
    // A button does not become the default merely by taking focus; the forms choose their default
    // with setDefault.
    button->setAutoDefault(false);
    return button;
}

QCheckBox* MakeCheckBox(QWidget* parent, const char* name, const char* caption, QRect place) {
    auto* box = new QCheckBox(caption, parent);
    box->setObjectName(name);
    box->setGeometry(place);
    return box;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const char* caption, QPoint at) {
    auto* label = new QLabel(caption, parent);
    label->setObjectName(name);
    label->move(at);
    label->adjustSize();
    return label;
}

QFrame* MakeBevel(QWidget* parent, const char* name, QRect place) {
    auto* bevel = new QFrame(parent);
    bevel->setObjectName(name);
    bevel->setFrameShape(QFrame::Box);
    bevel->setFrameShadow(QFrame::Sunken);
    bevel->setGeometry(place);
    // Lowering puts the bevel beneath every sibling, including controls created before it, so it
    // never covers the controls it frames.
    bevel->lower();
    return bevel;
}

QIcon LoadFormIcon() {
    return QIcon(LoadPixmap(FORM_ICON_FILE));
}

QPixmap LoadPicture() {
    return LoadPixmap(PICTURE_FILE);
}

QString MissingFormFile() {
    // The icon is checked before the picture, so when both are missing the icon's name is the one
    // reported.
    for (const char* name : {FORM_ICON_FILE, PICTURE_FILE})
        if (LoadPixmap(name).isNull()) return name;
    return {};
}

UpDownEdit::UpDownEdit(QWidget* parent, const char* name, QRect place, int low, int high, int step,
                       bool readOnlyText)
    : QSpinBox(parent) {
    setObjectName(name);
    setGeometry(place);
    setRange(low, high);
    setSingleStep(step);
    lineEdit()->setReadOnly(readOnlyText);
}
