// MainWindow: the configuration program's main form. The user picks a virtual COM port, edits
// the ordered list of services the engine tries for it, opens the per-port settings, Com Setup,
// Advanced and About forms, watches the port's state as the running engine reports it, drops
// its connection, and saves everything back to the registry.
//
// The window keeps its own copy of the port table; every edit changes only that copy, and Save
// writes the whole table back. The service list box is the truth for the current port: each line
// carries its whole slot (kind, address, note, cached IPX address) as item data, so what is
// stored back is exactly what was listed.
//
// The device search (GroupBox2, btnSearch, DeviceGrid, the time-out) runs off the window thread:
// the window starts it, polls for its end and fills the grid, so it never blocks while devices
// are being asked; closing the window cancels a running search and waits for its threads.
#pragma once

#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/settings.h"
#include "config/discovery/interfaces.h"
#include "config/discovery/product_info.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTimer;
class QToolButton;

namespace discovery {
class DeviceSearch;
}

class AboutBox;
class AdvancedDlg;
class IPServiceDlg;
class IPXServiceDlg;
class PortPropsDlg;
class PortSetupForm;

// The limit of services per port, as the list box shows it.
constexpr int MAX_SERVICE_LINES = NUM_SERVICES;

// The state queries must never freeze the window: a hung engine is given this long.
constexpr unsigned ENGINE_REPLY_TIMEOUT_MS = 500;
// The engine replies to a disconnect once the connection is down.
constexpr unsigned ENGINE_DISCONNECT_TIMEOUT_MS = 3000;
constexpr int STATUS_REFRESH_MS = 1000;

class MainWindow : public QWidget {
    Q_OBJECT
  public:
    // The other forms, created after the main window and living as long.
    struct Forms {
        IPXServiceDlg* ipxService = nullptr;
        IPServiceDlg* ipService = nullptr;
        AboutBox* about = nullptr;
        PortSetupForm* portSetup = nullptr;
        AdvancedDlg* advanced = nullptr;
        PortPropsDlg* portProps = nullptr;
    };

    MainWindow();
    ~MainWindow() override;

    void AttachForms(const Forms& forms) { forms_ = forms; }
    // The start-up of the window: platform, engine window, Winsock, the port table and the
    // program's settings. False when the program has to end (its message was shown).
    bool FormCreate();

    // Operations the other forms use.
    bool AddServiceLine(const ServiceEntry& entry);
    bool CanAddServices(int count) const;
    void SetModified(bool modified);
    bool Modified() const { return modified_; }
    void StoreServiceList();
    void FillPortList();
    bool IsExistingComPort(const std::string& name) const;
    void ShowHelpTopic(const char* topic = nullptr);

    PortTable& Ports() { return ports_; }
    BYTE PortCount() const { return portCount_; }
    void SetPortCount(BYTE count) { portCount_ = count; }
    BYTE CurrentPort() const { return currentPort_; }
    PortConfig& CurrentRecord() { return ports_[currentPort_]; }
    bool ComSetChanged() const { return comSetChanged_; }
    void SetComSetChanged() { comSetChanged_ = true; }
    const std::vector<std::string>& ComSnapshot() const { return comSnapshot_; }
    // The hidden platform window standing for the application: the owner the system's calls
    // take for their boxes (Winsock start-up, the SAP poll).
    HWND AppWindow() const { return appWindow_; }
    HWND EngineWindow() const { return engineWindow_; }

    // Where the device search looks: the interfaces to search from and the address the discover
    // query goes to (network order). By default the machine's interfaces and the limited
    // broadcast; tests on loopback name an interface and a device of their own, so that nothing
    // is broadcast.
    void SetSearchNetwork(std::vector<discovery::NetInterface> interfaces, ULONG discoverAddr);
    bool Searching() const { return searching_; }
    const discovery::ProductInfoTable& Products() const { return products_; }

    // Writes everything to the registry; false when anything failed (the changes stay marked).
    bool SaveSettings();
    void RefreshStatus();

    // Controls, named as the configuration program has always named them.
    QPushButton* BtnAdvDlg;
    QPushButton* BtnPortSetup;
    QCheckBox* CheckBoxSilent;
    QGroupBox* GroupBox1;
    QLabel* Label2;
    QComboBox* PortList;
    QLabel* Label3;
    QListWidget* ServiceList;
    QPushButton* BtnMoveUp;
    QPushButton* BtnMoveDown;
    QPushButton* BtnAddIP;
    QPushButton* BtnAddIPX;
    QPushButton* BtnRemove;
    QPushButton* BtnPortProps;
    QPushButton* BtnWebConfig;
    QLabel* Label1;
    QLineEdit* StatusBox;
    QToolButton* InfoButton;
    QPushButton* BtnDisconnect;
    QPushButton* BtnHelp;
    QPushButton* BtnSave;
    QPushButton* BtnDone;
    QGroupBox* GroupBox2;
    QLabel* Label4;
    QSpinBox* UpDownTimeout;
    QLabel* Label5;
    QLabel* lblNumDevices;
    QLabel* Label6;
    QPushButton* btnSearch;
    QTableWidget* DeviceGrid;

    // Handlers.
    void PortListChange();
    void ServiceListClick();
    void BtnMoveUpClick();
    void BtnMoveDownClick();
    void BtnAddIPClick();
    void BtnAddIPXClick();
    void BtnRemoveClick();
    void BtnPortPropsClick();
    void BtnAdvDlgClick();
    void BtnPortSetupClick();
    void CheckBoxSilentClick();
    void InfoButtonClick();
    void BtnDisconnectClick();
    void BtnHelpClick();
    void BtnSaveClick();
    void BtnDoneClick();
    void UpDownTimeoutChanging(int seconds);
    // Seams of the device search, which fills the grid and acts on it.
    void btnSearchClick();
    void DeviceGridDblClick(int row);
    void BtnWebConfigClick();
    // The started search has ended: the grid and the count show its devices.
    void DeviceSearchDone();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void PlaceControls();
    void PlaceDeviceSearch();
    void SetTabOrder();
    void ConnectHandlers();
    void PrepareDeviceGrid();
    void SelectPort(int index);
    void FillServiceList();
    void SwapLines(int from, int to);
    void TakeComSnapshot();
    void FillIpxCache();
    bool UpdateComPorts();
    void FormClose();
    void LoadProductTable();
    void StopDeviceSearch();

    struct IpxCacheEntry {
        bool valid = false;
        char name[SERV_ADDR_SIZE] = {};
        IpxAddress address{};
    };

    Forms forms_;
    PortTable ports_{};
    BYTE portCount_ = 0;
    BYTE currentPort_ = 0;
    bool modified_ = false;
    bool comSetChanged_ = false;
    std::vector<std::string> comSnapshot_;       // ports registered with the system at last look
    std::vector<std::string> existingComPorts_;  // the machine's own ports, sorted
    IpxCacheEntry ipxCache_[NUM_SERVICES];
    HWND appWindow_ = nullptr;
    HWND engineWindow_ = nullptr;
    bool winsockStarted_ = false;
    bool closed_ = false;
    QTimer* statusTimer_;

    discovery::ProductInfoTable products_;
    std::unique_ptr<discovery::DeviceSearch> search_;
    QTimer* searchPoll_;
    bool searching_ = false;
    QString statusBeforeSearch_;  // the status text the search's notice covers
    std::optional<std::vector<discovery::NetInterface>> searchInterfaces_;
    ULONG discoverAddr_ = 0xFFFFFFFFU;
};
