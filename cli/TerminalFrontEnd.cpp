#include "cli/TerminalFrontEnd.h"
#include "cli/Console.h"

#include "app/UpdaterDlg.h"
#include "cli/Signals.h"
#include "cli/Text.h"
#include "transfer/Messages.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr size_t kBarWidth = 20;

double Seconds(TerminalFrontEnd::Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The percentage a row's text shows, or -1 for a state word.
int PercentOf(const std::string& text)
{
    int value = 0;
    char sign = 0;
    if (std::sscanf(text.c_str(), "%d%c", &value, &sign) == 2 && sign == '%')
        return value;
    return -1;
}


} // namespace

// Plain progress prints a row again when this changes: every tenth of the
// block, and every state word.
std::string PlainProgressKey(const std::string& rowText)
{
    const int pct = PercentOf(rowText);
    return pct < 0 ? rowText : "p" + std::to_string(pct / 10);
}

std::string BarAndState(const TerminalFrontEnd::Row& row, size_t barWidth)
{
    // The bar follows the bytes acknowledged, so a finished block shows full.
    size_t filled = static_cast<size_t>(std::clamp(row.progress, 0, 100)) * barWidth / 100;
    if (row.blockSize > 0)
        filled = std::min(barWidth, row.acked * barWidth / row.blockSize);
    const std::string state = TerminalSafe(row.text);
    return "[" + std::string(filled, '#') + std::string(barWidth - filled, '-') + "] "
           + std::string(9 - std::min<size_t>(9, Columns(state)), ' ') + state;
}

ProgressMode ChooseProgressMode(bool quiet)
{
    if (quiet)
        return ProgressMode::None;
    return IsLiveTerminal(stderr) ? ProgressMode::Live : ProgressMode::Plain;
}

bool WriteProgress(std::FILE* stream, const std::string& text)
{
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    if (std::fflush(stream) == 0 && written)
        return true;
    std::clearerr(stream);
    return false;
}

void WriteOutputLine(std::FILE* stream, const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
    if (text.empty() || text.back() != '\n')
        std::fputc('\n', stream);
    if (std::fflush(stream) != 0)
        std::clearerr(stream);
}

TerminalFrontEnd::TerminalFrontEnd(ProgressMode mode, std::FILE* progress, std::FILE* output)
    : m_mode(mode), m_progress(progress), m_output(output)
{
}

// Output that can no longer be written (a closed pipe, a terminal that went
// away) must not change the transfer: the progress display just stops.
void TerminalFrontEnd::Emit(const std::string& text)
{
    if (m_mode != ProgressMode::None && !WriteProgress(m_progress, text)) {
        m_mode = ProgressMode::None;
        m_linesDrawn = 0;
    }
}

void TerminalFrontEnd::PrintLine(const std::string& text)
{
    Erase();
    WriteOutputLine(m_output, text); // the transfer goes on without its reader
    Refresh(true);
}

void TerminalFrontEnd::MessageBox(const std::string& text)
{
    m_messages.push_back(text);
    if (!m_printMessages)
        return;
    // Names and tokens in the texts come from files and the command line.
    // Below a live display the message comes once, after the rows' last state.
    if (m_mode == ProgressMode::Live && !m_finished)
        m_heldMessages.push_back(TerminalSafeLines(text));
    else
        PrintLine(TerminalSafeLines(text));
}

void TerminalFrontEnd::WriteTexts(const std::string& fileName, const std::string& status)
{
    m_fileName = fileName;
    const std::string shown = TerminalStatus(status);
    if (shown == m_status)
        return;
    m_status = shown;
    if (m_mode == ProgressMode::Plain && !shown.empty())
        Emit("status: " + TerminalSafe(shown) + "\n");
    Refresh(true);
}

void TerminalFrontEnd::ReadTexts(std::string& fileName, std::string& status)
{
    fileName = m_fileName;
    status = m_status;
}

// The dialog's status texts as a terminal shows them: no instruction to press
// a button, and a give-up of --wait said as what it is.
std::string TerminalFrontEnd::TerminalStatus(const std::string& status) const
{
    if (status == kDefaultStatus)
        return {};
    if (status == kStatusUserBreak && m_syncLimitReached)
        return NoAnswerText();
    return status;
}

std::string TerminalFrontEnd::NoAnswerText() const
{
    char seconds[32] = "0";
    if (m_syncLimit)
        std::snprintf(seconds, sizeof seconds, "%g", std::chrono::duration<double>(*m_syncLimit).count());
    return std::string("Update Cancelled - no answer from the device within ") + seconds + " s";
}

void TerminalFrontEnd::SetIdleMode(bool idle)
{
    if (!idle && !m_busy)
        m_busySince = Clock::now();
    m_busy = !idle;
}

void TerminalFrontEnd::CreateTargetRows(const std::vector<std::string>& descriptions)
{
    m_rows.clear();
    for (const auto& d : descriptions) {
        Row row;
        row.description = d;
        m_rows.push_back(std::move(row));
    }
    Refresh(true);
}

void TerminalFrontEnd::DestroyTargetRows()
{
    m_rows.clear();
}

TerminalFrontEnd::Row* TerminalFrontEnd::RowAt(int row)
{
    if (row < 0 || static_cast<size_t>(row) >= m_rows.size())
        return nullptr;
    return &m_rows[static_cast<size_t>(row)];
}

