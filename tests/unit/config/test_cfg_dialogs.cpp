// The dialogs of vspcfg: the input rules of the IP service dialog, the AES key entry, the port
// settings, Com Setup's limits, the IPX dialog's selection and the Advanced dialog's keep-alive.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>
#include <QtTest>

#include "common/keepalive.h"
#include "config/servicelines.h"
#include "platform/security.h"
#include "support/cfg_program.h"
#include "support/registry_fixture.h"
#include "support/registry_values.h"

namespace {

// Registry key holding the keep-alive time; the keep-alive tests seed it with 30000 before the
// program starts.
constexpr char kTcpipKey[] = "System\\CurrentControlSet\\Services\\TCPIP\\Parameters";

// Texts of the main window's service list from top to bottom, as the tests compare them.
QStringList listLines(const MainWindow& main) {
    QStringList lines;
    for (int i = 0; i < main.ServiceList->count(); ++i) lines << main.ServiceList->item(i)->text();
    return lines;
}

// 64 hex digits, the length for a 256-bit key; its first 32 digits are the 128-bit key expected
// after shortening.
const QString kKey64 = "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef";

}  // namespace

// Each slot makes its own cfgtest::Program and writes the ports and settings it needs before
// calling start().
class DialogsTest : public QObject {
    Q_OBJECT
  private slots:
    void ipServiceInput_data();
    void ipServiceInput();
    void keyFilter_data();
    void keyFilter();
    void keyLengthHidesAndRestoresDigits();
    void finalKeyIsChecked_data();
    void finalKeyIsChecked();
    void rawGreysForceV2AndOkWithoutChanges();
    void noAesGroupOn95();
    void comSetupLimits();
    void existingPortsOn95();
    void ipxSelection();
    void keepAliveInput_data();
    void keepAliveInput();
    void keepAliveWriteFailureIsReported();
    void versionLabel_data();
    void versionLabel();
    void aboutPictureSwap();
};

// Rows give host and port text and the outcome expected from OK: the added service line, or the
// text of the error box when OK refuses.
void DialogsTest::ipServiceInput_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("result");  // the line added, or the box shown
    const QString noHost = "Config Error: You must supply a host name or IP address";
    const QString badPort = "Config Error: The TCP Port number must be between 1 and 65535";
    QTest::newRow("host and port") << "10.0.0.5"
                                   << "3001"
                                   << "10.0.0.5:3001";
    // Blanks around the host are trimmed rather than refused; only a blank inside it is an error,
    // as the row below shows.
    QTest::newRow("blanks around the host") << "  dev.example  "
                                            << "3001"
                                            << "dev.example:3001";
    QTest::newRow("empty host") << ""
                                << "3001" << noHost;
    QTest::newRow("host of blanks") << "   "
                                    << "3001" << noHost;
    QTest::newRow("blank inside the host")
        << "my host"
        << "3001"
        << "Config Error: A host name or IP address cannot contain blanks";
    QTest::newRow("empty port") << "10.0.0.5"
                                << ""
                                << "Config Error: You must supply a TCP Port number";
    QTest::newRow("port of letters") << "10.0.0.5"
                                     << "abc" << badPort;
    // 0 and 65536 sit just outside 1..65535, while 65535 below is accepted, so both ends of the
    // range are checked.
    QTest::newRow("port 0") << "10.0.0.5"
                            << "0" << badPort;
    QTest::newRow("port 65536") << "10.0.0.5"
                                << "65536" << badPort;
    QTest::newRow("port 65535") << "10.0.0.5"
                                << "65535"
                                << "10.0.0.5:65535";
    // 41 host characters, the colon and the five digits of 65535 make 47 and are accepted; 42 make
    // 48, one over, and are refused.
    QTest::newRow("47 characters") << QString(41, 'h') << "65535" << QString(41, 'h') + ":65535";
    QTest::newRow("48 characters") << QString(42, 'h') << "65535"
                                   << "Config Error: The service may have at most 47 characters";
}

