// The device search in vspcfg's main window: a search against devsim answering discovery on a
// loopback address of its own fills the grid and the count, a double-click turns a row into a
// service, closing the window during a search cancels it, the time-out control keeps its
// setting, and the About box lists the interfaces. The search's interface is another loopback
// address and the discover query goes to devsim's address, so nothing is broadcast.
//
// With VSPCFG_SCREENSHOT_DIR set, the main window after its search is saved there as
// MainWindow-search.png (make screenshots).
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QtTest>
#include <chrono>
#include <cstring>

#include "config/about.h"
#include "config/discovery/device_search.h"
#include "config/servicelines.h"
#include "platform/winsock.h"
#include "support/cfg_program.h"
#include "support/devsim_support.h"
#include "support/registry_values.h"

namespace {

using namespace std::chrono_literals;

// devsim answering discovery only, as a device server on a loopback address of its own.
std::unique_ptr<vsptest::Devsim> startDevice(cfgtest::Program& program,
                                             std::vector<std::string> args) {
    args.insert(args.begin(), {"--discovery", "--no-control"});
    return std::make_unique<vsptest::Devsim>(vsptest::uniqueLoopbackAddress(),
                                             program.env().path("devsim.log"), args);
}

// The search looks from an up, broadcast-capable interface on another loopback address, in a
// subnet that holds the device.
void searchOnLoopback(MainWindow& main, const vsptest::Devsim& device) {
    const std::string ifIp = vsptest::uniqueLoopbackAddress();
    main.SetSearchNetwork(
        {{IFF_UP | IFF_BROADCAST, inet_addr(ifIp.c_str()), inet_addr("255.0.0.0")}},
        inet_addr(device.ip().c_str()));
}

QStringList gridRow(const MainWindow& main, int row) {
    QStringList cells;
    for (int column = 0; column < main.DeviceGrid->columnCount(); ++column) {
        const QTableWidgetItem* item = main.DeviceGrid->item(row, column);
        cells << (item ? item->text() : QString());
    }
    return cells;
}

void setGridRow(MainWindow& main, int row, const QStringList& cells) {
    for (int column = 0; column < cells.size(); ++column)
        main.DeviceGrid->setItem(row, column, new QTableWidgetItem(cells[column]));
}

QStringList listLines(const MainWindow& main) {
    QStringList lines;
    for (int i = 0; i < main.ServiceList->count(); ++i) lines << main.ServiceList->item(i)->text();
    return lines;
}

}  // namespace

class DeviceSearchTest : public QObject {
    Q_OBJECT
  private slots:
    void searchFillsTheGridAndADoubleClickAddsTheService();
    void doubleClick_data();
    void doubleClick();
    void doubleClickOnAFullListReplacesTheLastService();
    void closingDuringASearchCancelsIt();
    void timeOutControl_data();
    void timeOutControl();
    void aboutBoxListsTheInterfaces();
};

