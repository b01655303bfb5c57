#include "terminal/Console.h"
#include "updatefile/WideWin32.h"

#include <io.h>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace {

HANDLE ConsoleOf(std::FILE* stream)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

} // namespace

void PrepareConsole()
{
    // Our texts are UTF-8; so is what the console shows.
    SetConsoleOutputCP(CP_UTF8);
}

bool IsLiveTerminal(std::FILE* stream)
{
    HANDLE h = ConsoleOf(stream);
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode))
        return false; // a pipe or a file
    // Redrawing in place needs the console to obey escape sequences.
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)
           || SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

size_t TerminalWidth(std::FILE* stream)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(ConsoleOf(stream), &info)) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns >= 20)
            return static_cast<size_t>(columns);
    }
    return 80;
}

size_t TerminalHeight(std::FILE* stream)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(ConsoleOf(stream), &info)) {
        const int lines = info.srWindow.Bottom - info.srWindow.Top + 1;
        if (lines >= 2)
            return static_cast<size_t>(lines);
    }
    return 24;
}
