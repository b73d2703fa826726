// The main window of vspcfg: its service list, port switching, saving, Com Setup's refill, the
// close query, the status text and help topics, against a private registry.
#include <sys/stat.h>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>
#include <fstream>

#include "config/qtpresenter.h"
#include "config/servicelines.h"
#include "config/splashform.h"
#include "support/cfg_program.h"
#include "support/registry_values.h"

namespace {

// Kept as a std::string for the registry reads in storedText and closeQuery.
const std::string kSettings = vsptest::kSettingsKey;

// Reads a value under the settings key in HKEY_LOCAL_MACHINE as text. A missing value yields
// "<missing>", so a failed comparison shows what went wrong. One trailing NUL is stripped, so a
// stored "IP:a:1:\0" compares equal to "IP:a:1:".
std::string storedText(const std::string& name) {
    const auto value = vsptest::regValue(HKEY_LOCAL_MACHINE, kSettings, name);
    if (!value) return "<missing>";
    std::string text = value->bytes;
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

// Collects the rows of the service list in display order, so a test can compare the whole visible
// list at once; an empty list gives an empty QStringList.
QStringList listLines(const MainWindow& main) {
    QStringList lines;
    for (int i = 0; i < main.ServiceList->count(); ++i) lines << main.ServiceList->item(i)->text();
    return lines;
}

// The help pages of the source tree, found from a working directory without any.
const QString dataDir = QString(VSP_SOURCE_DIR) + "/config/data";

// Makes the program's working directory one without data files and its PATH one with only an
// xdg-open that writes what it was asked to open into the returned file (or, without
// `withOpener`, none at all). The caller goes back to VSP_TEST_BIN_DIR afterwards.
std::string useOpener(cfgtest::Program& program, bool withOpener) {
    const std::string bin = program.env().path("bin");
    // The result is ignored, so an existing bin directory does no harm.
    mkdir(bin.c_str(), 0700);
    const std::string opened = program.env().path("opened");
    if (withOpener) {
        std::ofstream script(bin + "/xdg-open");
        // printf '%s' adds no newline, so the file holds exactly the argument and waitOpened can
        // compare it with a whole path or URL.
        script << "#!/bin/sh\nprintf '%s' \"$1\" > " << opened << "\n";
        script.close();
        chmod((bin + "/xdg-open").c_str(), 0700);
    }
    // PATH holds only this directory, so without withOpener no xdg-open can be found at all.
    program.env().set("PATH", bin);
    QDir::setCurrent(QString::fromStdString(program.env().dir()));
    return opened;
}

// The opener runs as a separate process, so this polls for up to ten seconds. It then returns
// whatever the file holds; after a timeout that is empty, and the caller's comparison fails
// instead of hanging.
QString waitOpened(const std::string& opened) {
    vsptest::waitUntil([&] { return !vsptest::readFile(opened).empty(); },
                       std::chrono::seconds(10));
    return QString::fromStdString(vsptest::readFile(opened));
}

// Sets the combo box's row and then runs the window's change handler, as a user's pick would.
void selectPort(MainWindow& main, int index) {
    main.PortList->setCurrentIndex(index);
    main.PortListChange();
}

}  // namespace

// Qt Test runs each private slot as one test; a slot ending in _data supplies rows, and its
// partner runs once per row, reading the columns with QFETCH.
class MainWindowTest : public QObject {
    Q_OBJECT
  private slots:
    void serviceLineText_data();
    void serviceLineText();
    void statusText_data();
    void statusText();
    void startsWithAnEmptyPortList();
    void endsWhenTheSettingsCannotBeRead();
    void ipTextsSurviveSwitchAndSave_data();
    void ipTextsSurviveSwitchAndSave();
    void ipxServiceStaysIpx();
    void editingTheList();
    void comSetupRefillKeepsEachPortsServices();
    void failedSaveKeepsTheChanges();
    void failedComUpdateCanBeRetried();
    void closeQuery_data();
    void closeQuery();
    void helpTopics_data();
    void helpTopics();
    void ipxHelpOpensItsContextsPage();
    void webConfiguration_data();
    void webConfiguration();
    void startUpBoxOutlivesTheSplash();
};

void MainWindowTest::serviceLineText_data() {
    QTest::addColumn<QString>("addr");
    QTest::addColumn<QString>("note");
    QTest::addColumn<QString>("line");
    QTest::newRow("address alone") << "10.0.0.5:3001"
                                   << ""
                                   << "10.0.0.5:3001";
    QTest::newRow("with a note") << "10.0.0.5"
                                 << "3001"
                                 << "10.0.0.5 (3001)";
    QTest::newRow("note with blanks") << "host:4001"
                                      << "lab bench"
                                      << "host:4001 (lab bench)";
}

void MainWindowTest::serviceLineText() {
    QFETCH(QString, addr);
    QFETCH(QString, note);
    QFETCH(QString, line);
    // strcpy does not check length, so every row's texts must fit entry.addr and entry.note.
    ServiceEntry entry{};
    std::strcpy(entry.addr, addr.toLatin1().constData());
    std::strcpy(entry.note, note.toLatin1().constData());
    QCOMPARE(QString::fromStdString(ServiceLineText(entry)), line);
}

// The reply holds the state in its low byte and the service slot shifted left by 8. States 5 and
// 255 and slot 9 all fall outside what PortStatusText names, and each yields "Unknown".
void MainWindowTest::statusText_data() {
    QTest::addColumn<qlonglong>("reply");
    QTest::addColumn<QString>("text");
    QTest::newRow("unknown") << 0LL << "Unknown";
    QTest::newRow("not loaded") << 1LL << "Not Loaded";
    QTest::newRow("idle") << 2LL << "Idle";
    QTest::newRow("connected, slot 0") << 3LL << "Connected to 10.0.0.5:3001 over IP";
    // 1 << 8 is 256, so the reply is 260: state 4 in slot 1, which holds the IPX service PRINTSRV.
    QTest::newRow("reconnecting, slot 1") << (4LL | 1 << 8) << "Reconnecting to PRINTSRV over IPX";
    QTest::newRow("state beyond the table") << 5LL << "Unknown";
    QTest::newRow("state 255") << 0xFFLL << "Unknown";
    QTest::newRow("slot beyond the port's four") << (3LL | 9 << 8) << "Unknown";
}

void MainWindowTest::statusText() {
    QFETCH(qlonglong, reply);
    QFETCH(QString, text);
    PortSettings port{};
    // An IP service in slot 0 and an IPX service in slot 1 let the slot in the reply decide both
    // the address and the transport that are named.
    MakeIpService("10.0.0.5:3001", &port.serv[0]);
    MakeIpxService("PRINTSRV", &port.serv[1]);
    QCOMPARE(QString::fromStdString(PortStatusText(static_cast<LRESULT>(reply), port)), text);
}

// A user who unchecked every port in Com Setup must still be able to start the program.
void MainWindowTest::startsWithAnEmptyPortList() {
    cfgtest::Program program;
    program.writePorts({});
    MainWindow& main = program.start(true);
    QVERIFY(program.started);
    // The helper notice is the only box shown, so an empty port list raises no error of its own.
    QCOMPARE(program.shown(),
             std::vector<std::string>{"Config Info: Helper app [vsprelay] not found"});
    QCOMPARE(main.PortList->count(), 0);
    // Add IP is disabled because there is no port to add a service to.
    QVERIFY(!main.BtnAddIP->isEnabled());
    QCOMPARE(main.StatusBox->text(), QString("Unknown"));
}

void MainWindowTest::endsWhenTheSettingsCannotBeRead() {
    cfgtest::Program program;
    vsptest::writePortList({5});  // no settings key
    program.start(true);
    // The program ends after the error box instead of showing the window.
    QVERIFY(!program.started);
    QCOMPARE(program.lastBox(), std::string("Config Error: Couldn't read settings from registry"));
}

void MainWindowTest::ipTextsSurviveSwitchAndSave_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("line");
    QTest::newRow("typed service") << "IP:10.0.0.5:3001:"
                                   << "10.0.0.5:3001";
    QTest::newRow("no trailing colon") << "IP:10.0.0.5:3001"
                                       << "10.0.0.5 (3001)";
    QTest::newRow("note with blanks") << "IP:host:4001:lab bench"
                                      << "host:4001 (lab bench)";
}