void DeviceSearchTest::searchFillsTheGridAndADoubleClickAddsTheService() {
    cfgtest::Program program;
    program.writePorts({5});
    MainWindow& main = program.start();
    auto device =
        startDevice(program, {"--product-id", "X2", "--port-count", "2", "--mac", "0200000000AB",
                              "--device-name", "Lab Box", "--port-name", "Line A", "--port-name",
                              "Line B", "--tcp-port", "4001", "--tcp-port", "4002"});
    QVERIFY(device->ready());
    searchOnLoopback(main, *device);
    const QString status = main.StatusBox->text();

    main.btnSearchClick();
    // The click returns at once; the window shows that a search runs until it ends.
    QVERIFY(main.Searching());
    QCOMPARE(main.StatusBox->text(), QString("Searching for devices...  Please Wait!"));
    QVERIFY(!main.btnSearch->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!main.Searching(), 20000);

    const QString ip = QString::fromStdString(device->ip());
    QCOMPARE(gridRow(main, 0),
             (QStringList{"", "Lab Box", "Line A", ip, "4001", "02-00-00-00-00-AB",
                          "Halvane NetPort 2 Device Server"}));
    QCOMPARE(gridRow(main, 1),
             (QStringList{"", "Lab Box", "Line B", ip, "4002", "02-00-00-00-00-AB",
                          "Halvane NetPort 2 Device Server"}));
    QCOMPARE(gridRow(main, 2), QStringList(7, QString()));
    QCOMPARE(main.lblNumDevices->text(), QString("2 Port(s) Found."));
    QCOMPARE(main.StatusBox->text(), status);
    QVERIFY(main.btnSearch->isEnabled());

    if (const QByteArray dir = qgetenv("VSPCFG_SCREENSHOT_DIR"); !dir.isEmpty()) {
        main.show();
        QApplication::processEvents();
        QVERIFY(main.grab().save(QDir(dir).filePath("MainWindow-search.png")));
    }

    main.DeviceGridDblClick(1);
    QCOMPARE(listLines(main), QStringList{ip + ":4002 (Lab Box, Line B, 02-00-00-00-00-AB)"});
    QVERIFY(main.Modified());
    // The registry keeps the address and port as the service and the details as its note.
    main.StoreServiceList();
    const ServiceEntry& slot = main.Ports()[0].serv[0];
    QCOMPARE(slot.kind, BYTE{SERV_IP});
    QCOMPARE(QString(slot.addr), ip + ":4002");
    QCOMPARE(QString(slot.note), QString("Lab Box, Line B, 02-00-00-00-00-AB"));

    // A second search runs on the workers the first made, and replaces the rows.
    main.btnSearchClick();
    QTRY_VERIFY_WITH_TIMEOUT(!main.Searching(), 20000);
    QCOMPARE(main.lblNumDevices->text(), QString("2 Port(s) Found."));
    QCOMPARE(main.DeviceGrid->rowCount(), 4);
}

void DeviceSearchTest::doubleClick_data() {
    QTest::addColumn<QStringList>("cells");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("unreachable") << QStringList{"*", "Far", "P1", "127.9.9.9", "4001", "M"}
                                 << "Config Info: 127.9.9.9 is unreachable." << QStringList{};
    QTest::newRow("no TCP port")
        << QStringList{"", "Box", "P1", "127.9.9.9", "0", "M"}
        << "Config Info: 127.9.9.9 does not contain a valid TCP port number." << QStringList{};
    QTest::newRow("blank row") << QStringList{} << "" << QStringList{};
    QTest::newRow("no names") << QStringList{"", "", " ", "127.9.9.9", "4001", "M"} << ""
                              << QStringList{"127.9.9.9:4001 (M)"};
    QTest::newRow("port name only") << QStringList{"", " ", "P1", "127.9.9.9", "4001", "M"} << ""
                                    << QStringList{"127.9.9.9:4001 (P1, M)"};
    QTest::newRow("device name only") << QStringList{"", "Box", "", "127.9.9.9", "4001", "M"} << ""
                                      << QStringList{"127.9.9.9:4001 (Box, M, )"};
    // A colon in a name would move the address's end into the note when the port is loaded.
    QTest::newRow("colon in a name") << QStringList{"", "Box:2", "P:1", "127.9.9.9", "4001", "M"}
                                     << "" << QStringList{"127.9.9.9:4001 (Box2, P1, M)"};
}

void DeviceSearchTest::doubleClick() {
    QFETCH(QStringList, cells);
    QFETCH(QString, box);
    QFETCH(QStringList, lines);
    cfgtest::Program program;
    program.writePorts({5});
    MainWindow& main = program.start();
    setGridRow(main, 0, cells);
    main.DeviceGridDblClick(0);
    QCOMPARE(QString::fromStdString(program.lastBox()), box);
    QCOMPARE(listLines(main), lines);
    QCOMPARE(main.Modified(), !lines.isEmpty());
    if (lines.isEmpty()) return;
    // What is stored reads back as the same line.
    main.StoreServiceList();
    QCOMPARE(QString::fromStdString(ServiceLineText(main.Ports()[0].serv[0])), lines[0]);
}

