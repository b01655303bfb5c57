#pragma once

#include <cstddef>
#include <cstdio>

// The terminal behind a stream, one implementation per platform
// (ConsolePosix.cpp, ConsoleWin32.cpp).

// Gets the program's console ready for our output (UTF-8 text, escape
// sequences where the console needs them switched on). Call once at start.
void PrepareConsole();

// Whether `stream` is a terminal on which the live display can redraw rows
// in place with escape sequences.
bool IsLiveTerminal(std::FILE* stream);

// The terminal's width in columns; 80 when it cannot be told.
size_t TerminalWidth(std::FILE* stream);
// The terminal's height in lines; 24 when it cannot be told.
size_t TerminalHeight(std::FILE* stream);