void DialogsTest::ipServiceInput() {
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, result);
    cfgtest::Program program;
    program.writePorts({5});
    MainWindow& main = program.start();
    // The IP service dialog is driven directly through its edits and OKBtnClick, and its line
    // lands in the main window's service list.
    IPServiceDlg& dialog = *program.forms->ipService;
    dialog.IPHostEdit->setText(host);
    dialog.TCPPortEdit->setText(port);
    dialog.OKBtnClick();
    // On error the host edit keeps its text and the list stays empty; on success the host edit is
    // cleared and the port is marked modified.
    if (result.startsWith("Config Error: ")) {
        QCOMPARE(QString::fromStdString(program.lastBox()), result);
        QCOMPARE(listLines(main), QStringList{});
        QCOMPARE(dialog.IPHostEdit->text(), host);  // kept for mending
    } else {
        QCOMPARE(program.shown(), std::vector<std::string>{});
        QCOMPARE(listLines(main), QStringList{result});
        QCOMPARE(main.Ports()[0].serv[0].kind, SERV_EMPTY);  // only the list changed so far
        main.StoreServiceList();
        QCOMPARE(QString(main.Ports()[0].serv[0].addr), result);
        // A line entered in this dialog carries no note, so the stored note begins with its
        // terminator.
        QCOMPARE(main.Ports()[0].serv[0].note[0], '\0');
        QVERIFY(dialog.IPHostEdit->text().isEmpty());
        QVERIFY(main.Modified());
    }
}

// Each row types one character into a key edit already holding `before`, then expects the filtered
// text and any info box.
void DialogsTest::keyFilter_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("box");
    QTest::newRow("digit") << ""
                           << "7"
                           << "7"
                           << "";
    // Upper-case hex letters are accepted and lowered, so the key is always kept in lower case.
    QTest::newRow("upper-case letter is lowered") << "1"
                                                  << "A"
                                                  << "1a"
                                                  << "";
    QTest::newRow("letter beyond f")
        << "1"
        << "g"
        << "1"
        << "Config Info: Only numbers 0 - 9 and letters a - f are valid";
    QTest::newRow("blank") << ""
                           << " "
                           << ""
                           << "Config Info: Only numbers 0 - 9 and letters a - f are valid";
    QTest::newRow("not ASCII") << ""
                               << "\xC3\xA9"
                               << ""
                               << "Config Info: Only numbers 0 - 9 and letters a - f are valid";
    // 32 digits fill a 128-bit key, so a 33rd is refused with the length box and the text stays as
    // it was.
    QTest::newRow("a digit too many")
        << QString(32, 'a') << "1" << QString(32, 'a')
        << "Config Info: Length of the AES Key is not to exceed 32 characters";
}

void DialogsTest::keyFilter() {
    QFETCH(QString, before);
    QFETCH(QString, typed);
    QFETCH(QString, after);
    QFETCH(QString, box);
    cfgtest::Program program;
    program.writePorts({5});
    // AES on with a 128-bit length makes the stored key appear in the edit when the dialog opens.
    vsptest::writeSetting("COM5.AES", DWORD{1});
    vsptest::writeSetting("COM5.AESKeyLength", DWORD{128});
    vsptest::writeSetting("COM5.AESKey", before.toStdString());
    program.start();
    PortPropsDlg& dialog = *program.forms->portProps;
    dialog.show();
    QCOMPARE(dialog.EditAESKey->text(), before);
    // The cursor goes to the end so the typed character is appended, as the `after` values expect.
    dialog.EditAESKey->setCursorPosition(static_cast<int>(before.size()));
    // As a keyboard gives it, characters outside ASCII too.
    QTest::sendKeyEvent(QTest::Press, dialog.EditAESKey, Qt::Key_unknown, typed, Qt::NoModifier);
    QCOMPARE(dialog.EditAESKey->text(), after);
    // The dialog's working key must match the edit, so what the filter leaves is what OK would
    // check.
    QCOMPARE(dialog.WorkingKey(), after);
    QCOMPARE(QString::fromStdString(program.lastBox()), box);
    dialog.hide();
}