void DeviceSearchTest::doubleClickOnAFullListReplacesTheLastService() {
    cfgtest::Program program;
    program.writePorts({5});
    MainWindow& main = program.start();
    for (int i = 0; i < MAX_SERVICE_LINES; ++i) {
        ServiceEntry entry{};
        QVERIFY(MakeIpService("127.8.8.8:" + std::to_string(4000 + i), &entry));
        QVERIFY(main.AddServiceLine(entry));
    }
    setGridRow(main, 2, {"", "Box", "P1", "127.9.9.9", "4001", "M"});
    main.DeviceGridDblClick(2);
    QCOMPARE(listLines(main), (QStringList{"127.8.8.8:4000", "127.8.8.8:4001", "127.8.8.8:4002",
                                           "127.9.9.9:4001 (Box, P1, M)"}));
    QVERIFY(!main.BtnAddIP->isEnabled());
    QVERIFY(program.shown().empty());
}

// The search's threads must be gone before the window that started them: a long time-out is
// cut short, and nothing is left to write into freed state.
void DeviceSearchTest::closingDuringASearchCancelsIt() {
    cfgtest::Program program;
    program.writePorts({5});
    MainWindow& main = program.start();
    auto device = startDevice(program, {"--product-id", "X1"});
    QVERIFY(device->ready());
    searchOnLoopback(main, *device);
    main.UpDownTimeout->setValue(60);
    main.btnSearchClick();
    QVERIFY(main.Searching());
    // Let the device answer, so a worker may be waiting on its queries.
    QVERIFY(device->waitEvent([](const vsptest::LogEvent& e) {
        return e.count("event") && e.at("event") == "discovery";
    }));
    const auto before = std::chrono::steady_clock::now();
    program.forms.reset();
    QVERIFY(std::chrono::steady_clock::now() - before < 30s);
}

void DeviceSearchTest::timeOutControl_data() {
    QTest::addColumn<int>("typed");
    QTest::addColumn<int>("shown");
    QTest::newRow("seconds") << 7 << 7;
    QTest::newRow("the largest") << 100 << 100;
    QTest::newRow("zero is put back to 1") << 0 << 1;
}

void DeviceSearchTest::timeOutControl() {
    QFETCH(int, typed);
    QFETCH(int, shown);
    cfgtest::Program program;
    program.writePorts({5});
    vsptest::writeSetting("TimeoutValue", DWORD{3});
    MainWindow& main = program.start();
    QCOMPARE(main.UpDownTimeout->value(), 3);
    main.UpDownTimeout->setValue(typed);
    QCOMPARE(main.UpDownTimeout->value(), shown);
    const auto stored =
        vsptest::regValue(HKEY_LOCAL_MACHINE, vsptest::kSettingsKey, "TimeoutValue");
    QVERIFY(stored);
    QCOMPARE(stored->type, DWORD{REG_DWORD});
    DWORD value = 0;
    std::memcpy(&value, stored->bytes.data(), sizeof value);
    QCOMPARE(value, DWORD(shown));
    // The next start shows what was stored.
    program.forms.reset();
    QCOMPARE(program.start().UpDownTimeout->value(), shown);
}

void DeviceSearchTest::aboutBoxListsTheInterfaces() {
    cfgtest::Program program;
    program.writePorts({5});
    program.start();
    program.forms->about->Button1Click();
    const std::string box = program.lastBox();
    QVERIFY2(box.rfind("Interfaces: List of interfaces found on this PC:\n", 0) == 0, box.c_str());
    // Every machine has its loopback interface.
    QVERIFY2(box.find("127.0.0.1 (loopback)\t255.0.0.0\t\tUP") != std::string::npos, box.c_str());
}

QTEST_MAIN(DeviceSearchTest)
#include "test_cfg_devicesearch.moc"
