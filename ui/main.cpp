#include "app/Process.h"
#include "app/Settings.h"
#include "ui/AppIcon.h"
#include "ui/UpdaterWindow.h"

#include <QApplication>

// The program a person starts: one modal run of the main dialog, and the
// process ends with it. No options of our own; Qt takes its own (-platform).
int main(int argc, char* argv[])
{
    EnsureStandardDescriptors();
    QApplication app(argc, argv);
    QApplication::setWindowIcon(AppIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral("firmware-updater"));

    UpdaterWindow dialog;
    dialog.RunModal(ProgramDirectory());
    return 0;
}
