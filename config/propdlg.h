// PortPropsDlg: the options of the main window's current port (reconnect and protocol flags,
// connection time-out, reconnect limit, AES mode and key). It edits the main window's copy of
// the port table only, on OK; Save writes it to the registry.
#pragma once

#include <QString>

#include "config/okcancl1.h"

class MainWindow;
class QCheckBox;
class QLabel;
class QLineEdit;
class QSpinBox;

class PortPropsDlg : public OKBottomDlg {
    Q_OBJECT
  public:
    explicit PortPropsDlg(MainWindow& mainWindow);

    QCheckBox* CBAutoReconErr;
    QCheckBox* CBAutoReconPeer;
    QCheckBox* CBListenInband;
    QSpinBox* UpDownConTmo;  // with its edit EditConTmo
    QLabel* Label4;
    QCheckBox* CBForceV2;
    QCheckBox* CBNoDisc;
    QCheckBox* CBRaw;
    QSpinBox* UpDownReconLimit;  // with its edit EditReconLimit
    QLabel* Label1;
    QFrame* Bevel2;
    QCheckBox* CBAES;
    QSpinBox* UpDownAESKeyLength;  // with its edit EditAESKeyLength
    QLabel* LblAESKeyLength;
    QCheckBox* CBClearText;
    QLabel* LblAESKey;
    QLineEdit* EditAESKey;
    QPushButton* HelpBtn;

    void FormActivate() override;
    void OKBtnClick() override;
    void CBRawClick();
    void CBAESClick();
    void CBClearTextClick();
    void HelpBtnClick();
    // The key filter: true when the key was dropped.
    bool EditAESKeyKeyPress(QChar typed);
    void EditAESKeyKeyDown(int key);
    void EditAESKeyChange();
    void EditAESKeyLengthChange();

    // The key as last typed, which a shorter key length hides but does not forget.
    const QString& WorkingKey() const { return workingKey_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    int KeyDigits() const;
    void SetAesControlsEnabled(bool enabled);
    bool KeyIsValid(QString* key);

    MainWindow& main_;
    QString workingKey_;
    bool keyEdited_ = false;
    bool armed_ = false;
};
