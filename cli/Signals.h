#pragma once

// Ctrl-C (SIGINT) and SIGTERM as the user break of a transfer. The handler
// only sets a flag; the terminal front end's pump picks it up. A second signal
// ends the program at once, for the case where nothing pumps any more.
class BreakSignals {
public:
    BreakSignals();  // installs the handlers
    ~BreakSignals(); // restores what was there
    BreakSignals(const BreakSignals&) = delete;
    BreakSignals& operator=(const BreakSignals&) = delete;
};

bool BreakRequested();

// Exit status of a program ended by a user break, as shells report SIGINT.
inline constexpr int kExitUserBreak = 130;
