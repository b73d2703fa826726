/*
 * Builds and runs the main configuration window. FormCreate loads the port table into ports_, but
 * the list box holds the services of one port only. StoreServiceList copies that list back into
 * ports_ when the port changes, before Com Setup and when saving, so list edits reach the table
 * only at those points. One timer asks the engine window for the current port's state, and a
 * device search runs in the background while a second timer polls for its end. Saving writes the
 * table, and when comSetChanged_ is set it registers the COM port set again.
 */
#include "config/vspcfg00.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cstring>

#include "common/comport95.h"
#include "common/comportnt.h"
#include "common/sap.h"
#include "config/about.h"
#include "config/advdlg.h"
#include "config/cfgbox.h"
#include "config/datafiles.h"
#include "config/discovery/device_rows.h"
#include "config/discovery/device_search.h"
#include "config/discovery/search_timeout.h"
#include "config/existingports.h"
#include "config/forms.h"
#include "config/ipdlg.h"
#include "config/ipxdlg.h"
#include "config/portform.h"
#include "config/propdlg.h"
#include "config/servicelines.h"
#include "engine/engine.h"
#include "platform/shell.h"
#include "platform/windows.h"

namespace {

// The class of a hidden popup window. It owns the shell calls and message boxes, and it is passed
// to the Winsock start and stop.
constexpr char APP_WINDOW_CLASS[] = "TApplication";
constexpr char MAIN_HELP_TOPIC[] = "com_port_redirector.htm";
// The column widths are pixels and match DEVICE_GRID_HEADERS by index.
constexpr int DEVICE_GRID_COLUMNS = 7;
constexpr int DEVICE_GRID_ROWS = 4;  // blank rows under the header row
// How often the window looks whether a started search has ended.
constexpr int SEARCH_POLL_MS = 50;
constexpr char SEARCHING_TEXT[] = "Searching for devices...  Please Wait!";
constexpr int DEVICE_GRID_WIDTHS[DEVICE_GRID_COLUMNS] = {12, 162, 158, 96, 73, 130, 125};
const char* const DEVICE_GRID_HEADERS[DEVICE_GRID_COLUMNS] = {
    "*", "Device Name", "Serial Port Name", "IP Address", "TCP Port", "MAC Address", "Device Type"};

// Indexed by the shell's error result. A nullptr gap, or a code past the end, shows no message.
// The entries with %s take the help path or its folder.
const char* const SHELL_ERROR_TEXTS[] = {
    "The operating system is out of memory or resources.",  // 0
    nullptr,
    "The help file '%s' was not found.",  // 2: the path
    "The help path '%s' was not found.",  // 3: the folder
    nullptr,
    "The operating system denied access to the specified file.",  // 5
    nullptr,
    nullptr,
    "There was not enough memory to complete the operation.",  // 8
    nullptr,
    nullptr,
    "The .exe file is invalid (non-Microsoft Win32\xC2\xAE .exe or error in .exe image).",  // 11
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "A sharing violation occurred.",                                              // 26
    "The file name association is incomplete or invalid.",                        // 27
    "The DDE transaction could not be completed because the request timed out.",  // 28
    "The DDE transaction failed.",                                                // 29
    "The Dynamic Data Exchange (DDE) transaction could not be completed\nbecause other DDE "
    "transactions were being processed.",                       // 30
    "There is no application associated with '%s'.",            // 31: the path
    "The specified dynamic-link library (DLL) was not found.",  // 32
};

// The window only has to exist as an owner, so every message gets the default handling.
LRESULT CALLBACK AppWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND CreateAppWindow() {
    // The class is registered once per process. A failed registration is remembered as well, so
    // every later call returns null without trying again, and appWindow_ stays null.
    static const bool registered = [] {
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = AppWindowProc;
        windowClass.hInstance = GetModuleHandleA(nullptr);
        windowClass.lpszClassName = APP_WINDOW_CLASS;
        return RegisterClassA(&windowClass) != 0;
    }();
    if (!registered) return nullptr;
    // No title: the window stays private to this process.
    return CreateWindowExA(0, APP_WINDOW_CLASS, nullptr, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

// Item data holds the raw bytes of a ServiceEntry. Data of any other size gives a zeroed entry
// with an empty address, so memcpy never reads past the stored bytes.
ServiceEntry EntryOf(const QListWidgetItem* item) {
    ServiceEntry entry{};
    const QByteArray bytes = item->data(Qt::UserRole).toByteArray();
    if (bytes.size() == static_cast<qsizetype>(sizeof entry))
        std::memcpy(&entry, bytes.constData(), sizeof entry);
    return entry;
}

// The full record is stored with the item, so the note, the kind and the IPX address survive a
// move in the list without parsing the shown text again.
QListWidgetItem* ItemOf(const ServiceEntry& entry) {
    auto* item = new QListWidgetItem(QString::fromStdString(ServiceLineText(entry)));
    item->setData(Qt::UserRole, QByteArray(reinterpret_cast<const char*>(&entry), sizeof entry));
    return item;
}

}  // namespace

// PlaceControls must run before SetTabOrder and ConnectHandlers, which use the pointers it fills.
// Both timers are made stopped: the status timer starts at the end of FormCreate, and the search
// poll starts only with a search.
MainWindow::MainWindow() : QWidget(nullptr, Qt::Window | Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName("MainWindow");
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(786, 449);
    setWindowIcon(LoadFormIcon());
    PlaceControls();
    PlaceDeviceSearch();
    SetTabOrder();
    ConnectHandlers();
    statusTimer_ = new QTimer(this);
    statusTimer_->setInterval(STATUS_REFRESH_MS);
    connect(statusTimer_, &QTimer::timeout, this, &MainWindow::RefreshStatus);
    search_ = std::make_unique<discovery::DeviceSearch>();
    searchPoll_ = new QTimer(this);
    searchPoll_->setInterval(SEARCH_POLL_MS);
    // Finished is checked every SEARCH_POLL_MS, so the window stays responsive, and
    // DeviceSearchDone runs once the search has ended.
    connect(searchPoll_, &QTimer::timeout, this, [this] {
        if (search_->Finished()) DeviceSearchDone();
    });
    appWindow_ = CreateAppWindow();
}

// FormClose is guarded by closed_, so after closeEvent has run it does nothing here.
MainWindow::~MainWindow() {
    FormClose();
    if (appWindow_) DestroyWindow(appWindow_);
}

// Geometry is {x, y, width, height} in pixels. Labels take only a position.
void MainWindow::PlaceControls() {
    BtnAdvDlg = MakeButton(this, "BtnAdvDlg", "Advanced", {4, 24, 81, 25});
    BtnPortSetup = MakeButton(this, "BtnPortSetup", "C&om Setup", {4, 56, 81, 25});
    BtnPortSetup->setToolTip("Select redirected ports");
    CheckBoxSilent = MakeCheckBox(this, "CheckBoxSilent", "&Silent Mode", {3, 96, 89, 17});
    CheckBoxSilent->setToolTip("Suppress status windows");

    GroupBox1 = new QGroupBox("Port Configuration", this);
    GroupBox1->setObjectName("GroupBox1");
    GroupBox1->setGeometry(99, 8, 683, 161);
    Label2 = MakeLabel(GroupBox1, "Label2", "Redirect", {68, 22});
    PortList = new QComboBox(GroupBox1);
    PortList->setObjectName("PortList");
    PortList->setGeometry(120, 16, 73, 21);
    Label3 = MakeLabel(GroupBox1, "Label3", "To:", {200, 24});
    ServiceList = new QListWidget(GroupBox1);
    ServiceList->setObjectName("ServiceList");
    ServiceList->setGeometry(6, 40, 598, 69);
    ServiceList->setUniformItemSizes(true);
    BtnMoveUp = MakeButton(GroupBox1, "BtnMoveUp", "Move &Up", {608, 24, 65, 25});
    BtnMoveUp->setToolTip("Move a service up in the list");
    BtnMoveDown = MakeButton(GroupBox1, "BtnMoveDown", "Move Do&wn", {608, 56, 65, 25});
    BtnMoveDown->setToolTip("Move a service down the list");
    BtnAddIP = MakeButton(GroupBox1, "BtnAddIP", "Add I&P", {608, 88, 65, 25});
    BtnAddIP->setToolTip("Add an IP service");
    BtnRemove = MakeButton(GroupBox1, "BtnRemove", "&Remove", {608, 120, 65, 25});
    BtnRemove->setToolTip("Remove a service");
    BtnPortProps = MakeButton(GroupBox1, "BtnPortProps", "Port Settings", {120, 120, 75, 25});
    BtnWebConfig = MakeButton(GroupBox1, "BtnWebConfig", "Web Configuration", {208, 120, 105, 25});
    // The IPX dialog needs a way in; it sits with the other buttons of the port's services.
    BtnAddIPX = MakeButton(GroupBox1, "BtnAddIPX", "Add IP&X", {326, 120, 75, 25});
    BtnAddIPX->setToolTip("Add an IPX service found on the network");

    Label1 = MakeLabel(this, "Label1", "Status:", {4, 186});
    StatusBox = new QLineEdit(this);
    StatusBox->setObjectName("StatusBox");
    StatusBox->setGeometry(43, 184, 734, 21);
    StatusBox->setReadOnly(true);
    StatusBox->setFocusPolicy(Qt::NoFocus);

    InfoButton = new QToolButton(this);
    InfoButton->setObjectName("InfoButton");
    InfoButton->setGeometry(36, 220, 25, 25);
    InfoButton->setIcon(style()->standardIcon(QStyle::SP_MessageBoxInformation));
    InfoButton->setAutoRaise(true);
    BtnDisconnect = MakeButton(this, "BtnDisconnect", "&Disconnect", {115, 220, 75, 25});
    BtnHelp = MakeButton(this, "BtnHelp", "&Help", {219, 220, 75, 25});
    BtnSave = MakeButton(this, "BtnSave", "&Save", {323, 220, 75, 25});
    // Save stays disabled until SetModified(true) marks an edit.
    BtnSave->setEnabled(false);
    BtnDone = MakeButton(this, "BtnDone", "&Close", {427, 220, 75, 25});
}

// The device area starts hidden. PrepareDeviceGrid shows it, which FormCreate does only after
// Winsock has started.
void MainWindow::PlaceDeviceSearch() {
    GroupBox2 = new QGroupBox("Devices", this);
    GroupBox2->setObjectName("GroupBox2");
    GroupBox2->setGeometry(4, 256, 777, 185);
    Label4 = MakeLabel(GroupBox2, "Label4", "Timeout:", {108, 24});
    UpDownTimeout = new QSpinBox(GroupBox2);
    UpDownTimeout->setObjectName("UpDownTimeout");
    // The edit EditTimeout and its up-down in one control.
    UpDownTimeout->setGeometry(152, 21, 49, 21);
    // 0 is accepted by the range but set back by UpDownTimeoutChanging.
    UpDownTimeout->setRange(0, 100);
    UpDownTimeout->setSingleStep(1);
    Label5 = MakeLabel(GroupBox2, "Label5", "seconds", {203, 24});
    // Placeholder text. FormCreate clears it, and each finished search sets it again.
    lblNumDevices = MakeLabel(GroupBox2, "lblNumDevices", "999 Device(s) Found", {283, 24});
    Label6 = MakeLabel(GroupBox2, "Label6", "( * = unreachable )", {6, 48});

    btnSearch = MakeButton(this, "btnSearch", "S&earch", {9, 276, 80, 25});
    btnSearch->setToolTip("Search for devices. (This could take a few seconds)");
    DeviceGrid = new QTableWidget(this);
    DeviceGrid->setObjectName("DeviceGrid");
    DeviceGrid->setGeometry(8, 320, 769, 108);
    DeviceGrid->setToolTip("Double click on a row to copy it to the Port Configuration list");
    DeviceGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    DeviceGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    DeviceGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DeviceGrid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    DeviceGrid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    DeviceGrid->verticalHeader()->hide();
    DeviceGrid->verticalHeader()->setDefaultSectionSize(20);
    DeviceGrid->horizontalHeader()->setFixedHeight(20);
    DeviceGrid->hide();
    btnSearch->hide();
    GroupBox2->hide();
}

void MainWindow::SetTabOrder() {
    QWidget* const order[] = {PortList,    ServiceList,  BtnRemove,    BtnAddIP,     BtnMoveUp,
                              BtnMoveDown, BtnPortProps, BtnWebConfig, BtnAddIPX,    BtnDisconnect,
                              BtnHelp,     BtnSave,      BtnDone,      BtnPortSetup, CheckBoxSilent,
                              BtnAdvDlg,   btnSearch,    DeviceGrid,   UpDownTimeout};
    // Each call places order[i] after order[i-1]. For example, i = 1 links PortList to
    // ServiceList.
    for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

void MainWindow::ConnectHandlers() {
    // activated fires only for the user's choice, not for setCurrentIndex, so FillPortList does
    // not trigger a store of the list.
    connect(PortList, &QComboBox::activated, this, [this] { PortListChange(); });
    connect(ServiceList, &QListWidget::itemClicked, this, [this] { ServiceListClick(); });
    connect(BtnMoveUp, &QPushButton::clicked, this, &MainWindow::BtnMoveUpClick);
    connect(BtnMoveDown, &QPushButton::clicked, this, &MainWindow::BtnMoveDownClick);
    connect(BtnAddIP, &QPushButton::clicked, this, &MainWindow::BtnAddIPClick);
    connect(BtnAddIPX, &QPushButton::clicked, this, &MainWindow::BtnAddIPXClick);
    connect(BtnRemove, &QPushButton::clicked, this, &MainWindow::BtnRemoveClick);
    connect(BtnPortProps, &QPushButton::clicked, this, &MainWindow::BtnPortPropsClick);
    connect(BtnWebConfig, &QPushButton::clicked, this, &MainWindow::BtnWebConfigClick);
    connect(BtnAdvDlg, &QPushButton::clicked, this, &MainWindow::BtnAdvDlgClick);
    connect(BtnPortSetup, &QPushButton::clicked, this, &MainWindow::BtnPortSetupClick);
    connect(CheckBoxSilent, &QCheckBox::clicked, this, &MainWindow::CheckBoxSilentClick);
    connect(InfoButton, &QToolButton::clicked, this, &MainWindow::InfoButtonClick);
    connect(BtnDisconnect, &QPushButton::clicked, this, &MainWindow::BtnDisconnectClick);
    connect(BtnHelp, &QPushButton::clicked, this, &MainWindow::BtnHelpClick);
    connect(BtnSave, &QPushButton::clicked, this, &MainWindow::BtnSaveClick);
    connect(BtnDone, &QPushButton::clicked, this, &MainWindow::BtnDoneClick);
    connect(btnSearch, &QPushButton::clicked, this, &MainWindow::btnSearchClick);
    connect(DeviceGrid, &QTableWidget::cellDoubleClicked, this,
            [this](int row, int) { DeviceGridDblClick(row); });
    // valueChanged also fires for setValue. FormCreate blocks it, so the value just read is not
    // stored again.
    connect(UpDownTimeout, &QSpinBox::valueChanged, this, &MainWindow::UpDownTimeoutChanging);
}

// clear drops the items and the header items, and the row count goes back to the four blank rows.
// The grid and the button are children of the window, not of GroupBox2, so raise keeps them above
// the group box they overlap.
void MainWindow::PrepareDeviceGrid() {
    DeviceGrid->clear();
    DeviceGrid->setColumnCount(DEVICE_GRID_COLUMNS);
    DeviceGrid->setRowCount(DEVICE_GRID_ROWS);
    for (int column = 0; column < DEVICE_GRID_COLUMNS; ++column) {
        DeviceGrid->setHorizontalHeaderItem(column,
                                            new QTableWidgetItem(DEVICE_GRID_HEADERS[column]));
        DeviceGrid->setColumnWidth(column, DEVICE_GRID_WIDTHS[column]);
    }
    btnSearch->show();
    GroupBox2->show();
    DeviceGrid->show();
    DeviceGrid->raise();
    btnSearch->raise();
}

bool MainWindow::FormCreate() {
    setWindowTitle("Halvane Zaruvi Dirizodovu Configuration");
    InfoButton->setToolTip("About Halvane Zaruvi Dirizodovu");
    BtnRemove->setEnabled(false);
    BtnAddIP->setEnabled(false);
    BtnWebConfig->setEnabled(false);
    BtnPortProps->setEnabled(true);
    lblNumDevices->clear();
    comSetChanged_ = false;

    // A failed platform check is reported, but start-up goes on.
    if (InitPlatformFamily() != 0) ConfigError("Couldn't determine platform.");
    // Without the engine window, RefreshStatus never asks, and the status reads "Unknown".
    engineWindow_ = FindWindowA(kEngineWindowName, kEngineWindowName);
    if (!engineWindow_) ConfigInfo("Helper app [%s] not found", kEngineWindowName);

    // A Winsock failure ends start-up before the port table is read. winsockStarted_ then stays
    // false, so FormClose skips the stop.
    const int winsockError = SapStartWinsock(appWindow_);
    if (winsockError != 0) {
        ConfigError("Winsock initialization error 0x%x", static_cast<unsigned>(winsockError));
        return false;
    }
    winsockStarted_ = true;
    PrepareDeviceGrid();
    LoadProductTable();

    // -1 means no ports at all. Any other failure ends start-up.
    const LONG loaded = LoadPortTable(ports_, &portCount_);
    // A machine whose ports were all unchecked in Com Setup has an empty port list: the program
    // must still start, or the user could never add a port again.
    if (loaded == -1) {
        portCount_ = 0;
    } else if (loaded != ERROR_SUCCESS) {
        ConfigError("Couldn't read settings from registry");
        return false;
    }

    const DWORD timeout = discovery::ReadSearchTimeout();
    {
        // The blocker stops valueChanged, which would store the timeout read just before.
        const QSignalBlocker quiet(UpDownTimeout);
        UpDownTimeout->setValue(static_cast<int>(timeout));
    }
    DWORD silent = 0;
    ReadSettingsDword("Silent", &silent);
    CheckBoxSilent->setChecked(silent != 0);

    // FillPortList reads currentPort_ through SelectPort, so it is reset first.
    currentPort_ = 0;
    FillPortList();
    existingComPorts_ = ReadExistingComPorts(isNT != 0, ports_, portCount_);
    // UpdateComPorts later removes exactly these names, so the snapshot must match the table as
    // loaded.
    TakeComSnapshot();
    FillIpxCache();
    // Start unmodified: nothing above counts as an edit.
    SetModified(false);
    statusTimer_->start();
    return true;
}

// Runs from closeEvent and from the destructor, and only once. The search is cancelled and waited
// for before Winsock is stopped.
void MainWindow::FormClose() {
    if (closed_) return;
    closed_ = true;
    StopDeviceSearch();
    statusTimer_->stop();
    if (winsockStarted_) SapStopWinsock(appWindow_);
    winsockStarted_ = false;
}

// --- The operations other forms use ---

bool MainWindow::AddServiceLine(const ServiceEntry& entry) {
    // A full list is reported, and the line is not added.
    if (ServiceList->count() >= MAX_SERVICE_LINES) {
        ConfigError("Exceeded max (%d) service(s)", MAX_SERVICE_LINES);
        return false;
    }
    ServiceList->addItem(ItemOf(entry));
    SetModified(true);
    return true;
}

// True when count more lines would still fit under MAX_SERVICE_LINES.
bool MainWindow::CanAddServices(int count) const {
    return MAX_SERVICE_LINES - ServiceList->count() >= count;
}

void MainWindow::SetModified(bool modified) {
    modified_ = modified;
    BtnSave->setEnabled(modified);
}

// Slots past the list's count are zeroed, so a removed line also leaves the record. Lines past
// NUM_SERVICES are not stored.
void MainWindow::StoreServiceList() {
    PortConfig& record = ports_[currentPort_];
    for (int slot = 0; slot < NUM_SERVICES; ++slot) {
        if (slot < ServiceList->count())
            record.serv[slot] = EntryOf(ServiceList->item(slot));
        else
            record.serv[slot] = ServiceEntry{};
    }
}

void MainWindow::FillPortList() {
    {
        const QSignalBlocker quiet(PortList);
        PortList->clear();
        for (int i = 0; i < portCount_; ++i) PortList->addItem(ports_[i].name);
        // -1 leaves the box empty when there are no ports.
        PortList->setCurrentIndex(portCount_ > 0 ? 0 : -1);
    }
    // The table may have just been replaced (Com Setup): the list box still shows the services of
    // a port that is gone or has moved, so it is not stored anywhere.
    SelectPort(0);
}

// binary_search needs existingComPorts_ sorted by std::string's ordering.
bool MainWindow::IsExistingComPort(const std::string& name) const {
    return std::binary_search(existingComPorts_.begin(), existingComPorts_.end(), name);
}

// A null topic opens the main topic. ShellExecuteA returns a value above 32 on success and an
// error code otherwise.
void MainWindow::ShowHelpTopic(const char* topic) {
    const std::string folder = HelpFolder();
    const std::string path = folder + "/" + (topic ? topic : MAIN_HELP_TOPIC);
    const INT_PTR result =
        ShellExecuteA(appWindow_, "open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (result > 32) return;
    const auto code = static_cast<std::size_t>(result);
    // Negative results, codes past the table and codes with no text show nothing.
    if (result < 0 || code >= std::size(SHELL_ERROR_TEXTS) || !SHELL_ERROR_TEXTS[code]) return;
    // For a missing path, the folder is named; every other text gets the full file path.
    if (code == SE_ERR_PNF)
        ConfigError(SHELL_ERROR_TEXTS[code], folder.c_str());
    else
        ConfigError(SHELL_ERROR_TEXTS[code], path.c_str());
}

// --- Port selection and the service list ---

void MainWindow::PortListChange() {
    // The list is stored before the new port is shown. Otherwise the edits of the port being left
    // would be lost.
    StoreServiceList();
    SelectPort(PortList->currentIndex() < 0 ? 0 : PortList->currentIndex());
}

void MainWindow::SelectPort(int index) {
    currentPort_ = static_cast<BYTE>(index);
    FillServiceList();
    RefreshStatus();
}

// Slots with an empty address are skipped, so gaps close up. A record with slots 0 and 2 in use
// shows two lines, and StoreServiceList then writes them to slots 0 and 1.
void MainWindow::FillServiceList() {
    ServiceList->clear();
    const PortConfig& record = ports_[currentPort_];
    for (const ServiceEntry& entry : record.serv)
        if (entry.addr[0] != '\0') ServiceList->addItem(ItemOf(entry));
    const bool hasPort = portCount_ > 0;
    BtnAddIP->setEnabled(hasPort && ServiceList->count() < MAX_SERVICE_LINES);
    BtnAddIPX->setEnabled(hasPort);
    BtnPortProps->setEnabled(hasPort);
}

// Any click enables Web Configuration. Remove needs a line to remove.
void MainWindow::ServiceListClick() {
    BtnWebConfig->setEnabled(true);
    BtnRemove->setEnabled(ServiceList->count() > 0);
}

// takeItem followed by insertItem moves the line. Because from and to are always adjacent here,
// this swaps the two lines. The moved line stays selected, so repeated clicks keep moving it.
void MainWindow::SwapLines(int from, int to) {
    QListWidgetItem* item = ServiceList->takeItem(from);
    ServiceList->insertItem(to, item);
    SetModified(true);
    ServiceList->setCurrentRow(to);
}

void MainWindow::BtnMoveUpClick() {
    const int row = ServiceList->currentRow();
    // Row 0 cannot go up, and -1 means no selection.
    if (row > 0) SwapLines(row, row - 1);
}

void MainWindow::BtnMoveDownClick() {
    const int row = ServiceList->currentRow();
    // The last row cannot go down.
    if (row >= 0 && row < ServiceList->count() - 1) SwapLines(row, row + 1);
}

void MainWindow::BtnAddIPClick() {
    if (ServiceList->count() == MAX_SERVICE_LINES) {
        ConfigInfo("Only %d service(s) allowed", MAX_SERVICE_LINES);
        return;
    }
    // A form that was not made is skipped. After the dialog closes, the buttons follow the list's
    // new count.
    if (forms_.ipService) forms_.ipService->exec();
    BtnAddIP->setEnabled(ServiceList->count() < MAX_SERVICE_LINES);
    BtnRemove->setEnabled(false);
}

void MainWindow::BtnAddIPXClick() {
    if (ServiceList->count() == MAX_SERVICE_LINES) {
        ConfigInfo("Only %d service(s) allowed", MAX_SERVICE_LINES);
        return;
    }
    if (forms_.ipxService) forms_.ipxService->exec();
    BtnAddIP->setEnabled(ServiceList->count() < MAX_SERVICE_LINES);
    BtnRemove->setEnabled(false);
}

void MainWindow::BtnRemoveClick() {
    const int row = ServiceList->currentRow();
    if (row >= 0) {
        // takeItem hands the item over, so it is deleted here. With no selection, the list is left
        // as it is, but the buttons are still reset.
        delete ServiceList->takeItem(row);
        SetModified(true);
    }
    ServiceList->setCurrentRow(-1);
    BtnAddIP->setEnabled(ServiceList->count() < MAX_SERVICE_LINES);
    BtnRemove->setEnabled(false);
    BtnWebConfig->setEnabled(false);
}

// --- The other forms ---

void MainWindow::BtnPortPropsClick() {
    if (forms_.portProps) forms_.portProps->exec();
}

void MainWindow::BtnAdvDlgClick() {
    if (!forms_.advanced) return;
    forms_.advanced->show();
    forms_.advanced->raise();
    forms_.advanced->activateWindow();
}

void MainWindow::BtnPortSetupClick() {
    // Com Setup may replace the port table, so the list's edits are stored in ports_ before it
    // opens.
    StoreServiceList();
    if (forms_.portSetup) forms_.portSetup->exec();
}

void MainWindow::InfoButtonClick() {
    if (!forms_.about) return;
    forms_.about->show();
    forms_.about->raise();
    forms_.about->activateWindow();
}

void MainWindow::CheckBoxSilentClick() {
    SetModified(true);
}

// StoreSearchTimeout returns the value it kept. A value of 0 or less is shown as that kept value
// instead.
void MainWindow::UpDownTimeoutChanging(int seconds) {
    const DWORD stored = discovery::StoreSearchTimeout(seconds);
    // Setting the control back stores the 1 once more, as a change of the control does.
    if (seconds <= 0) UpDownTimeout->setValue(static_cast<int>(stored));
}

// --- The device search ---

void MainWindow::LoadProductTable() {
    // A missing or unreadable product file leaves an empty table and shows a notice. Start-up and
    // searching go on.
    const std::string path = FindDataFile(discovery::kProductFileName);
    if (path.empty() || discovery::LoadProductInfo(path, &products_) != 0) {
        products_.clear();
        ConfigInfo(discovery::kProductFileNotFound, discovery::kProductFileName);
    }
}

void MainWindow::SetSearchNetwork(std::vector<discovery::NetInterface> interfaces,
                                  ULONG discoverAddr) {
    // Used from the next search on; a search already running keeps its own copy.
    searchInterfaces_ = std::move(interfaces);
    discoverAddr_ = discoverAddr;
}

void MainWindow::btnSearchClick() {
    // Clicks during a search are ignored.
    if (searching_) return;
    discovery::SearchRequest request;
    // The timeout is at least 1 second, even when the control shows 0.
    request.timeoutSeconds = std::max(1, UpDownTimeout->value());
    request.interfaces = searchInterfaces_;
    request.products = products_;
    request.discoverAddr = discoverAddr_;
    // If the search does not start, the window is left unchanged.
    if (!search_->Start(std::move(request))) return;

    searching_ = true;
    // RefreshStatus does nothing while searching_ is set, so the notice stays until
    // DeviceSearchDone puts the saved text back.
    statusBeforeSearch_ = StatusBox->text();
    StatusBox->setText(SEARCHING_TEXT);
    lblNumDevices->clear();
    PrepareDeviceGrid();
    btnSearch->setEnabled(false);
    setCursor(Qt::BusyCursor);
    searchPoll_->start();
}

void MainWindow::DeviceSearchDone() {
    searchPoll_->stop();
    // Finished is already true, so Wait only collects the results.
    const auto rows = discovery::DeviceRows(search_->Wait(), products_);
    searching_ = false;
    // The grid keeps its four blank rows and grows one row per port beyond them.
    DeviceGrid->setRowCount(std::max<int>(DEVICE_GRID_ROWS, static_cast<int>(rows.size())));
    for (std::size_t row = 0; row < rows.size(); ++row)
        for (int column = 0; column < DEVICE_GRID_COLUMNS; ++column)
            DeviceGrid->setItem(static_cast<int>(row), column,
                                new QTableWidgetItem(QString::fromStdString(rows[row][column])));
    lblNumDevices->setText(QString::fromStdString(discovery::PortsFoundText(rows.size())));
    unsetCursor();
    btnSearch->setEnabled(true);
    StatusBox->setText(statusBeforeSearch_);
}

void MainWindow::StopDeviceSearch() {
    if (!searching_) return;
    searchPoll_->stop();
    search_->Cancel();
    // Waiting after the cancel makes sure the search has ended before searching_ is cleared.
    search_->Wait();
    searching_ = false;
}

void MainWindow::DeviceGridDblClick(int row) {
    // DeviceGrid reports the double-clicked row, and rows outside the grid are ignored.
    if (row < 0 || row >= DeviceGrid->rowCount()) return;
    discovery::DeviceRow cells;
    // The device type is not part of the service line.
    for (int column = 0; column < discovery::kColDeviceType; ++column) {
        const QTableWidgetItem* item = DeviceGrid->item(row, column);
        // Cells with no item stay empty strings, as in the blank rows.
        if (item) cells[column] = item->text().toStdString();
    }
    // PickDeviceRow decides whether the row becomes a service or only a notice.
    const discovery::RowPickResult picked = discovery::PickDeviceRow(cells);
    switch (picked.pick) {
        case discovery::RowPick::Nothing:
            return;
        case discovery::RowPick::Unreachable:
        case discovery::RowPick::NoTcpPort:
            ConfigInfo("%s", picked.text.c_str());
            return;
        case discovery::RowPick::AddService:
            break;
    }
    ServiceEntry entry{};
    // A line that MakeFoundService rejects is dropped without a message.
    if (!MakeFoundService(picked.text, &entry)) return;
    BtnWebConfig->setEnabled(false);
    BtnRemove->setEnabled(false);
    // A full list makes room: the new device takes the last service's place.
    if (ServiceList->count() >= MAX_SERVICE_LINES)
        delete ServiceList->takeItem(ServiceList->count() - 1);
    AddServiceLine(entry);
    // AddServiceLine does not update BtnAddIP, so it is set here.
    BtnAddIP->setEnabled(portCount_ > 0 && ServiceList->count() < MAX_SERVICE_LINES);
}

void MainWindow::BtnWebConfigClick() {
    const QListWidgetItem* item = ServiceList->currentItem();
    if (!item) return;
    // The address comes from the selected line's text. No address means nothing to open.
    const auto address = discovery::WebConfigAddress(item->text().toStdString());
    if (!address) return;
    // What the shell answers is not shown: a browser that cannot open the page says so itself.
    ShellExecuteA(nullptr, "open", address->c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// --- The engine ---

void MainWindow::RefreshStatus() {
    // The search's notice stays until the search ends; the state is shown again after it.
    if (searching_) return;
    // No engine, no ports, a failed call or a timeout all leave PS_UNKNOWN, which PortStatusText
    // shows as a state name.
    LRESULT reply = PS_UNKNOWN;
    DWORD_PTR answer = 0;
    // wParam carries the port index. SMTO_ABORTIFHUNG returns at once when the engine is hung
    // instead of waiting out the timeout.
    if (engineWindow_ && portCount_ > 0 &&
        SendMessageTimeoutA(engineWindow_, TM_PORT_STATUS, currentPort_, 0, SMTO_ABORTIFHUNG,
                            ENGINE_REPLY_TIMEOUT_MS, &answer))
        reply = static_cast<LRESULT>(answer);
    const QString text = QString::fromStdString(PortStatusText(reply, ports_[currentPort_]));
    // The text is set only when it changes, so each timer tick does not rewrite the same text.
    if (StatusBox->text() != text) StatusBox->setText(text);
}

void MainWindow::BtnDisconnectClick() {
    // Only OK goes on. Cancel or a closed box does nothing.
    if (MessageBoxA(appWindow_, "Really disconnect from service?", "Info", MB_OKCANCEL) != IDOK)
        return;
    if (!engineWindow_) return;
    DWORD_PTR ignored = 0;
    // The engine's answer is not used. The status is read again right after.
    SendMessageTimeoutA(engineWindow_, TM_FORCE_DISC, currentPort_, 0, SMTO_ABORTIFHUNG,
                        ENGINE_DISCONNECT_TIMEOUT_MS, &ignored);
    RefreshStatus();
}

// --- Saving and closing ---

void MainWindow::TakeComSnapshot() {
    comSnapshot_.clear();
    for (int i = 0; i < portCount_; ++i) comSnapshot_.emplace_back(ports_[i].name);
}

// Caches the current port's IPX slots by name and address. SaveSettings uses this to copy the
// address back to any IPX entry with the same name, even after a move has changed its slot.
// Non-IPX and empty slots leave an invalid entry.
void MainWindow::FillIpxCache() {
    const PortConfig& record = ports_[currentPort_];
    for (int slot = 0; slot < NUM_SERVICES; ++slot) {
        const ServiceEntry& entry = record.serv[slot];
        IpxCacheEntry& cached = ipxCache_[slot];
        cached = IpxCacheEntry{};
        if (entry.kind != SERV_IPX || entry.addr[0] == '\0') continue;
        cached.valid = true;
        std::memcpy(cached.name, entry.addr, sizeof cached.name);
        cached.address = entry.ipxAddr;
    }
}

// Removes the snapshot's names, then adds the table's names. Example: snapshot {COM5, COM6}, table
// {COM5, COM7}, and removing COM6 fails. registered becomes {COM6, COM5, COM7}, and a retry
// removes all three before adding again.
bool MainWindow::UpdateComPorts() {
    const Reporter report = ConfigReporter();
    // What is registered once this pass is over, so that a retry removes exactly that.
    std::vector<std::string> registered;
    bool ok = true;
    for (const std::string& name : comSnapshot_) {
        const int result =
            isNT ? RemoveComPortNT(report, name.c_str()) : RemoveComPort95(report, name.c_str());
        if (result != 0) {
            ok = false;
            registered.push_back(name);
        }
    }
    for (int i = 0; i < portCount_; ++i) {
        const int result =
            isNT ? AddComPortNT(report, ports_[i].name) : AddComPort95(report, ports_[i].name);
        if (result == 0)
            registered.emplace_back(ports_[i].name);
        else
            ok = false;
    }
    comSnapshot_ = registered;
    return ok;
}

bool MainWindow::SaveSettings() {
    // The silent flag is written first, so it is kept even when the table save below fails.
    WriteSettingsDword("Silent", CheckBoxSilent->isChecked() ? 1 : 0);
    StoreServiceList();
    PortConfig& record = ports_[currentPort_];
    for (ServiceEntry& entry : record.serv) {
        if (entry.kind != SERV_IPX || entry.addr[0] == '\0') continue;
        // When several cache entries share a name, the last one wins.
        for (const IpxCacheEntry& cached : ipxCache_)
            if (cached.valid && std::strcmp(cached.name, entry.addr) == 0)
                entry.ipxAddr = cached.address;
    }
    // A failed save keeps modified_ set, so closing asks again.
    if (SavePortTable(ports_, portCount_, appWindow_) != ERROR_SUCCESS) {
        ConfigError("Couldn't save settings");
        return false;
    }
    SetModified(false);
    // The cache is rebuilt from the records just saved.
    FillIpxCache();
    ConfigInfo("Changes will take effect when port is reopened.");
    if (!comSetChanged_) return true;

    // Cleared before the update and set back on failure, so a pending change is never lost.
    comSetChanged_ = false;
    if (!UpdateComPorts()) {
        // The registry holds only part of the new port set: keep the change pending so that
        // the user can save again and finish it.
        comSetChanged_ = true;
        SetModified(true);
        return false;
    }
    SetModified(false);
    ConfigInfo("Reboot for COM port changes to take effect.");
    return true;
}

void MainWindow::BtnHelpClick() {
    ShowHelpTopic();
}

void MainWindow::BtnSaveClick() {
    SaveSettings();
}

void MainWindow::BtnDoneClick() {
    close();
}

// No closes without saving, Yes saves first, and Cancel keeps the window.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (modified_) {
        const int answer = MessageBoxA(appWindow_, "Save setup before exiting?",
                                       "Zid Ivaroruzed Setup", MB_YESNOCANCEL);
        // A failed save keeps the window, so that the changes are not lost unseen.
        if (answer == IDCANCEL || (answer == IDYES && !SaveSettings())) {
            event->ignore();
            return;
        }
    }
    FormClose();
    event->accept();
}

void MainWindow::showEvent(QShowEvent* event) {
    // The status is shown at once instead of on the first timer tick. After FormClose it is not
    // shown.
    QWidget::showEvent(event);
    if (!closed_) RefreshStatus();
}
