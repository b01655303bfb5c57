#pragma once

#include "terminal/LiveFrame.h"
#include "terminal/TerminalFrontEnd.h"
#include "terminal/Views.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

// Several ports on one screen, drawn by one thread from the ports' snapshots:
// on a terminal one line per port redrawn in place (as many as the terminal
// has lines for), elsewhere a plain line, prefixed with the port, whenever a
// port's state changes. Lines of output (messages, outcomes, the end table)
// go above the live lines.
class PortsDisplay {
public:
    using Line = PortLine;

    explicit PortsDisplay(ProgressMode mode, std::FILE* progress = stderr, std::FILE* output = stdout);

    // The lines of every port, plus lines under them (totals); redrawn at
    // most every tenth of a second unless `force`.
    void Draw(const std::vector<Line>& lines, const std::vector<std::string>& footer, bool force = false);
    // A message of a port: each of its lines prefixed with the port.
    void Message(const std::string& port, const std::string& text);
    // Ends the live display: its last frame stays on screen when `keep`, or
    // goes (what is printed next says it all). Nothing is drawn after it.
    void Finish(bool keep = true);
    // A line of our own on the output stream, as it stands.
    void Print(const std::string& text);

    ProgressMode Mode() const { return m_mode; }
    // How often a caller need hand it the lines: live, the redraw's rate (a
    // tenth of a second); plain, often enough to catch every state that
    // lasts 50 ms.
    std::chrono::milliseconds DrawInterval() const;
    // Whether alerts on the live display are in colour.
    bool Colour() const { return m_colour; }
    // The terminal's size; 0: ask the terminal.
    void SetScreenSize(size_t columns, size_t lines)
    {
        m_columns = columns;
        m_lines = lines;
    }

private:
    void Emit(const std::string& text);
    void Erase();
    size_t ScreenColumns() const;

    ProgressMode m_mode;
    std::FILE* m_progress;
    std::FILE* m_output;
    bool m_colour = false;
    size_t m_columns = 0, m_lines = 0;
    LiveFrame m_frame;
    TerminalFrontEnd::Clock::time_point m_lastDraw{};
    std::vector<std::string> m_plainKeys;
};

// A port's line while its transfer runs: probing, the target being sent with
// the port's whole update, or the status when nothing was sent.
PortLine TransferLine(const std::string& port, const PortSnapshot& snapshot, TerminalFrontEnd::Clock::time_point now);
// What a plain display prints again on: the phase, the target and its tenth.
std::string ProgressKey(const PortSnapshot& snapshot);
