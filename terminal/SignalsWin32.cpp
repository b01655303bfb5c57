#include "terminal/Signals.h"
#include "serial/SerialPort.h"
#include "updatefile/WideWin32.h"

#include <atomic>

// Ctrl-C, Ctrl-Break and closing the console window as the user break. The
// handler runs on a thread of its own: it only sets the flag, which the pump
// reads. A second one ends the program at once, the ports released first.
// Closing the console gives the program a few seconds before it is ended,
// so the handler waits there for the transfer to wind down.

namespace {

std::atomic<bool> g_breakRequested{false};
std::atomic<bool> g_installed{false};

BOOL WINAPI OnConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    if (g_breakRequested.exchange(true)) {
        RestoreOpenPortsAtExit();
        ExitProcess(kExitUserBreak);
    }
    if (event == CTRL_CLOSE_EVENT) {
        // Returning lets the system end the process now; give the pump a moment.
        Sleep(3000);
    }
    return TRUE;
}

} // namespace

BreakSignals::BreakSignals()
{
    g_breakRequested = false;
    if (!g_installed.exchange(true))
        SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

BreakSignals::~BreakSignals()
{
    if (g_installed.exchange(false))
        SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
}

bool BreakRequested()
{
    return g_breakRequested.load();
}

void IgnoreFileSizeLimitSignal() {}
