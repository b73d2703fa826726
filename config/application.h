// The configuration program's forms, created once at start-up in their fixed order and living
// for the whole run, and the application settings they share.
#pragma once

#include <memory>

#include "config/about.h"
#include "config/advdlg.h"
#include "config/ipdlg.h"
#include "config/ipxdlg.h"
#include "config/okcancl1.h"
#include "config/portform.h"
#include "config/propdlg.h"
#include "config/qtpresenter.h"
#include "config/vspcfg00.h"

inline constexpr char APPLICATION_TITLE[] = "VSPCfg";
inline constexpr char APPLICATION_HELP_FILE[] = "vspcfg.chm";

// Title and font of the application (of the QApplication made before).
void SetUpApplication();

struct ConfigForms {
    ConfigForms();
    ~ConfigForms();

    // The main window owns the others (their parent), which Qt deletes with it.
    std::unique_ptr<MainWindow> mainWindow;
    IPXServiceDlg* ipxService;
    IPServiceDlg* ipService;
    AboutBox* about;
    PortSetupForm* portSetup;
    AdvancedDlg* advanced;
    PortPropsDlg* portProps;
    OKBottomDlg* okBottom;
};
