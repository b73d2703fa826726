// AboutBox: the product's title, the program's version and the maker's notice, the network
// interface list, and a second picture that a double-click on the first reveals.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

class QFrame;
class QLabel;
class QPushButton;

// The built-in version of the program, "major.minorsub.build.stage".
inline constexpr char PROGRAM_VERSION[] = "3.102.4.500";

// The version label of a version text of four dotted fields: major, minor (field 2 without its
// last two characters), sub-version (those two without one leading 0), build, then a stage
// letter and number from field 4 (1 D, 2 T, 3 B, 4 RC; the number without one leading 0; none
// from 5 on). "3.102.4.500" reads 3.1.2.4.
std::string VersionLabel(const std::string& version);

class AboutBox : public QDialog {
    Q_OBJECT
  public:
    explicit AboutBox(QWidget* mainForm);

    QFrame* Panel1;
    QLabel* ProgramIcon;
    QLabel* TovikImage;
    QLabel* ProductName;
    QLabel* lblRedirVersion;
    QLabel* lblRedirVersionValue;
    QLabel* Copyright;
    QPushButton* OKButton;
    QPushButton* Button1;

    // What Button1 shows: the machine's network interfaces, which the device search lists.
    std::function<void()> showInterfaces;

    void FormActivate();
    void ProgramIconDblClick();
    void TovikImageDblClick();
    void OKButtonClick();
    void Button1Click();

  protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
};