void MainWindowTest::ipTextsSurviveSwitchAndSave() {
    QFETCH(QString, stored);
    QFETCH(QString, line);
    cfgtest::Program program;
    program.writePorts({5, 6});
    vsptest::writeSetting("COM5.Service0", stored.toStdString());
    MainWindow& main = program.start();
    QCOMPARE(listLines(main), QStringList{line});
    // Switching away and back stores the list into the port table and reloads it. This must
    // neither change the text nor mark the window modified.
    selectPort(main, 1);
    selectPort(main, 0);
    QVERIFY(!main.Modified());
    // The save runs even though nothing is modified, so the round trip through the table and the
    // registry is checked.
    QVERIFY(main.SaveSettings());
    QCOMPARE(QString::fromStdString(storedText("COM5.Service0")), stored);
}

// The list used to be parsed back as text with every line made an IP service.
void MainWindowTest::ipxServiceStaysIpx() {
    cfgtest::Program program;
    program.writePorts({5, 6});
    vsptest::writeSetting("COM5.Service0", "IPX:0000ABCD:00-11-22-01-02-03:PRINTSRV");
    vsptest::writeSetting("COM5.Service1", "IP:10.0.0.5:3001:");
    MainWindow& main = program.start();
    // An IPX service is listed by its name alone.
    QCOMPARE(listLines(main), (QStringList{"PRINTSRV", "10.0.0.5:3001"}));
    selectPort(main, 1);
    selectPort(main, 0);
    // The switch must keep the entry's kind as IPX and not parse the list line again.
    QCOMPARE(main.CurrentRecord().serv[0].kind, SERV_IPX);
    QVERIFY(main.SaveSettings());
    const std::string text = storedText("COM5.Service0");
    // Only the prefix and the name are checked; the fields between them are not compared here.
    QVERIFY2(text.rfind("IPX:", 0) == 0 && text.ends_with(":PRINTSRV"), text.c_str());
    QCOMPARE(storedText("COM5.Service1"), std::string("IP:10.0.0.5:3001:"));
}

