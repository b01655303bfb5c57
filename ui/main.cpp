#include "BuildInfo.h"
#include "app/Process.h"
#include "app/Settings.h"
#include "ui/AppIcon.h"
#include "ui/UpdaterWindow.h"

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

const char* const kUsage = R"(Usage: updater [OPTIONS] [FILE]

The firmware updater's dialog: brings new firmware into a device over a serial
line. Pick the port, choose an update file, press Update and switch the device
off and on. The last file and port are remembered in update.cfg: in
~/.config/firmware-updater/ ($XDG_CONFIG_HOME) for an installed program,
beside the program when it runs from a folder of its own.

FILE, when given, is the update file to start with instead of the remembered
one; its header is loaded as the dialog opens.

Options:
  -h, --help       show this help
  -V, --version    show the program's version
Qt's own options (such as -platform offscreen or -style fusion) are taken too.
)";

int UsageError(const std::string& text)
{
    std::fprintf(stderr, "updater: %s\nTry 'updater --help'.\n", text.c_str());
    return 2;
}

} // namespace

// The program a person starts: one modal run of the main dialog, and the
// process ends with it. Help and version are answered before Qt starts, so
// they need no display (help2man and packaging scripts run them headless).
int main(int argc, char* argv[])
{
    EnsureStandardDescriptors();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
            std::printf("updater %s\n", kUpdaterVersion);
            return 0;
        }
    }

    QApplication app(argc, argv);
    // Qt has taken its own options out of argv; what is left is ours.
    std::string file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.size() > 1 && arg[0] == '-')
            return UsageError("unknown option '" + arg + "'");
        if (!file.empty())
            return UsageError("give one update file");
        file = arg;
    }
    QApplication::setWindowIcon(AppIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral("firmware-updater"));

    // FILE comes before the remembered file, byte for byte; it is remembered
    // at the end like any other.
    std::optional<std::string> startFile;
    if (!file.empty())
        startFile = file;
    UpdaterWindow dialog;
    dialog.RunModal(ProgramDirectory(), startFile);
    return 0;
}
