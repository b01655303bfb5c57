/*
 * Turns snapshots of ports into lines and shows them in one of two ways. TransferLine makes a line
 * with a key; in plain mode Draw prints the line when its key changes, in live mode it redraws the
 * whole frame through LiveFrame at a limited rate. Message and Print first erase the live frame,
 * then write to the output stream, and the next Draw that is due brings the frame back. The mode
 * is shared state: a failed write, or the end of a live display, sets it to None.
 */
#include "terminal/PortsDisplay.h"

#include "terminal/Console.h"
#include "terminal/Text.h"

#include <algorithm>

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr auto kPlainInterval = std::chrono::milliseconds(50);

double Seconds(TerminalFrontEnd::Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

namespace {

// With progress the key is the target's index from 0 and the state's key: target 2 at "45%" gives
// "1:p4", still so at 49%, and "1:p5" at 50%. While syncing it is a fixed word, so the growing
// seconds in the line's text do not print it again.
std::string KeyOf(const PortSnapshot& s, const std::optional<PortProgress>& progress)
{
    if (!progress)
        return s.syncing ? "sync" : s.status;
    return std::to_string(progress->target - 1) + ":" + PlainProgressKey(progress->state);
}

} // namespace

PortLine TransferLine(const std::string& port, const PortSnapshot& s, TerminalFrontEnd::Clock::time_point now)
{
    PortLine line;
    line.port = port;
    // Worked out once a line: every port's, several times a second.
    line.progress = ProgressOf(s, now);
    line.plainKey = KeyOf(s, line.progress);
    if (line.progress) {
        line.summary = "updating";
    } else if (s.syncing) {
        line.text = "waiting for the device (" + FormatDuration(Seconds(now - s.busySince)) + ")";
        line.summary = "waiting";
    } else {
        line.text = s.status;
        line.summary = "starting";
    }
    return line;
}

std::string ProgressKey(const PortSnapshot& s)
{
    return KeyOf(s, ProgressOf(s, TerminalFrontEnd::Clock::now()));
}

PortsDisplay::PortsDisplay(ProgressMode mode, std::FILE* progress, std::FILE* output)
    : m_mode(mode), m_progress(progress), m_output(output),
      m_colour(mode == ProgressMode::Live && ColourWanted(progress))
{
}

std::chrono::milliseconds PortsDisplay::DrawInterval() const
{
    return m_mode == ProgressMode::Plain ? kPlainInterval : kRedrawInterval;
}

// Output that can no longer be written must not change the transfers.
void PortsDisplay::Emit(const std::string& text)
{
    if (m_mode != ProgressMode::None && !WriteProgress(m_progress, text)) {
        m_mode = ProgressMode::None;
        m_frame.Keep();
    }
}

size_t PortsDisplay::ScreenColumns() const
{
    return m_columns ? m_columns : TerminalWidth(m_progress);
}

void PortsDisplay::Erase()
{
    // Only a live display has a frame to go back over; plain lines stay where they were printed.
    if (m_mode != ProgressMode::Live)
        return;
    const std::string text = m_frame.Erase(ScreenColumns());
    if (!text.empty())
        Emit(text);
}

void PortsDisplay::Draw(const std::vector<Line>& lines, const std::vector<std::string>& footer, bool force)
{
    if (m_mode == ProgressMode::Plain) {
        // Keys are kept by position, so a port must keep its index from call to call. The list
        // grows but never shrinks, and a new entry is empty, so a line with an empty key is not
        // printed.
        m_plainKeys.resize(std::max(m_plainKeys.size(), lines.size()));
        for (size_t k = 0; k < lines.size(); ++k) {
            if (lines[k].plainKey == m_plainKeys[k])
                continue;
            m_plainKeys[k] = lines[k].plainKey;
            Emit(TerminalSafe(lines[k].port) + ": " + PlainPortText(lines[k]) + "\n");
        }
        return;
    }
    if (m_mode != ProgressMode::Live)
        return;
    const auto now = TerminalFrontEnd::Clock::now();
    // A frame that comes too early is dropped, not kept for later; a last state that must be seen
    // needs `force`.
    if (!force && now - m_lastDraw < kRedrawInterval)
        return;
    m_lastDraw = now;
    const size_t columns = ScreenColumns();
    const size_t height = m_lines ? m_lines : TerminalHeight(m_progress);
    // One column to spare: a line that fills the last column wraps at once
    // on some consoles.
    Emit(m_frame.Draw(PortsView(lines, footer, columns - 1, height), columns, m_colour));
}

void PortsDisplay::Message(const std::string& port, const std::string& text)
{
    // Each line of a message carries its port, so interleaved ports stay apart.
    const std::string safe = TerminalSafeLines(text);
    std::string prefixed;
    size_t start = 0;
    // Runs at least once, so an empty message still prints its port. "a\nb\n" gives two lines:
    // after "b" `start` is 4, the text's size, and no empty third line follows.
    do {
        const size_t end = std::min(safe.find('\n', start), safe.size());
        prefixed += TerminalSafe(port) + ": " + safe.substr(start, end - start) + "\n";
        start = end + 1;
    } while (start < safe.size());
    // Above a live display: it is drawn again below the message.
    Print(prefixed);
}

void PortsDisplay::Print(const std::string& text)
{
    Erase();
    WriteOutputLine(m_output, text);
}

void PortsDisplay::Finish(bool keep)
{
    // Either way this must come before the mode changes, because Erase does nothing outside live
    // mode.
    if (keep)
        m_frame.Keep();
    else
        Erase();
    if (m_mode == ProgressMode::Live)
        m_mode = ProgressMode::None;
}