void DialogsTest::keyLengthHidesAndRestoresDigits() {
    cfgtest::Program program;
    program.writePorts({5});
    vsptest::writeSetting("COM5.AES", DWORD{1});
    vsptest::writeSetting("COM5.AESKeyLength", DWORD{256});
    vsptest::writeSetting("COM5.AESKey", kKey64.toStdString());
    MainWindow& main = program.start();
    PortPropsDlg& dialog = *program.forms->portProps;
    dialog.show();
    QCOMPARE(dialog.EditAESKey->text(), kKey64);
    // Shortening to 128 bits shows the first 32 digits; going back to 256 brings the other 32
    // back, so the dialog holds the full key while it is shortened, and OK at 128 stores only the
    // 32.
    dialog.UpDownAESKeyLength->setValue(128);
    QCOMPARE(dialog.EditAESKey->text(), kKey64.left(32));
    dialog.UpDownAESKeyLength->setValue(256);
    QCOMPARE(dialog.EditAESKey->text(), kKey64);
    dialog.UpDownAESKeyLength->setValue(128);
    dialog.OKBtnClick();
    QCOMPARE(QString(main.Ports()[0].aesKey), kKey64.left(32));
    QCOMPARE(main.Ports()[0].aesKeyLength, LONG{128});
    QVERIFY(main.Modified());
}

// Pasted text never passes the key filter: OK checks what the edit holds.
void DialogsTest::finalKeyIsChecked_data() {
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("box");
    QTest::newRow("not hexadecimal")
        << "zz112233445566778899aabbccddeeff"
        << "Config Error: Only numbers 0 - 9 and letters a - f are valid";
    // 0011 is valid hex, so the length check is what refuses it: a 128-bit key needs 32 digits.
    QTest::newRow("too short")
        << "0011"
        << "Config Error: The AES Key must have 32 characters for a key length of 128 bits";
    QTest::newRow("upper case is stored lowered") << "00112233445566778899AABBCCDDEEFF"
                                                  << "";
}

void DialogsTest::finalKeyIsChecked() {
    QFETCH(QString, pasted);
    QFETCH(QString, box);
    cfgtest::Program program;
    program.writePorts({5});
    MainWindow& main = program.start();
    PortPropsDlg& dialog = *program.forms->portProps;
    dialog.show();
    // AES is turned on in the dialog, not in the registry, so the port starts without AES and a
    // refused key must leave that flag clear.
    dialog.CBAES->setChecked(true);
    dialog.EditAESKey->setText(pasted);
    dialog.OKBtnClick();
    QCOMPARE(QString::fromStdString(program.lastBox()), box);
    // An empty box means accepted: the dialog closes and the key is stored lowered with the AES
    // flag set; otherwise the dialog stays open and the port stays unmodified.
    if (box.isEmpty()) {
        QVERIFY(!dialog.isVisible());
        QCOMPARE(QString(main.Ports()[0].aesKey), pasted.toLower());
        QVERIFY(main.Ports()[0].flags & AES);
    } else {
        QVERIFY(dialog.isVisible());
        QVERIFY(!(main.Ports()[0].flags & AES));
        QVERIFY(!main.Modified());
        dialog.hide();
    }
}

// One dialog is opened three times: OK without changes, then with Raw ticked, then with
// out-of-range values.
void DialogsTest::rawGreysForceV2AndOkWithoutChanges() {
    cfgtest::Program program;
    program.writePorts({5});
    vsptest::writeSetting("COM5.ForceV2", DWORD{1});
    vsptest::writeSetting("COM5.CnTmo", DWORD{12});
    vsptest::writeSetting("COM5.AESKeyLength", DWORD{256});
    vsptest::writeSetting("COM5.AESKey", kKey64.toStdString());  // kept while AES is off
    MainWindow& main = program.start();
    PortPropsDlg& dialog = *program.forms->portProps;

    dialog.show();
    QCOMPARE(dialog.UpDownConTmo->value(), 12);
    // With AES off the edit stays empty although a key is stored, and an unchanged OK keeps that
    // key and leaves the port unmodified.
    QVERIFY(dialog.EditAESKey->text().isEmpty());
    dialog.OKBtnClick();
    QVERIFY(!main.Modified());
    QCOMPARE(QString(main.Ports()[0].aesKey), kKey64);

    dialog.show();
    // Ticking Raw ticks ForceV2 and greys it, so OK stores both flags together.
    dialog.CBRaw->click();
    QVERIFY(!dialog.CBForceV2->isEnabled());
    QVERIFY(dialog.CBForceV2->isChecked());
    dialog.OKBtnClick();
    QCOMPARE(main.Ports()[0].flags & (Raw | ForceV2), Raw | ForceV2);
    QVERIFY(main.Modified());

    // The time-out and the limit stop at their ranges.
    dialog.show();
    dialog.UpDownConTmo->setValue(0);
    dialog.UpDownReconLimit->setValue(101);
    // 0 is raised to the lowest time, 1, and 101 is lowered to the highest limit, 100.
    QCOMPARE(dialog.UpDownConTmo->value(), 1);
    QCOMPARE(dialog.UpDownReconLimit->value(), 100);
    dialog.hide();
}

