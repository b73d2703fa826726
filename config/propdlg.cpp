/*
 * Shows and edits the current port record's options and timeouts and, on the NT family, its AES
 * mode, key length and hexadecimal key. FormActivate copies the record into the controls each time
 * the dialog opens and lays the dialog out for the platform. Key presses into the key edit pass
 * through eventFilter, and a working copy of the key is kept so that changing the key length can
 * shorten or restore the text shown. OKBtnClick validates the final key with KeyIsValid, then
 * writes back only the fields that differ from the record, marking the main window modified when
 * anything changed.
 */
#include "config/propdlg.h"

#include <QCheckBox>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <cstring>
#include <type_traits>

#include "common/servicetext.h"
#include "config/cfgbox.h"
#include "config/forms.h"
#include "config/vspcfg00.h"

namespace {

constexpr char KEY_HINT[] =
    "AES Key value.  Only accepts digits 0 - 9 and letters a - f.  (2 chars=1 byte; 128 bits=32 "
    "chars; 192 bits=48 chars; 256 bits=64 chars)";
constexpr char KEY_LENGTH_HINT[] = "Key length for AES encryption (128, 192 or 256 bits only)";
// WORKING_KEY_CHARS bounds the remembered key text; STORED_KEY_CHARS is the number of hexadecimal
// digits in the longest key, at four bits per digit.
constexpr int WORKING_KEY_CHARS = AES_KEY_SIZE - 1;
constexpr int STORED_KEY_CHARS = AES_MAX_KEY_LENGTH / 4;
// An edit of 25 pixels and an up-down of 12 in the layout; Qt's spin box needs room for three
// digits beside its own arrows, and the labels beside it move along.
constexpr int SPIN_WIDTH = 46;

// Accepts lower case only; both callers lower-case the character or text before testing it.
bool IsKeyDigit(QChar c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Holds a pointer to the dialog member that holds the box, so one table serves FormActivate and
// OKBtnClick on whichever dialog object runs them.
struct FlagBox {
    QCheckBox* PortPropsDlg::*box;
    DWORD bit;
};
// The six option boxes and their bits; the AES bit is handled with the key (NT family only).
constexpr FlagBox FLAG_BOXES[] = {
    {&PortPropsDlg::CBAutoReconErr, AutoReconErr}, {&PortPropsDlg::CBAutoReconPeer, AutoReconPeer},
    {&PortPropsDlg::CBListenInband, ListenInband}, {&PortPropsDlg::CBForceV2, ForceV2},
    {&PortPropsDlg::CBNoDisc, NoDiscon},           {&PortPropsDlg::CBRaw, Raw},
};

}  // namespace

PortPropsDlg::PortPropsDlg(MainWindow& mainWindow) : OKBottomDlg(&mainWindow), main_(mainWindow) {
    setObjectName("PortPropsDlg");
    setWindowTitle("Port Settings");
    Bevel1->setGeometry(8, 8, 297, 145);
    CBAutoReconErr = MakeCheckBox(this, "CBAutoReconErr", "Timeout Reconnect", {16, 24, 129, 17});
    CBAutoReconErr->setToolTip("Automatically reconnect on network timeout");
    CBAutoReconPeer = MakeCheckBox(this, "CBAutoReconPeer", "Server Reconnect", {16, 56, 113, 17});
    CBAutoReconPeer->setToolTip("Automatically reconnect if server closes connection");
    CBListenInband = MakeCheckBox(this, "CBListenInband", "Inband Listen", {16, 88, 97, 17});
    CBListenInband->setToolTip("Use inband redirector protocol when listening");
    // The connection timeout runs from 1 to 100 with read-only text; the reconnect limit below
    // allows 0 and free typing.
    UpDownConTmo = new UpDownEdit(this, "UpDownConTmo", {16, 120, SPIN_WIDTH, 21}, 1, 100, 1, true);
    UpDownConTmo->setToolTip("Seconds before connection attempt fails");
    Label4 = MakeLabel(this, "Label4", "Connection Timeout", {16 + SPIN_WIDTH + 5, 123});
    Label4->setToolTip("Seconds before connection attempt fails");
    CBForceV2 = MakeCheckBox(this, "CBForceV2", "Force v2 Protocol", {168, 24, 113, 17});
    CBForceV2->setToolTip("Force protocol version 2 for quicker connect.");
    CBNoDisc = MakeCheckBox(this, "CBNoDisc", "No Net Close", {168, 56, 97, 17});
    CBNoDisc->setToolTip("Do not close network connection on port close");
    CBRaw = MakeCheckBox(this, "CBRaw", "Raw Mode", {168, 88, 97, 17});
    CBRaw->setToolTip("Disable redirector protocol");
    UpDownReconLimit =
        new UpDownEdit(this, "UpDownReconLimit", {168, 120, SPIN_WIDTH, 21}, 0, 100, 1, false);
    UpDownReconLimit->setToolTip("Reconnect attempts before giving up ");
    Label1 = MakeLabel(this, "Label1", "Reconnect Limit", {168 + SPIN_WIDTH + 5, 123});
    Label1->setToolTip("Reconnect attempts before giving up");

    Bevel2 = MakeBevel(this, "Bevel2", {8, 152, 297, 137});
    CBAES = MakeCheckBox(this, "CBAES", "AES Mode", {16, 168, 97, 17});
    CBAES->setToolTip("Enable or disable AES encryption");
    UpDownAESKeyLength =
        new UpDownEdit(this, "UpDownAESKeyLength", {168, 168, SPIN_WIDTH, 21}, 128, 256, 64, true);
    UpDownAESKeyLength->setToolTip(KEY_LENGTH_HINT);
    UpDownAESKeyLength->setEnabled(false);
    LblAESKeyLength =
        MakeLabel(this, "LblAESKeyLength", "AES Key Length", {168 + SPIN_WIDTH + 5, 171});
    LblAESKeyLength->setToolTip(KEY_LENGTH_HINT);
    CBClearText =
        MakeCheckBox(this, "CBClearText", "Show AES Key As Clear Text", {16, 200, 201, 17});
    CBClearText->setToolTip("Enable or disable AES encryption");
    LblAESKey = MakeLabel(this, "LblAESKey", "AES Key:", {16, 227});
    LblAESKey->setToolTip(KEY_HINT);
    EditAESKey = new QLineEdit(this);
    EditAESKey->setObjectName("EditAESKey");
    EditAESKey->setGeometry(16, 240, 281, 21);
    EditAESKey->setToolTip(KEY_HINT);
    EditAESKey->setEchoMode(QLineEdit::Password);
    // The dialog sees the key edit's key presses in eventFilter before the edit does.
    EditAESKey->installEventFilter(this);

    OKBtn->setGeometry(14, 300, 75, 25);
    CancelBtn->setGeometry(118, 300, 75, 25);
    HelpBtn = MakeButton(this, "HelpBtn", "&Help", {222, 300, 75, 25});

    // Tab order follows this list rather than the layout: the buttons come first, and the key edit
    // comes before the key length.
    QWidget* const order[] = {OKBtn,          CancelBtn,          HelpBtn,
                              CBAutoReconErr, CBAutoReconPeer,    UpDownConTmo,
                              CBListenInband, CBForceV2,          CBNoDisc,
                              CBRaw,          UpDownReconLimit,   CBAES,
                              EditAESKey,     UpDownAESKeyLength, CBClearText};
    for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

    connect(CBRaw, &QCheckBox::toggled, this, [this] { CBRawClick(); });
    connect(CBAES, &QCheckBox::toggled, this, [this] { CBAESClick(); });
    connect(CBClearText, &QCheckBox::toggled, this, [this] { CBClearTextClick(); });
    connect(HelpBtn, &QPushButton::clicked, this, &PortPropsDlg::HelpBtnClick);
    connect(EditAESKey, &QLineEdit::textChanged, this, [this] { EditAESKeyChange(); });
    connect(UpDownAESKeyLength, &QSpinBox::valueChanged, this,
            [this] { EditAESKeyLengthChange(); });
}

// Example: 192 bits gives 48 hexadecimal digits.
int PortPropsDlg::KeyDigits() const {
    return UpDownAESKeyLength->value() / 4;
}

void PortPropsDlg::SetAesControlsEnabled(bool enabled) {
    for (QWidget* control :
         {static_cast<QWidget*>(UpDownAESKeyLength), static_cast<QWidget*>(EditAESKey),
          static_cast<QWidget*>(CBClearText), static_cast<QWidget*>(LblAESKeyLength),
          static_cast<QWidget*>(LblAESKey)})
        control->setEnabled(enabled);
}

void PortPropsDlg::FormActivate() {
    const PortConfig& record = main_.CurrentRecord();
    UpDownConTmo->setValue(static_cast<int>(record.cnTmo));
    UpDownReconLimit->setValue(static_cast<int>(record.reconLimit));
    for (const FlagBox& flag : FLAG_BOXES) (this->*flag.box)->setChecked(record.flags & flag.bit);

    int buttonsTop = 0;
    if (isNT) {
        // The stored key becomes the working key whether or not AES is on, so a later change of
        // key length can bring it into the edit even when the edit opened empty.
        workingKey_ = QString::fromLatin1(FieldText(record.aesKey).data(),
                                          static_cast<qsizetype>(FieldText(record.aesKey).size()));
        const bool aes = record.flags & AES;
        CBAES->setChecked(aes);
        SetAesControlsEnabled(aes);
        CBAES->setEnabled(true);
        // With AES off, the edit opens empty and the length at 128, whatever the record holds.
        UpDownAESKeyLength->setValue(aes ? static_cast<int>(record.aesKeyLength) : 128);
        EditAESKey->setText(aes ? workingKey_ : QString());
        // From here on, only keys the user types or deletes mark the key as edited.
        keyEdited_ = false;
        const QRect key = EditAESKey->geometry();
        // Bevel2 ends 25 pixels below the key edit: with the edit at y 240 and 21 high, the bevel
        // is 134 high, and the buttons sit 10 pixels below its bottom, at y 296.
        Bevel2->setGeometry(8, 152, 297, key.top() + key.height() - 152 + 25);
        buttonsTop = Bevel2->geometry().bottom() + 1 + 10;
    } else {
        // On the 95 family the whole AES section is hidden and disabled, and the buttons move up
        // under Bevel1, which is 145 high from y 8, so they go to y 163.
        Bevel2->hide();
        for (QWidget* control :
             {static_cast<QWidget*>(CBAES), static_cast<QWidget*>(UpDownAESKeyLength),
              static_cast<QWidget*>(EditAESKey), static_cast<QWidget*>(CBClearText),
              static_cast<QWidget*>(LblAESKeyLength), static_cast<QWidget*>(LblAESKey)}) {
            control->hide();
            control->setEnabled(false);
        }
        buttonsTop = Bevel1->geometry().bottom() + 1 + 10;
    }
    for (QPushButton* button : {OKBtn, CancelBtn, HelpBtn}) button->move(button->x(), buttonsTop);
    // The height follows the buttons: 25-pixel buttons at y 296 give 331 pixels, and at y 163 give
    // 198.
    setFixedSize(TEMPLATE_WIDTH, buttonsTop + OKBtn->height() + 10);
    // From here on, a change of key length trims or restores the edit's text through
    // EditAESKeyLengthChange.
    armed_ = true;
}

void PortPropsDlg::CBRawClick() {
    // A disabled Force v2 box keeps its tick, and OK still writes that tick to the flags.
    CBForceV2->setEnabled(!CBRaw->isChecked());
}

void PortPropsDlg::CBAESClick() {
    SetAesControlsEnabled(CBAES->isChecked());
}

void PortPropsDlg::CBClearTextClick() {
    EditAESKey->setEchoMode(CBClearText->isChecked() ? QLineEdit::Normal : QLineEdit::Password);
}

void PortPropsDlg::HelpBtnClick() {
    main_.ShowHelpTopic("configuration\\configuring_port_settings.htm");
}

void PortPropsDlg::EditAESKeyKeyDown(int key) {
    // Deletions mark the key as edited, so the shortened text becomes the working key.
    if (key == Qt::Key_Backspace || key == Qt::Key_Delete) keyEdited_ = true;
}

bool PortPropsDlg::EditAESKeyKeyPress(QChar typed) {
    const QChar c = typed.toLower();
    // Control characters such as backspace go on to the edit without filtering.
    if (c.unicode() < 32) return false;
    if (!IsKeyDigit(c)) {
        ConfigInfo("Only numbers 0 - 9 and letters a - f are valid");
        return true;
    }
    // Example: at 128 bits the edit takes 32 digits, and a 33rd is refused with a message.
    if (EditAESKey->text().size() >= KeyDigits()) {
        ConfigInfo("Length of the AES Key is not to exceed %d characters", KeyDigits());
        return true;
    }
    keyEdited_ = true;
    // The lower-cased digit is inserted here and the event consumed, so typed capitals end up
    // stored in lower case.
    EditAESKey->insert(QString(c));
    return true;
}

void PortPropsDlg::EditAESKeyChange() {
    if (!keyEdited_) return;
    // The working key follows only the user's edits; text the program sets while keyEdited_ is
    // false leaves it alone. Example: a key loaded with 64 digits shows its first 32 at 128 bits
    // and all 64 again when the length goes back to 256.
    workingKey_ = EditAESKey->text().left(WORKING_KEY_CHARS);
    keyEdited_ = false;
}

void PortPropsDlg::EditAESKeyLengthChange() {
    if (!armed_) return;
    const int digits = KeyDigits();
    // Only text of the wrong length is replaced, by the working key cut to the new digit count; a
    // shorter working key leaves the edit short, and KeyIsValid then refuses it.
    if (EditAESKey->text().size() != digits) EditAESKey->setText(workingKey_.left(digits));
}

bool PortPropsDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == EditAESKey && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        EditAESKeyKeyDown(key->key());
        // The paste shortcut is left to the edit, so pasted text reaches only the check on OK.
        if (!key->text().isEmpty() && !key->matches(QKeySequence::Paste))
            return EditAESKeyKeyPress(key->text().front());
    }
    return OKBottomDlg::eventFilter(watched, event);
}

