// vspcfg end to end: the configuration program against a running engine on real
// pseudo-terminals and a device server (devsim). A service typed into the IP dialog and saved is
// what the engine connects to when pyserial opens the port; the status line follows the
// connection, and Disconnect drops it.
//
// With VSPCFG_SCREENSHOT_DIR set, the main window with its connected port is saved there as
// MainWindow-connected.png (make screenshots).
#include <QLineEdit>
#include <QtTest>
#include <csignal>

#include "support/cfg_program.h"
#include "support/engine_process.h"
#include "support/serial_app.h"

using namespace std::chrono_literals;

class EndToEndTest : public QObject {
    Q_OBJECT
  private slots:
    void serviceSavedConnectsAndDisconnects();
};

void EndToEndTest::serviceSavedConnectsAndDisconnects() {
    vsptest::EngineRun run({5}, vsptest::EngineRun::Backend::Pty);
    vsptest::writeSetting("Silent", DWORD{1});
    vsptest::Devsim& dev = run.startDevsim({"--service", "3001"});
    QVERIFY(dev.ready());
    QVERIFY(run.startEngine());

    cfgtest::Program program(false);
    MainWindow& main = program.start(true);
    QVERIFY(program.started);
    QCOMPARE(program.shown(), std::vector<std::string>{});  // the engine was found
    QCOMPARE(main.StatusBox->text(), QString("Idle"));

    IPServiceDlg& ip = *program.forms->ipService;
    ip.IPHostEdit->setText(QString::fromStdString(dev.ip()));
    ip.TCPPortEdit->setText("3001");
    ip.OKBtnClick();
    QVERIFY(main.SaveSettings());
    QCOMPARE(program.lastBox(),
             std::string("Config Info: Changes will take effect when port is reopened."));

    vsptest::ChildProcess app(vsptest::serialAppArgv({"hold", run.portPath(0)}));
    QVERIFY2(
        vsptest::waitUntil([&] { return app.out().find("holding") != std::string::npos; }, 20s),
        app.err().c_str());
    const QString connected = QString("Connected to %1:3001 over IP").arg(dev.ip().c_str());
    QVERIFY(vsptest::waitUntil(
        [&] {
            main.RefreshStatus();
            return main.StatusBox->text() == connected;
        },
        10s));

    if (const QByteArray dir = qgetenv("VSPCFG_SCREENSHOT_DIR"); !dir.isEmpty()) {
        main.show();
        QApplication::processEvents();
        QVERIFY(main.grab().save(QDir(dir).filePath("MainWindow-connected.png")));
    }

    program.boxes.clear();
    program.boxes.script(IDOK);
    main.BtnDisconnectClick();
    QCOMPARE(program.shown(), std::vector<std::string>{"Info: Really disconnect from service?"});
    QCOMPARE(program.boxes.boxes()[0].type, MB_OKCANCEL);
    QVERIFY(vsptest::waitForEvent(dev, {{"event", "close"}, {"kind", "data"}}, 10s));
    QVERIFY(vsptest::waitUntil(
        [&] {
            main.RefreshStatus();
            return !main.StatusBox->text().startsWith("Connected");
        },
        10s));
    app.signal(SIGTERM);
}

QTEST_MAIN(EndToEndTest)
#include "test_cfg_e2e.moc"