void MainWindowTest::editingTheList() {
    cfgtest::Program program;
    program.writePorts({5, 6});
    vsptest::writeSetting("COM5.Service0", "IP:a:1:");
    vsptest::writeSetting("COM5.Service1", "IP:b:2:");
    vsptest::writeSetting("COM5.Service2", "IP:c:3:");
    MainWindow& main = program.start();
    // A freshly loaded port is unmodified, so Save starts disabled.
    QVERIFY(!main.BtnSave->isEnabled());

    // Up on the first line and down on the last do nothing.
    main.ServiceList->setCurrentRow(0);
    main.BtnMoveUpClick();
    main.ServiceList->setCurrentRow(2);
    main.BtnMoveDownClick();
    QCOMPARE(listLines(main), (QStringList{"a:1", "b:2", "c:3"}));
    QVERIFY(!main.BtnSave->isEnabled());

    main.ServiceList->setCurrentRow(0);
    main.BtnMoveDownClick();
    QCOMPARE(listLines(main), (QStringList{"b:2", "a:1", "c:3"}));
    // The selection follows the moved line to its new row.
    QCOMPARE(main.ServiceList->currentRow(), 1);
    QVERIFY(main.BtnSave->isEnabled());

    main.ServiceList->setCurrentRow(2);
    // The click handler enables Remove for the selected row; after the removal, Remove and Web
    // Configuration are both disabled.
    main.ServiceListClick();
    QVERIFY(main.BtnRemove->isEnabled());
    main.BtnRemoveClick();
    QVERIFY(!main.BtnRemove->isEnabled());
    QVERIFY(!main.BtnWebConfig->isEnabled());

    // The edits of one port stay in memory while another port is shown.
    selectPort(main, 1);
    // COM6 has no stored services.
    QCOMPARE(listLines(main), QStringList{});
    selectPort(main, 0);
    QCOMPARE(listLines(main), (QStringList{"b:2", "a:1"}));

    // A fifth service does not fit.
    ServiceEntry entry{};
    MakeIpService("d:4", &entry);
    // Two lines remain (b:2, a:1), so two more fit. The third add is refused with an error box,
    // which puts the limit at four.
    QVERIFY(main.AddServiceLine(entry));
    QVERIFY(main.AddServiceLine(entry));
    QVERIFY(!main.AddServiceLine(entry));
    QCOMPARE(program.lastBox(), std::string("Config Error: Exceeded max (4) service(s)"));
    // With the list full, Add IP refuses with an info box.
    main.BtnAddIPClick();
    QCOMPARE(program.lastBox(), std::string("Config Info: Only 4 service(s) allowed"));

    QVERIFY(main.SaveSettings());
    // Services are saved in list order: Service0 is the moved b:2, and Service3 is the second copy
    // of d:4.
    QCOMPARE(storedText("COM5.Service0"), std::string("IP:b:2:"));
    QCOMPARE(storedText("COM5.Service3"), std::string("IP:d:4:"));
    // A successful save disables Save again.
    QVERIFY(!main.BtnSave->isEnabled());
}