void DialogsTest::noAesGroupOn95() {
    cfgtest::Program program;
    // VSP_PLATFORM set to 95 runs the program as the 95 family, where the AES group is absent.
    program.env().set("VSP_PLATFORM", "95");
    program.writePorts({});
    program.start();
    PortPropsDlg& dialog = *program.forms->portProps;
    dialog.show();
    QVERIFY(!dialog.CBAES->isVisible());
    QVERIFY(!dialog.EditAESKey->isVisible());
    // The expected height of the dialog without its AES group is 198.
    QCOMPARE(dialog.height(), 153 + 10 + 25 + 10);
    dialog.hide();
}

void DialogsTest::comSetupLimits() {
    cfgtest::Program program;
    program.writePorts({5});
    // The machine's own COM1, and COM5, which is ours.
    vsptest::regSet(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", "\\Device\\Serial0",
                    vsptest::textValue("COM1", true));
    vsptest::regSet(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", "\\Device\\Serial4",
                    vsptest::textValue("COM5", true));
    MainWindow& main = program.start();
    PortSetupForm& setup = *program.forms->portSetup;
    setup.FormActivate();
    // ComBox[k - 1] stands for COMk: the machine's COM1 is greyed, while COM5, listed in
    // SERIALCOMM too, is ours and stays enabled and ticked.
    QVERIFY(!setup.ComBox[0]->isEnabled());
    QVERIFY(setup.ComBox[4]->isEnabled());
    QVERIFY(setup.ComBox[4]->isChecked());

    // Confirming the same ports changes nothing.
    setup.OKBtnClick();
    QVERIFY(!main.Modified());
    QVERIFY(!main.ComSetChanged());

    setup.FormActivate();
    // Ticking COM2 through COM66, COM5 among them, makes 65 ports, one over the 64 allowed, so OK
    // refuses and the one configured port stays.
    for (int k = 2; k <= 66; ++k) setup.ComBox[k - 1]->setChecked(true);
    setup.OKBtnClick();
    QCOMPARE(program.lastBox(),
             std::string("Config Error: 64 ports is the maximum number of\nallowable ports "
                         "supported by this program."));
    QCOMPARE(main.PortCount(), BYTE{1});
    QVERIFY(!main.Modified());
}

