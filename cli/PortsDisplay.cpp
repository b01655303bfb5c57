/*
 * Turns port snapshots into progress text, draws that text on a terminal or a plain stream, and
 * lays out the closing result table. ProgressText and ProgressKey pick their row through the same
 * helper, so the text shown and the key that triggers a plain print speak of the same target. On a
 * live terminal m_linesDrawn ties the methods together: Draw records how many lines its frame
 * took, and the next Draw or Erase moves the cursor up by that many. Print therefore erases the
 * frame before it writes. Nothing here locks, so calls on one display must not overlap.
 */
#include "cli/PortsDisplay.h"

#include "cli/Console.h"
#include "cli/Text.h"
#include "transfer/Messages.h"

#include <algorithm>

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr size_t kBarWidth = 16;

double Seconds(TerminalFrontEnd::Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The target being sent: the first started and unfinished one, else the last started.
const TerminalFrontEnd::Row* CurrentRow(const std::vector<TerminalFrontEnd::Row>& rows, size_t* index)
{
    // With no row started this stays null and *index is left untouched, so callers test the
    // pointer first.
    const TerminalFrontEnd::Row* current = nullptr;
    for (size_t k = 0; k < rows.size(); ++k) {
        if (!rows[k].started)
            continue;
        current = &rows[k];
        *index = k;
        if (!rows[k].ended)
            break;
    }
    return current;
}

} // namespace

std::string ProgressText(const PortSnapshot& s, TerminalFrontEnd::Clock::time_point now, size_t width)
{
    size_t index = 0;
    const TerminalFrontEnd::Row* row = CurrentRow(s.rows, &index);
    if (!row) {
        if (s.syncing)
            return TrimRight(FitColumns("waiting for the device (" + FormatDuration(Seconds(now - s.busySince)) + ")", width));
        return TrimRight(FitColumns(TerminalSafe(s.status), width));
    }
    // The rate over every byte acknowledged since the first record.
    size_t acked = 0;
    std::optional<TerminalFrontEnd::Clock::time_point> first;
    for (const auto& r : s.rows) {
        acked += r.acked;
        if (r.started && (!first || *r.started < *first))
            first = r.started;
    }
    std::string rate, left;
    // While busy the clock runs to now. Afterwards it stops at the row's end, so the rate shown no
    // longer sinks with each redraw.
    const double secs = first ? Seconds((s.busy ? now : row->ended.value_or(now)) - *first) : 0;
    // Both must be above zero: the time is a divisor here, and the rate is one for the time left.
    if (acked > 0 && secs > 0) {
        const double bytesPerSecond = static_cast<double>(acked) / secs;
        rate = FormatRate(bytesPerSecond);
        // The time left covers the current target only, at the overall rate. With one row, 10000
        // of 30000 bytes acknowledged in 5 s give 2000 bytes per second and 10 s left. The last
        // test keeps the subtraction from going below zero.
        if (s.busy && !row->ended && row->acked < row->blockSize)
            left = FormatDuration(static_cast<double>(row->blockSize - row->acked) / bytesPerSecond) + " left";
    }
    // Rate and time left keep their columns even when blank, so the description does not jump
    // sideways once they appear.
    const std::string text = std::to_string(index + 1) + "/" + std::to_string(s.rows.size()) + " "
                             + BarAndState(*row, kBarWidth) + "  " + FitColumns(rate, 10) + "  " + FitColumns(left, 10) + "  "
                             + TerminalSafe(row->description);
    return TrimRight(FitColumns(text, width));
}

std::string ProgressKey(const PortSnapshot& s)
{
    size_t index = 0;
    const TerminalFrontEnd::Row* row = CurrentRow(s.rows, &index);
    if (!row)
        return s.syncing ? "sync" : s.status;
    // The index makes the key change on moving to the next target, even if both rows yield the
    // same progress key.
    return std::to_string(index) + ":" + PlainProgressKey(row->text);
}

PortsDisplay::PortsDisplay(ProgressMode mode, std::FILE* progress, std::FILE* output)
    : m_mode(mode), m_progress(progress), m_output(output)
{
}

// Output that can no longer be written must not change the transfers.
void PortsDisplay::Emit(const std::string& text)
{
    if (m_mode != ProgressMode::None && !WriteProgress(m_progress, text)) {
        // From here on Draw and Erase do nothing, while Print still writes to the output stream.
        m_mode = ProgressMode::None;
        m_linesDrawn = 0;
    }
}

void PortsDisplay::Erase()
{
    if (m_mode != ProgressMode::Live || m_linesDrawn == 0)
        return;
    Emit("\r\x1b[" + std::to_string(m_linesDrawn) + "A\x1b[J");
    m_linesDrawn = 0;
}

