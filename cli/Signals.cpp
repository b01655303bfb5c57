#include "cli/Signals.h"

#include <csignal>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_breakRequested = 0;
struct sigaction g_oldInt, g_oldTerm;

extern "C" void OnBreakSignal(int)
{
    if (g_breakRequested)
        _exit(kExitUserBreak);
    g_breakRequested = 1;
}

} // namespace

BreakSignals::BreakSignals()
{
    g_breakRequested = 0;
    struct sigaction sa {};
    sa.sa_handler = OnBreakSignal;
    sigemptyset(&sa.sa_mask);
    // Restart plain writes to the terminal; the serial port's poll() returns
    // early anyway and goes round its loop again.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &g_oldInt);
    sigaction(SIGTERM, &sa, &g_oldTerm);
}

BreakSignals::~BreakSignals()
{
    sigaction(SIGINT, &g_oldInt, nullptr);
    sigaction(SIGTERM, &g_oldTerm, nullptr);
}

bool BreakRequested()
{
    return g_breakRequested != 0;
}