// Com Setup replaces the table; the list box still shows the old current port's services, which
// must not be written into the port that now has its index.
void MainWindowTest::comSetupRefillKeepsEachPortsServices() {
    cfgtest::Program program;
    program.writePorts({5, 6});
    vsptest::writeSetting("COM5.Service0", "IP:five:1:");
    vsptest::writeSetting("COM6.Service0", "IP:six:2:");
    MainWindow& main = program.start();
    // The list is stored into the table before Com Setup replaces the table.
    main.StoreServiceList();
    PortSetupForm& setup = *program.forms->portSetup;
    setup.FormActivate();
    // ComBox is indexed by COM number minus one: index 4 is COM5 and index 6 is COM7.
    setup.ComBox[4]->setChecked(false);  // COM5 goes
    setup.ComBox[6]->setChecked(true);   // COM7 comes
    setup.OKBtnClick();

    // After the refill, COM6 moves to index 0, the index COM5 had, and the new COM7 is at index 1.
    QCOMPARE(main.PortCount(), BYTE{2});
    QCOMPARE(std::string(main.Ports()[0].name), std::string("COM6"));
    QCOMPARE(listLines(main), QStringList{"six:2"});
    // Storing again must put COM6's own service back into COM6, not COM5's old "five:1".
    main.StoreServiceList();
    QCOMPARE(std::string(main.Ports()[0].serv[0].addr), std::string("six:2"));
    // The new port COM7 starts with a cnTmo of 7 and an empty first service.
    QCOMPARE(main.Ports()[1].cnTmo, DWORD{7});
    QCOMPARE(main.Ports()[1].serv[0].addr[0], '\0');
    // Both flags stay set, so a later save or close still acts on the change.
    QVERIFY(main.ComSetChanged());
    QVERIFY(main.Modified());
}

void MainWindowTest::failedSaveKeepsTheChanges() {
    cfgtest::Program program;
    program.writePorts({5});
    MainWindow& main = program.start();
    main.CheckBoxSilent->setChecked(true);
    main.CheckBoxSilentClick();
    // Deleting the settings key after start-up makes the save fail.
    SHDeleteKeyA(HKEY_LOCAL_MACHINE, vsptest::kSettingsKey);
    QVERIFY(!main.SaveSettings());
    QCOMPARE(program.lastBox(), std::string("Config Error: Couldn't save settings"));
    // The failed save leaves the changes pending and Save enabled, so the user can retry.
    QVERIFY(main.Modified());
    QVERIFY(main.BtnSave->isEnabled());
}

