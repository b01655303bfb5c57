/*
 * Asks the stream's descriptor afresh on each call and keeps no state, so a resized terminal shows
 * at the next query.
 */
#include "terminal/Console.h"

#include <cstdlib>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

void PrepareConsole() {}

bool IsLiveTerminal(std::FILE* stream)
{
    const char* term = std::getenv("TERM");
    const bool dumb = term && std::string(term) == "dumb";
    return isatty(fileno(stream)) && !dumb;
}

size_t TerminalWidth(std::FILE* stream)
{
    winsize ws{};
    // A terminal may report success with 0 columns; that also falls back to 80.
    if (ioctl(fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20)
        return ws.ws_col;
    return 80;
}

size_t TerminalHeight(std::FILE* stream)
{
    winsize ws{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_row >= 2)
        return ws.ws_row;
    return 24;
}