// The 95 family's own ports are the devices the configuration manager lists, through their
// hardware keys; ours among them stay available.
void DialogsTest::existingPortsOn95() {
    cfgtest::Program program;
    program.env().set("VSP_PLATFORM", "95");
    const auto text = [](const char* t) { return vsptest::textValue(t, true); };
    vsptest::regSet(HKEY_LOCAL_MACHINE, "Enum\\Root\\Ports\\0001", "PORTNAME", text("COM5"));
    vsptest::regSet(HKEY_LOCAL_MACHINE, "Enum\\Root\\Ports\\0001", "Mfg", text("Halvane"));
    vsptest::regSet(HKEY_LOCAL_MACHINE, "Enum\\BIOS\\Serial0", "PORTNAME", text("COM2"));
    vsptest::regSet(HKEY_LOCAL_MACHINE, "Enum\\Modem\\Card0", "VirtualComPortName", text("COM3"));
    vsptest::regSet(HKEY_LOCAL_MACHINE, "Enum\\BIOS\\Printer0", "PORTNAME", text("LPT1"));
    int device = 0;
    // Each hardware key gets its own Config Manager entry, C1 to C5; Gone\\Device has no Enum key,
    // and the start must still succeed.
    for (const char* hardwareKey :
         {"Root\\Ports\\0001", "BIOS\\Serial0", "Modem\\Card0", "BIOS\\Printer0", "Gone\\Device"})
        vsptest::regSet(HKEY_DYN_DATA, "Config Manager\\Enum\\C" + std::to_string(++device),
                        "HardWareKey", text(hardwareKey));
    vsptest::writeSetting("Silent", DWORD{0});
    MainWindow& main = program.start();
    QVERIFY(program.started);
    QCOMPARE(main.PortCount(), BYTE{1});
    // COM2 from a BIOS serial port and COM3 from a modem's VirtualComPortName count as existing;
    // COM5, whose Mfg marks it as ours, does not, and LPT1 is no COM port.
    for (const char* name : {"COM2", "COM3"}) QVERIFY2(main.IsExistingComPort(name), name);
    for (const char* name : {"COM5", "LPT1"}) QVERIFY2(!main.IsExistingComPort(name), name);
    PortSetupForm& setup = *program.forms->portSetup;
    setup.FormActivate();
    // ComBox[1] and ComBox[2] are COM2 and COM3, greyed as the machine's own, while COM5 stays
    // available and ticked.
    QVERIFY(!setup.ComBox[1]->isEnabled());
    QVERIFY(!setup.ComBox[2]->isEnabled());
    QVERIFY(setup.ComBox[4]->isEnabled() && setup.ComBox[4]->isChecked());
}

void DialogsTest::ipxSelection() {
    cfgtest::Program program;
    program.writePorts({5});
    // Two stored services already fill two of COM5's lines, so only two more may be chosen.
    vsptest::writeSetting("COM5.Service0", "IP:a:1:");
    vsptest::writeSetting("COM5.Service1", "IP:b:2:");
    MainWindow& main = program.start();
    IPXServiceDlg& dialog = *program.forms->ipxService;
    dialog.FormActivate();
    // srv_one differs from SRV_ONE only in case and is not added again, leaving three names.
    for (const char* name : {"SRV_ONE", "srv_one", "SRV_TWO", "SRV_THREE"})
        dialog.AddServiceName(name);
    QCOMPARE(dialog.IPXServiceList->count(), 3);

    // Three selected on top of two lines already used is too many: OK refuses and the list is
    // unchanged.
    for (int i = 0; i < 3; ++i) dialog.IPXServiceList->item(i)->setSelected(true);
    dialog.OKBtnClick();
    QCOMPARE(program.lastBox(), std::string("Config Error: Too many services selected"));
    QCOMPARE(listLines(main), (QStringList{"a:1", "b:2"}));

    dialog.IPXServiceList->item(0)->setSelected(false);
    dialog.OKBtnClick();
    // With SRV_ONE deselected, the other two are appended in the list's order, which puts
    // SRV_THREE before SRV_TWO.
    QCOMPARE(listLines(main), (QStringList{"a:1", "b:2", "SRV_THREE", "SRV_TWO"}));
    main.StoreServiceList();
    // Slot 2, the first appended name, is stored as an IPX service.
    QCOMPARE(main.Ports()[0].serv[2].kind, SERV_IPX);
}

// Rows give the typed keep-alive time, the box expected and the value written to the registry, or
// -1 when the seeded 30000 must remain.
void DialogsTest::keepAliveInput_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("box");
    QTest::addColumn<qlonglong>("stored");  // -1: not written
    const QString range =
        "Config Error: KeepAlive time must be between 1 and 2147483647 milliseconds";
    QTest::newRow("letters") << "abc"
                             << "Config Error: KeepAlive time must be a numeric value" << -1LL;
    QTest::newRow("zero") << "0" << range << -1LL;
    QTest::newRow("negative") << "-5" << range << -1LL;
    // 2147483648 is 2^31, one past the largest accepted time, while 2147483647 below is taken.
    QTest::newRow("beyond 2^31-1") << "2147483648" << range << -1LL;
    QTest::newRow("a new time") << "60000"
                                << "Config Info: Reboot for changes to take affect" << 60000LL;
    QTest::newRow("the largest") << "2147483647"
                                 << "Config Info: Reboot for changes to take affect"
                                 << 2147483647LL;
    // Typing the stored 30000 again writes nothing and shows no box.
    QTest::newRow("the time stored") << "30000"
                                     << "" << -1LL;
}