// Registering the new set of ports fails half-way: the change stays pending, and a later save
// registers exactly the new set.
void MainWindowTest::failedComUpdateCanBeRetried() {
    cfgtest::Program program;
    program.writePorts({5});
    MainWindow& main = program.start();
    PortSetupForm& setup = *program.forms->portSetup;
    setup.FormActivate();
    setup.ComBox[6]->setChecked(true);
    setup.OKBtnClick();
    // Removing the driver key makes registering the new port set fail part-way.
    SHDeleteKeyA(HKEY_LOCAL_MACHINE, vsptest::kDriverKey);

    QVERIFY(!main.SaveSettings());
    QVERIFY(main.ComSetChanged());
    QVERIFY(main.Modified());
    // The snapshot still lists only COM5 after the failure.
    QCOMPARE(main.ComSnapshot(), std::vector<std::string>{"COM5"});
    // No line shown after the failure may mention a reboot.
    for (const std::string& line : program.shown())
        QVERIFY2(line.find("Reboot") == std::string::npos, line.c_str());

    // Restores the driver key with COM5, as it was before the failed attempt.
    vsptest::writePortList({5});
    // Clearing the boxes leaves lastBox to report only what the retry shows.
    program.boxes.clear();
    QVERIFY(main.SaveSettings());
    QVERIFY(!main.ComSetChanged());
    QVERIFY(!main.Modified());
    QCOMPARE(program.lastBox(),
             std::string("Config Info: Reboot for COM port changes to take effect."));
    std::vector<std::string> ports;
    // Collects every Port* value under the driver key; each holds its COM number as a DWORD. They
    // are sorted before the comparison, so enumeration order does not matter. The result must be
    // exactly COM5 and COM7.
    for (const std::string& name : vsptest::regValueNames(HKEY_LOCAL_MACHINE, vsptest::kDriverKey))
        if (name.rfind("Port", 0) == 0) {
            const auto value = vsptest::regValue(HKEY_LOCAL_MACHINE, vsptest::kDriverKey, name);
            DWORD number = 0;
            // The value exists because its name came from enumerating this same key.
            std::memcpy(&number, value->bytes.data(), sizeof number);
            ports.push_back("COM" + std::to_string(number));
        }
    std::sort(ports.begin(), ports.end());
    QCOMPARE(ports, (std::vector<std::string>{"COM5", "COM7"}));
}

// answer is scripted as the reply to the close query; saveFails deletes the settings key so that a
// Yes cannot save.
void MainWindowTest::closeQuery_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("saveFails");
    QTest::addColumn<bool>("closes");
    QTest::newRow("cancel keeps the window") << IDCANCEL << false << false;
    QTest::newRow("no closes without saving") << IDNO << false << true;
    QTest::newRow("yes saves and closes") << IDYES << false << true;
    QTest::newRow("yes with a failed save keeps the window") << IDYES << true << false;
}

void MainWindowTest::closeQuery() {
    QFETCH(int, answer);
    QFETCH(bool, saveFails);
    QFETCH(bool, closes);
    cfgtest::Program program;
    program.writePorts({5});
    MainWindow& main = program.start();
    main.show();
    main.CheckBoxSilent->setChecked(true);
    // Checking Silent marks the window modified, so closing it asks first.
    main.CheckBoxSilentClick();
    if (saveFails) SHDeleteKeyA(HKEY_LOCAL_MACHINE, vsptest::kSettingsKey);
    program.boxes.script(answer);
    // close() returns false when the query keeps the window open.
    QCOMPARE(main.close(), closes);
    QCOMPARE(program.shown().front(),
             std::string("Zid Ivaroruzed Setup: Save setup before exiting?"));
    // MB_TYPEMASK keeps only the button set and drops the icon flags.
    QCOMPARE(program.boxes.boxes().front().type & MB_TYPEMASK, MB_YESNOCANCEL);
    // Only a Yes followed by a working save writes Silent as DWORD 1.
    const bool saved =
        vsptest::regValue(HKEY_LOCAL_MACHINE, kSettings, "Silent") == vsptest::dwordValue(1);
    QCOMPARE(saved, answer == IDYES && !saveFails);
}

// ShowHelpTopic starts xdg-open on the page; a missing opener or page gives the user the reason.
void MainWindowTest::helpTopics_data() {
    QTest::addColumn<QString>("topic");
    QTest::addColumn<bool>("withOpener");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("box");
    // An empty topic stands for the main page. The page column is relative to dataDir, and %1 in
    // the box column is replaced by dataDir.
    QTest::newRow("main topic") << "" << true << "help/com_port_redirector.htm"
                                << "";
    QTest::newRow("backslashes become slashes")
        << "configuration\\configuring_port_settings.htm" << true
        << "help/configuration/configuring_port_settings.htm"
        << "";
    QTest::newRow("no opener") << "" << false << ""
                               << "Config Error: There is no application associated with "
                                  "'%1/help/com_port_redirector.htm'.";
    QTest::newRow("no such page") << "nothing.htm" << true << ""
                                  << "Config Error: The help file '%1/help/nothing.htm' was not "
                                     "found.";
}