void TerminalFrontEnd::StartRow(Row& row)
{
    if (!row.started)
        row.started = Clock::now();
}

void TerminalFrontEnd::SetRowProgress(int index, int percent)
{
    if (Row* row = RowAt(index)) {
        StartRow(*row);
        row->progress = percent;
    }
}

void TerminalFrontEnd::SetRowText(int index, const std::string& text)
{
    Row* row = RowAt(index);
    if (!row)
        return;
    StartRow(*row);
    const bool stateWord = PercentOf(text) < 0 || text == "100%";
    row->text = text;
    if (stateWord && !row->ended)
        row->ended = Clock::now();
    if (m_mode == ProgressMode::Plain) {
        const std::string key = PlainProgressKey(text);
        if (key != row->lastPlainKey) {
            row->lastPlainKey = key;
            PrintPlainRow(*row);
        }
    }
    Refresh(stateWord);
}

void TerminalFrontEnd::RecordAcknowledged(int index, size_t acked, size_t blockSize)
{
    if (Row* row = RowAt(index)) {
        StartRow(*row);
        row->acked = acked;
        row->blockSize = blockSize;
    }
    Refresh(false);
}

bool TerminalFrontEnd::InSyncPhase() const
{
    return m_busy && m_status == kStatusSync;
}

void TerminalFrontEnd::PumpMessages()
{
    // Hand a break on once, as one press of "Cancel Update"; OnUpdate only
    // sets the dialog's cancel flag while a transfer is busy.
    if (m_dlg && m_dlg->m_bBusy && !m_dlg->CancelRequested()) {
        if (BreakRequested()) {
            m_dlg->OnUpdate();
        } else if (m_syncLimit && InSyncPhase() && Clock::now() - m_busySince >= *m_syncLimit) {
            m_syncLimitReached = true;
            m_dlg->OnUpdate();
        }
    }
    Refresh(false);
}

void TerminalFrontEnd::Finish()
{
    Refresh(true);
    // The rows stay on screen as they are; what follows goes below them.
    m_finished = true;
    m_linesDrawn = 0;
    for (const auto& message : m_heldMessages)
        PrintLine(message);
    m_heldMessages.clear();
}

void TerminalFrontEnd::PrintPlainRow(const Row& row)
{
    std::string line = TerminalSafe(row.description) + ": " + TerminalSafe(row.text);
    if (row.acked > 0 && row.started) {
        const double secs = Seconds(row.ended.value_or(Clock::now()) - *row.started);
        if (secs > 0)
            line += " (" + FormatRate(static_cast<double>(row.acked) / secs) + ")";
    }
    Emit(line + "\n");
}

std::string TerminalFrontEnd::LiveRowLine(const Row& row, size_t width, Clock::time_point now) const
{
    std::string rate, left;
    if (row.acked > 0 && row.started) {
        const double secs = Seconds(row.ended.value_or(now) - *row.started);
        if (secs > 0) {
            const double bytesPerSecond = static_cast<double>(row.acked) / secs;
            rate = FormatRate(bytesPerSecond);
            // Time left only while the transfer runs: a row a failure or a
            // break left unfinished has nothing left to wait for.
            if (m_busy && !row.ended && row.acked < row.blockSize)
                left = FormatDuration(static_cast<double>(row.blockSize - row.acked) / bytesPerSecond) + " left";
        }
    }
    // Fixed columns after the description, so the bars of all rows line up;
    // once nothing is running, the time-left column goes to the names.
    const std::string right = " " + BarAndState(row, kBarWidth) + "  " + FitColumns(rate, 10)
                              + (m_busy ? "  " + FitColumns(left, 10) : std::string());
    const size_t used = Columns(right);
    const size_t room = width > used + 12 ? width - used : 12;
    return TrimRight(FitColumns(TerminalSafe(row.description), room) + right);
}

std::string TerminalFrontEnd::LiveStatusLine(size_t width, Clock::time_point now) const
{
    std::string line = TerminalSafe(m_status);
    if (InSyncPhase())
        line += " (" + FormatDuration(Seconds(now - m_busySince)) + ")";
    return TrimRight(FitColumns(line, width));
}

void TerminalFrontEnd::Erase()
{
    if (m_mode != ProgressMode::Live || m_linesDrawn == 0)
        return;
    Emit("\r\x1b[" + std::to_string(m_linesDrawn) + "A\x1b[J");
    m_linesDrawn = 0;
}

void TerminalFrontEnd::Refresh(bool force)
{
    if (m_mode != ProgressMode::Live || m_finished)
        return;
    const auto now = Clock::now();
    if (!force && now - m_lastDraw < kRedrawInterval)
        return;
    m_lastDraw = now;
    // One column to spare, so a full line never wraps and breaks the count.
    const size_t width = TerminalWidth(m_progress) - 1;
    std::string frame;
    if (m_linesDrawn > 0)
        frame += "\r\x1b[" + std::to_string(m_linesDrawn) + "A";
    int lines = 0;
    for (const Row& row : m_rows) {
        frame += "\x1b[2K" + LiveRowLine(row, width, now) + "\n";
        ++lines;
    }
    if (!m_status.empty()) {
        frame += "\x1b[2K" + LiveStatusLine(width, now) + "\n";
        ++lines;
    }
    frame += "\x1b[J";
    m_linesDrawn = lines;
    Emit(frame);
}
