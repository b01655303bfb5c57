#include "app/Settings.h"
#include "ui/win32/UpdaterWindowWin32.h"

// The program a person starts: one modal run of the main dialog, and the
// process ends with it. No options. The dialog holds the transfer's 256 KiB
// buffer on the heap, so the default stack is plenty.
int main()
{
    UpdaterWindowWin32 dialog;
    dialog.RunModal(ProgramDirectory());
    return 0;
}