void MainWindowTest::helpTopics() {
    QFETCH(QString, topic);
    QFETCH(bool, withOpener);
    QFETCH(QString, page);
    QFETCH(QString, box);
    cfgtest::Program program;
    program.writePorts({5});
    MainWindow& main = program.start();
    const std::string opened = useOpener(program, withOpener);
    // An empty topic is passed as nullptr. The temporary from toLatin1() lives until the end of
    // the full expression, so constData stays valid during the call.
    main.ShowHelpTopic(topic.isEmpty() ? nullptr : topic.toLatin1().constData());
    // The directory is restored before any QCOMPARE, because a failing comparison returns from the
    // test at once and would leave later tests in the temporary directory.
    QDir::setCurrent(QString(VSP_TEST_BIN_DIR));
    if (box.isEmpty()) {
        // On success no box is shown, and the opener receives the full path under dataDir even
        // though the working directory holds no data files.
        QCOMPARE(program.shown(), std::vector<std::string>{});
        QCOMPARE(waitOpened(opened), dataDir + "/" + page);
    } else {
        QCOMPARE(QString::fromStdString(program.lastBox()), box.arg(dataDir));
    }
}

// The IPX dialog's Help goes through the help map "vspcfg.chm" to its context's page.
void MainWindowTest::ipxHelpOpensItsContextsPage() {
    cfgtest::Program program;
    program.writePorts({5});
    program.start();
    const std::string opened = useOpener(program, true);
    // The IPX dialog's Help button, pressed without the dialog being shown.
    program.forms->ipxService->HelpBtnClick();
    QDir::setCurrent(QString(VSP_TEST_BIN_DIR));
    QCOMPARE(waitOpened(opened), dataDir + "/help/configuration/ipx_service.htm");
}

void MainWindowTest::webConfiguration_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("page");
    QTest::newRow("found device") << "127.9.9.9:4001 (Box, P1, 02-00-00-00-00-01)"
                                  << "http://127.9.9.9";
    QTest::newRow("host name") << "lab-box:3001"
                               << "http://lab-box";
}

// Web Configuration opens the selected service's host in the browser.
void MainWindowTest::webConfiguration() {
    QFETCH(QString, line);
    QFETCH(QString, page);
    cfgtest::Program program;
    program.writePorts({5});
    MainWindow& main = program.start();
    ServiceEntry entry{};
    // MakeIpService accepts the line as the list shows it, note included.
    QVERIFY(MakeIpService(line.toStdString(), &entry));
    QVERIFY(main.AddServiceLine(entry));
    // Web Configuration acts on the selected row.
    main.ServiceList->setCurrentRow(0);
    const std::string opened = useOpener(program, true);
    main.BtnWebConfigClick();
    QDir::setCurrent(QString(VSP_TEST_BIN_DIR));
    QCOMPARE(waitOpened(opened), page);
    QVERIFY(program.shown().empty());
}

// The splash closes itself 1.2 s after start, possibly while a start-up box is up.
void MainWindowTest::startUpBoxOutlivesTheSplash() {
    // The presenter is used on its own, with no main window.
    QtPresenter presenter;
    auto* splash = new Form1;
    splash->show();
    QApplication::setActiveWindow(splash);
    // Both timers fire inside messageBox's own event loop. The splash's timer runs first. After
    // 200 ms the modal box, still open, is closed, which for an OK-only box yields IDOK.
    QTimer::singleShot(0, splash, &Form1::Timer1Timer);
    QTimer::singleShot(200, [] {
        if (QWidget* box = QApplication::activeModalWidget()) box->close();
    });
    QCOMPARE(presenter.messageBox(nullptr, "Helper app [vsprelay] not found", "Config Info",
                                  MB_OK | MB_ICONINFORMATION),
             IDOK);
}

// QTEST_MAIN creates the application object and runs every private slot of MainWindowTest.
QTEST_MAIN(MainWindowTest)
#include "test_cfg_mainwindow.moc"
