#pragma once

#include "cli/PortTransfer.h"
#include "cli/TerminalFrontEnd.h"

#include <cstdio>
#include <string>
#include <vector>

// Several ports on one screen, drawn by one thread from the ports' snapshots:
// on a terminal one line per port redrawn in place, elsewhere a plain line,
// prefixed with the port, whenever a port's state changes. Messages go to
// the output stream as they come, each line prefixed with its port (a station
// runs all day: nothing may wait for the end).
class PortsDisplay {
public:
    struct Line {
        std::string port;     // shown as it is (made terminal-safe here)
        std::string text;     // the state, made terminal-safe by the caller
        std::string plainKey; // plain output prints the line when this changes
    };

    explicit PortsDisplay(ProgressMode mode, std::FILE* progress = stderr, std::FILE* output = stdout);

    // The lines of every port, plus lines under them (totals); redrawn at
    // most every tenth of a second unless `force`.
    void Draw(const std::vector<Line>& lines, const std::vector<std::string>& footer, bool force = false);
    void Message(const std::string& port, const std::string& text);
    // The last state stays on screen; nothing is drawn after it.
    void Finish();
    // A line of our own on the output stream (the end table).
    void Print(const std::string& text);

    ProgressMode Mode() const { return m_mode; }

private:
    void Emit(const std::string& text);
    void Erase();

    ProgressMode m_mode;
    std::FILE* m_progress;
    std::FILE* m_output;
    int m_linesDrawn = 0;
    TerminalFrontEnd::Clock::time_point m_lastDraw{};
    std::vector<std::string> m_plainKeys;
};

// One port's progress as a line's text: probing, or "k/n [bar] pct rate left
// description" for the target being sent. `width` is the room for it.
std::string ProgressText(const PortSnapshot& snapshot, TerminalFrontEnd::Clock::time_point now, size_t width);
// What a plain display prints again on: the phase, the target and its tenth.
std::string ProgressKey(const PortSnapshot& snapshot);

// The table at the end of a run on several ports: port, device, outcome,
// targets, time, message; each line cut to `width` columns unless 0.
struct PortResultRow {
    std::string port, device, outcome, targets, message;
    double seconds = 0;
};
std::vector<std::string> ResultTable(const std::vector<PortResultRow>& rows, size_t width = 0);
