#pragma once

// Ctrl-C (SIGINT), SIGTERM and SIGHUP (the terminal went away) as the user
// break of a transfer. The handler only sets a flag; the terminal front end's
// pump picks it up. Calls are not restarted, so a write stuck on a full pipe
// gives way and the pump is reached. A second signal ends the program at
// once, for the case where nothing pumps any more; the open ports get their
// settings back and are released first.
class BreakSignals {
public:
    BreakSignals();  // installs the handlers
    ~BreakSignals(); // restores what was there
    BreakSignals(const BreakSignals&) = delete;
    BreakSignals& operator=(const BreakSignals&) = delete;
};

bool BreakRequested();

// A file-size limit (ulimit -f) must not end the program half-way through a
// transfer: with SIGXFSZ ignored, a write past the limit fails with EFBIG
// and is handled as any failed write (POSIX; nothing to do on Windows).
void IgnoreFileSizeLimitSignal();

// Exit status of a program ended by a user break, as shells report SIGINT.
inline constexpr int kExitUserBreak = 130;