void DialogsTest::keepAliveInput() {
    QFETCH(QString, typed);
    QFETCH(QString, box);
    QFETCH(qlonglong, stored);
    cfgtest::Program program;
    program.writePorts({5});
    vsptest::regSet(HKEY_LOCAL_MACHINE, kTcpipKey, "KeepAliveTime", vsptest::dwordValue(30000));
    program.start();
    AdvancedDlg& dialog = *program.forms->advanced;
    dialog.show();
    QCOMPARE(dialog.KeepAliveTimeEdit->text(), QString("30000"));
    dialog.cbRunService->setChecked(false);
    dialog.KeepAliveTimeEdit->setText(typed);
    dialog.OKBtnClick();
    QCOMPARE(QString::fromStdString(program.lastBox()), box);
    const auto value = vsptest::regValue(HKEY_LOCAL_MACHINE, kTcpipKey, "KeepAliveTime");
    // A refused or unchanged entry leaves 30000 in the registry; an accepted one replaces it with
    // the typed value.
    QCOMPARE(*value, vsptest::dwordValue(stored < 0 ? 30000 : static_cast<DWORD>(stored)));
    // Only an error keeps the dialog open; an info box or no box closes it.
    QCOMPARE(dialog.isVisible(), box.startsWith("Config Error"));
    dialog.hide();
}

void DialogsTest::keepAliveWriteFailureIsReported() {
    cfgtest::Program program;
    program.writePorts({5});
    vsptest::regSet(HKEY_LOCAL_MACHINE, kTcpipKey, "KeepAliveTime", vsptest::dwordValue(30000));
    // With the key read-only the reboot notice still comes first, then the save error, and the
    // dialog stays open.
    QCOMPARE(vsptest::makeKeyReadOnlyForEveryone(kTcpipKey), ERROR_SUCCESS);
    program.start();
    AdvancedDlg& dialog = *program.forms->advanced;
    dialog.show();
    QCOMPARE(dialog.KeepAliveTimeEdit->text(), QString("30000"));
    dialog.KeepAliveTimeEdit->setText("60000");
    dialog.OKBtnClick();
    QCOMPARE(program.shown(),
             (std::vector<std::string>{"Config Info: Reboot for changes to take affect",
                                       "Config Error: Couldn't save the KeepAlive time"}));
    QVERIFY(dialog.isVisible());
    dialog.hide();
}

void DialogsTest::versionLabel_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("label");
    QTest::newRow("built in") << PROGRAM_VERSION << "3.1.2.4";
    QTest::newRow("beta 2") << "3.110.7.302"
                            << "3.1.10.7B2";
    QTest::newRow("release candidate") << "2.5.1.410"
                                       << "2.5.5.1RC10";
    QTest::newRow("development") << "1.203.9.1"
                                 << "1.2.3.9D";
}

void DialogsTest::versionLabel() {
    QFETCH(QString, version);
    QFETCH(QString, label);
    // VersionLabel is a free function, so these rows need no program.
    QCOMPARE(QString::fromStdString(VersionLabel(version.toStdString())), label);
}

void DialogsTest::aboutPictureSwap() {
    cfgtest::Program program;
    program.writePorts({5});
    program.start();
    AboutBox& about = *program.forms->about;
    about.show();
    // The version label matches the built-in row of versionLabel.
    QCOMPARE(about.lblRedirVersionValue->text(), QString("3.1.2.4"));
    QVERIFY(!about.ProgramIcon->pixmap().isNull());
    // A double-click on either picture shows the other one in its place, so two double-clicks
    // bring back the program icon.
    QTest::mouseDClick(about.ProgramIcon, Qt::LeftButton);
    QVERIFY(about.TovikImage->isVisible() && !about.ProgramIcon->isVisible());
    QTest::mouseDClick(about.TovikImage, Qt::LeftButton);
    QVERIFY(about.ProgramIcon->isVisible() && !about.TovikImage->isVisible());
    about.hide();
}

// QTEST_MAIN creates the application and runs every private slot, each data-driven slot once per
// row.
QTEST_MAIN(DialogsTest)
#include "test_cfg_dialogs.moc"
