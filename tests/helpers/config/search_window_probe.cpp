// search_window_probe TIMEOUT: vspcfg's main window with a temporary registry and its own search
// network (this machine's interfaces, the broadcast address). It clicks Search, waits for the end
// and prints what the window shows, then double-clicks the first reachable row:
//   row<TAB>cell 0<TAB>...<TAB>cell 6     every filled row of the grid
//   found<TAB>"%d Port(s) Found."
//   service<TAB>line                      the port's service list after the double-click
//   box<TAB>caption: text                 every message box shown
// It runs only inside a named network namespace (ip netns), so that it never broadcasts on a
// real network.
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QSpinBox>
#include <QTableWidget>
#include <chrono>
#include <cstdio>
#include <string>

#include "config/discovery/device_rows.h"
#include "support/cfg_program.h"
#include "tools/devsim/named_netns.h"

namespace {

QString cell(const MainWindow& main, int row, int column) {
    const QTableWidgetItem* item = main.DeviceGrid->item(row, column);
    return item ? item->text() : QString();
}

// The search ends on the window's timer, so the events run while it is waited for.
bool waitForSearch(const MainWindow& main, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (main.Searching()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: search_window_probe TIMEOUT\n");
        return 2;
    }
    if (!devsim::inNamedNetworkNamespace()) {
        std::fprintf(stderr,
                     "search_window_probe: runs only inside a network namespace of a test\n");
        return 2;
    }
    const int timeout = std::stoi(argv[1]);
    QApplication app(argc, argv);
    cfgtest::Program program;
    program.writePorts({5});
    vsptest::writeSetting("TimeoutValue", DWORD(timeout));
    MainWindow& main = program.start();

    main.btnSearchClick();
    if (!main.Searching() || !waitForSearch(main, std::chrono::seconds(timeout * 4 + 20))) {
        std::fprintf(stderr, "search_window_probe: the search did not run to its end\n");
        return 1;
    }
    int reachable = -1;
    for (int row = 0; row < main.DeviceGrid->rowCount(); ++row) {
        QString line = "row";
        bool filled = false;
        for (int column = 0; column < main.DeviceGrid->columnCount(); ++column) {
            line += "\t" + cell(main, row, column);
            filled = filled || !cell(main, row, column).isEmpty();
        }
        if (!filled) continue;
        std::printf("%s\n", line.toUtf8().constData());
        if (reachable < 0 && cell(main, row, discovery::kColMarker).isEmpty()) reachable = row;
    }
    std::printf("found\t%s\n", main.lblNumDevices->text().toUtf8().constData());

    if (reachable >= 0) main.DeviceGridDblClick(reachable);
    for (int i = 0; i < main.ServiceList->count(); ++i)
        std::printf("service\t%s\n", main.ServiceList->item(i)->text().toUtf8().constData());
    for (const auto& box : program.shown()) std::printf("box\t%s\n", box.c_str());
    return 0;
}