void PortsDisplay::Draw(const std::vector<Line>& lines, const std::vector<std::string>& footer, bool force)
{
    if (m_mode == ProgressMode::Plain) {
        // Keys are remembered by position, so callers must pass the ports in the same order each
        // time. A new slot starts empty, and a line whose key is empty too is not printed.
        m_plainKeys.resize(std::max(m_plainKeys.size(), lines.size()));
        for (size_t k = 0; k < lines.size(); ++k) {
            if (lines[k].plainKey == m_plainKeys[k])
                continue;
            m_plainKeys[k] = lines[k].plainKey;
            Emit(TerminalSafe(lines[k].port) + ": " + lines[k].text + "\n");
        }
        return;
    }
    if (m_mode != ProgressMode::Live)
        return;
    const auto now = TerminalFrontEnd::Clock::now();
    if (!force && now - m_lastDraw < kRedrawInterval)
        return;
    m_lastDraw = now;
    const size_t width = TerminalWidth(m_progress) - 1; // a full line must never wrap
    size_t portWidth = 4;
    for (const auto& line : lines)
        portWidth = std::max(portWidth, Columns(TerminalSafe(line.port)));
    // Names of 7 and 12 columns give a column of 12; one of 30 is held to 24, leaving room for the
    // text.
    portWidth = std::min<size_t>(portWidth, 24);
    std::string frame;
    // Goes back to the first line of the previous frame. After Erase the count is 0 and the frame
    // starts at the cursor.
    if (m_linesDrawn > 0)
        frame += "\r\x1b[" + std::to_string(m_linesDrawn) + "A";
    int drawn = 0;
    for (const auto& line : lines) {
        frame += "\x1b[2K" + TrimRight(FitColumns(FitColumns(TerminalSafe(line.port), portWidth) + "  " + line.text, width))
                 + "\n";
        ++drawn;
    }
    for (const auto& line : footer) {
        frame += "\x1b[2K" + TrimRight(FitColumns(line, width)) + "\n";
        ++drawn;
    }
    // Clears what a taller previous frame left below: after five lines then three, the last two
    // go.
    frame += "\x1b[J";
    // Set before Emit, which puts it back to 0 if the write fails.
    m_linesDrawn = drawn;
    Emit(frame);
}

void PortsDisplay::Message(const std::string& port, const std::string& text)
{
    // Each line of a message carries its port, so interleaved ports stay apart.
    const std::string safe = TerminalSafeLines(text);
    std::string prefixed;
    size_t start = 0;
    // The body runs once even for empty text, which still yields a line with the port. A final
    // newline adds no empty line: "a\nb\n" gives two.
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

void PortsDisplay::Finish()
{
    // The last frame stays; what follows goes below it, and nothing redraws it.
    m_linesDrawn = 0;
    if (m_mode == ProgressMode::Live)
        m_mode = ProgressMode::None;
}

std::vector<std::string> ResultTable(const std::vector<PortResultRow>& rows, size_t width)
{
    // The starting widths are those of the headings PORT and DEVICE, so short values never make a
    // column narrower than its title.
    size_t portWidth = 4, deviceWidth = 6;
    for (const auto& r : rows) {
        portWidth = std::max(portWidth, Columns(TerminalSafe(r.port)));
        deviceWidth = std::max(deviceWidth, Columns(TerminalSafe(r.device)));
    }
    portWidth = std::min<size_t>(portWidth, 40);
    deviceWidth = std::min<size_t>(deviceWidth, 40);
    const auto line = [&](const std::string& port, const std::string& device, const std::string& outcome,
                          const std::string& targets, const std::string& time, const std::string& message) {
        // With the narrowest columns the message starts after 4+2+6+2+9+2+7+2+7+2 = 43 columns.
        const std::string text = FitColumns(port, portWidth) + "  " + FitColumns(device, deviceWidth) + "  "
                                 + FitColumns(outcome, 9) + "  " + FitColumns(targets, 7) + "  " + FitColumns(time, 7)
                                 + "  " + message;
        return TrimRight(width && Columns(text) > width ? FitColumns(text, width) : text);
    };
    std::vector<std::string> table{line("PORT", "DEVICE", "OUTCOME", "TARGETS", "TIME", "MESSAGE")};
    for (const auto& r : rows) {
        // Only the first line of a message is kept, so each result stays on one table line.
        const std::string message = TerminalSafe(r.message.substr(0, r.message.find('\n')));
        table.push_back(line(TerminalSafe(r.port), r.device.empty() ? "-" : TerminalSafe(r.device), r.outcome,
                             r.targets, FormatDuration(r.seconds), message));
    }
    return table;
}
