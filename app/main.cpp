#include "SerialControl.h"
#include "TerminalView.h"
#include "UserPrompts.h"
#include "frmMain.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setFont(frmMain::panelFont(8.25));
    SerialControl comm;
    QtUserPrompts prompts;
    frmMain window(comm, prompts);
    prompts.setParent(&window);
    if (!window.startUp())
        return 0;
    window.show();
    window.txtTerm->setFocus();
    return QApplication::exec();
}
