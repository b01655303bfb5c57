#include "terminal/Signals.h"
#include "serial/SerialPort.h"

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace {

constexpr int kBreakSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by every transfer's thread; lock-free, so the handler may set it.
std::atomic<int> g_breakRequested{0};
static_assert(std::atomic<int>::is_always_lock_free);
struct sigaction g_old[std::size(kBreakSignals)];

extern "C" void OnBreakSignal(int)
{
    if (g_breakRequested) {
        RestoreOpenPortsAtExit();
        _exit(kExitUserBreak);
    }
    g_breakRequested = 1;
}

} // namespace

BreakSignals::BreakSignals()
{
    g_breakRequested = 0;
    struct sigaction sa {};
    sa.sa_handler = OnBreakSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kBreakSignals)
        sigaddset(&sa.sa_mask, sig); // one handler at a time
    // No SA_RESTART: a blocked call returns EINTR and the program goes on to
    // the pump. The serial port's calls go round their loops on EINTR.
    sa.sa_flags = 0;
    for (size_t i = 0; i < std::size(kBreakSignals); ++i)
        sigaction(kBreakSignals[i], &sa, &g_old[i]);
}

BreakSignals::~BreakSignals()
{
    for (size_t i = 0; i < std::size(kBreakSignals); ++i)
        sigaction(kBreakSignals[i], &g_old[i], nullptr);
}

bool BreakRequested()
{
    return g_breakRequested != 0;
}

void IgnoreFileSizeLimitSignal()
{
    std::signal(SIGXFSZ, SIG_IGN);
}
