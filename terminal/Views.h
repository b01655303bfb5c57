#pragma once

#include "terminal/LiveFrame.h"
#include "terminal/TransferView.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The terminal views of updater-cli as pure functions: what a view shows and
// the room it has, lines out. No line is wider than the columns it is given,
// so on a terminal each takes one screen line and a redraw goes back up
// exactly as many lines as it drew (LiveFrame). Texts in the models are as
// they came (names, descriptions, messages); the views make them safe.

// The whole update, all targets: the rate over every byte acknowledged since
// the first record, and the time left for every target not yet finished
// (known once the file's blocks were counted; none while nothing was sent).
struct Estimate {
    std::optional<double> rate; // bytes per second
    std::optional<double> left; // seconds
};
Estimate EstimateOf(const TransferView& view, ViewClock::time_point now);

// One port: a line per target (description, bar, state, rate, time left)
// and the status line under them, with the whole update's time left. Columns
// go as the width shrinks: the time left, then the rate, then the bar and the
// descriptions narrow. The layout depends on the width alone, so the bars
// stay where they are when the time left goes at the end. At most `lines`
// lines (less one for the cursor): rows that do not fit are counted in one.
std::vector<ViewLine> OnePortView(const TransferView& view, ViewClock::time_point now, size_t columns, size_t lines);

// --- several ports ----------------------------------------------------------

// The target a port is sending, as its line shows it.
struct PortProgress {
    size_t target = 0;  // 1 for the first row
    size_t targets = 0; // rows of the file
    double filled = 0;  // of the bar, 0 to 1
    std::string state;  // the row's text: "42%", "100%", "cancelled"
    Estimate whole;     // the port's whole update
    std::string description;
};
// None while no target has been started.
std::optional<PortProgress> ProgressOf(const TransferView& view, ViewClock::time_point now);

struct PortLine {
    std::string port;
    std::optional<PortProgress> progress; // a transfer under way
    std::string text;                     // otherwise what the port does (one line)
    std::string plainKey;                 // plain output prints the line when this changes
    std::string summary;                  // a word for the line counting ports that do not fit
    bool alert = false;                   // a failure
};

// A line per port (names shortened in the middle, two names never alike),
// then the footer lines. More ports than fit the height leave the last port
// lines to one line that counts them by their summary words.
std::vector<ViewLine> PortsView(const std::vector<PortLine>& ports, const std::vector<std::string>& footer,
                                size_t columns, size_t lines);
// A port's line where nothing is redrawn (logs, pipes): without the port.
std::string PlainPortText(const PortLine& line);

// Names (terminal-safe) cut to at most `columns` each: in the middle, so that
// the part in which a name differs from the others stays visible.
std::vector<std::string> ShortenNames(const std::vector<std::string>& safeNames, size_t columns);

// --- the end of a run on several ports ----------------------------------------

struct PortResultRow {
    std::string port, device, outcome, targets, message;
    double seconds = 0;
};
// Port, device (left out when every device is its port), outcome, targets,
// time and the whole message. Nothing is cut: with `columns` 0 the lines are
// as wide as they need; otherwise no wider than `columns`, the messages
// wrapped in their column, or under their row, and long names on lines of
// their own when the row cannot hold them.
std::vector<std::string> ResultTable(const std::vector<PortResultRow>& rows, size_t columns = 0);
