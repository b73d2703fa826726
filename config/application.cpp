/*
 * Creates every configuration form under a single main window. It wires the About box's Interfaces
 * button to the interface list, then hands six of the forms to the main window.
 */
#include "config/application.h"

#include <QApplication>

#include "config/discovery/interfaces.h"
#include "config/forms.h"

void SetUpApplication() {
    QApplication::setApplicationName(APPLICATION_TITLE);
    QApplication::setFont(FormFont());
}

// mainWindow is declared, and therefore built, first, because every other form takes it as its
// parent.
ConfigForms::ConfigForms()
    : mainWindow(std::make_unique<MainWindow>()),
      ipxService(new IPXServiceDlg(*mainWindow)),
      ipService(new IPServiceDlg(*mainWindow)),
      about(new AboutBox(mainWindow.get())),
      portSetup(new PortSetupForm(*mainWindow)),
      advanced(new AdvancedDlg(*mainWindow)),
      portProps(new PortPropsDlg(*mainWindow)),
      okBottom(new OKBottomDlg(mainWindow.get())) {
    about->showInterfaces = [] { discovery::ShowInterfaceList(); };
    // okBottom is not among the forms passed here.
    mainWindow->AttachForms({ipxService, ipService, about, portSetup, advanced, portProps});
}

ConfigForms::~ConfigForms() = default;
