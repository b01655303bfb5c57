#include "app/Process.h"
#include "app/Settings.h"
#include "ui/AppIcon.h"
#include "ui/UpdaterWindow.h"

#include <QApplication>

#include <optional>
#include <string>

// The program a person starts: one modal run of the main dialog, and the
// process ends with it. Qt takes its own options (-platform); what is left is
// at most an update file to open (a desktop entry passes it), byte for byte.
int main(int argc, char* argv[])
{
    EnsureStandardDescriptors();
    QApplication app(argc, argv);
    QApplication::setWindowIcon(AppIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral("firmware-updater"));

    std::optional<std::string> startFile;
    if (argc > 1)
        startFile = std::string(argv[1]); // QApplication has removed its own options
    UpdaterWindow dialog;
    dialog.RunModal(ProgramDirectory(), startFile);
    return 0;
}
