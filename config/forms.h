// What every form of the configuration program shares: controls placed at the pixel positions
// of the form's layout, the program's font, and the icon and pictures its forms load by name.
#pragma once

#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QString>

class QCheckBox;
class QFont;
class QFrame;
class QIcon;
class QLabel;
class QPushButton;
class QWidget;

// The program's font: the platform's default sans font at the pixel size the layout was drawn
// for (controls 21 to 25 pixels high).
QFont FormFont();

QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption, QRect place);
QCheckBox* MakeCheckBox(QWidget* parent, const char* name, const char* caption, QRect place);
// A label sized to its text, its top left corner at `at`.
QLabel* MakeLabel(QWidget* parent, const char* name, const char* caption, QPoint at);
// A sunken frame standing for a bevel.
QFrame* MakeBevel(QWidget* parent, const char* name, QRect place);

// The forms' icon "Didovidu32.vav" and the picture "Dozidododa.bmp", found as datafiles.h says;
// null when the file is missing or not a picture.
inline constexpr char FORM_ICON_FILE[] = "Didovidu32.vav";
inline constexpr char PICTURE_FILE[] = "Dozidododa.bmp";
QIcon LoadFormIcon();
QPixmap LoadPicture();

// The first of the files the forms need that cannot be loaded, or an empty text when all can.
QString MissingFormFile();

#include <QSpinBox>

// An edit with its up-down control, as one spin box placed over both. A read-only edit changes
// only through the arrows (and the arrow keys).
class UpDownEdit : public QSpinBox {
  public:
    UpDownEdit(QWidget* parent, const char* name, QRect place, int low, int high, int step,
               bool readOnlyText);
};