// Text pasted into the key never went through the key filter: the final text is checked here.
bool PortPropsDlg::KeyIsValid(QString* key) {
    *key = EditAESKey->text().toLower();
    // With AES off, or outside the NT family, any text passes, and OKBtnClick does not write the
    // key.
    if (!isNT || !CBAES->isChecked()) return true;
    for (QChar c : *key) {
        if (!IsKeyDigit(c)) {
            ConfigError("Only numbers 0 - 9 and letters a - f are valid");
            return false;
        }
    }
    // Example: 48 digits pass only at 192 bits.
    if (key->size() != KeyDigits()) {
        ConfigError("The AES Key must have %d characters for a key length of %d bits", KeyDigits(),
                    UpDownAESKeyLength->value());
        return false;
    }
    return true;
}

void PortPropsDlg::OKBtnClick() {
    QString key;
    if (!KeyIsValid(&key)) {
        EditAESKey->setFocus();
        return;
    }
    PortConfig& record = main_.CurrentRecord();
    // setBit and setNumber change the record and mark the main window modified only when a value
    // really differs, so OK on an untouched dialog leaves it unmodified.
    auto setBit = [&](bool on, DWORD bit) {
        if (on == ((record.flags & bit) != 0)) return;
        record.flags = on ? (record.flags | bit) : (record.flags & ~bit);
        main_.SetModified(true);
    };
    for (const FlagBox& flag : FLAG_BOXES) setBit((this->*flag.box)->isChecked(), flag.bit);
    auto setNumber = [&](auto& field, int value) {
        // Comparing as long long lets unsigned fields of any width compare correctly with the spin
        // box value.
        if (static_cast<long long>(field) == value) return;
        field = static_cast<std::remove_reference_t<decltype(field)>>(value);
        main_.SetModified(true);
    };
    setNumber(record.cnTmo, UpDownConTmo->value());
    setNumber(record.reconLimit, UpDownReconLimit->value());
    // With AES off the key is neither shown nor used: leaving it as it is keeps a key the user
    // switched off for later, and an unchanged dialog leaves the settings unchanged.
    if (isNT) setBit(CBAES->isChecked(), AES);
    if (isNT && CBAES->isChecked()) {
        setNumber(record.aesKeyLength, UpDownAESKeyLength->value());
        // The key is cut to the chosen length's digit count and to STORED_KEY_CHARS; KeyIsValid
        // has already required exactly KeyDigits characters.
        const QByteArray stored = key.left(KeyDigits()).left(STORED_KEY_CHARS).toLatin1();
        const std::string_view text(stored.constData(), static_cast<std::size_t>(stored.size()));
        if (FieldText(record.aesKey) != text) {
            // The whole field is zeroed before copying, so no digits of a longer old key remain
            // behind the new text.
            std::memset(record.aesKey, 0, sizeof record.aesKey);
            CopyTruncated(record.aesKey, sizeof record.aesKey, text);
            main_.SetModified(true);
        }
    }
    accept();
}
