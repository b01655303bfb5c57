#include "terminal/TerminalFrontEnd.h"
#include "terminal/Console.h"

#include "app/UpdaterDlg.h"
#include "terminal/Signals.h"
#include "terminal/Text.h"
#include "terminal/Views.h"
#include "transfer/DataSection.h"
#include "updatefile/FileAccess.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

double Seconds(TerminalFrontEnd::Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The percentage a row's text shows ("45%", as scanf's "%d%c" reads it), or
// -1 for a state word. Asked at every record, so no scanf.
int PercentOf(const std::string& text)
{
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at < end && std::isspace(static_cast<unsigned char>(*at)))
        ++at;
    if (at < end && *at == '+' && ++at < end && *at == '-')
        return -1;
    int value = 0;
    const auto [stop, error] = std::from_chars(at, end, value);
    if (error != std::errc() || stop == end || *stop != '%')
        return -1;
    return value;
}


} // namespace

// Plain progress prints a row again when this changes: every tenth of the
// block, and every state word.
std::string PlainProgressKey(const std::string& rowText)
{
    const int pct = PercentOf(rowText);
    return pct < 0 ? rowText : "p" + std::to_string(pct / 10);
}

ProgressMode ChooseProgressMode(bool quiet)
{
    if (quiet)
        return ProgressMode::None;
    return IsLiveTerminal(stderr) ? ProgressMode::Live : ProgressMode::Plain;
}

bool ColourWanted(std::FILE* stream)
{
    const char* noColour = std::getenv("NO_COLOR");
    return IsLiveTerminal(stream) && !(noColour && *noColour);
}

namespace {

std::optional<std::vector<size_t>> WalkBlockSizes(const std::string& file,
                                                  std::shared_ptr<const Release> release = nullptr)
{
    // The loader as a transfer runs it, with nothing shown. The sizes are
    // for an estimate: no signature is checked, no key folder read.
    TerminalFrontEnd ui(ProgressMode::None);
    ui.SetPrintMessages(false);
    CUpdaterDlg dlg(ui);
    ui.Attach(dlg);
    ui.SetFileField(file);
    dlg.m_trustStore = std::make_shared<const TrustStore>();
    dlg.m_presetRelease = std::move(release);
    std::optional<std::vector<size_t>> sizes;
    if (dlg.LoadUpdateFile() && dlg.m_pFile) {
        const auto summary = WalkDataSection(*dlg.m_pFile, std::min<unsigned>(dlg.m_nTargets, MAX_TARGETS));
        sizes.emplace();
        for (const auto& block : summary.blocks)
            sizes->push_back(block.length);
    }
    dlg.CloseUpdateFile();
    return sizes;
}

} // namespace

std::optional<std::vector<size_t>> PlannedBlockSizes(const std::string& file)
{
    // Ports flashed together ask for the same file: it is walked once for
    // all (a walk reads it whole), again only for another file or version.
    struct Walked {
        std::string file;
        FileVersion version;
        std::optional<std::vector<size_t>> sizes;
    };
    static std::mutex lock;
    static std::optional<Walked> last;
    std::optional<FileVersion> version;
    if (std::FILE* f = OpenRegularFile(file)) {
        if (FileVersion v; ReadFileVersion(f, v))
            version = v;
        std::fclose(f);
    }
    std::lock_guard hold(lock); // who asks meanwhile waits for this walk
    if (version && last && last->file == file && last->version == *version)
        return last->sizes;
    std::optional<std::vector<size_t>> sizes = WalkBlockSizes(file);
    if (version)
        last = Walked{file, *version, sizes};
    return sizes;
}

std::optional<std::vector<size_t>> PlannedBlockSizes(const std::shared_ptr<const Release>& release)
{
    struct Walked {
        std::weak_ptr<const Release> release; // told apart by owner: never mistaken for a later one
        std::optional<std::vector<size_t>> sizes;
    };
    static std::mutex lock;
    static std::optional<Walked> last;
    if (!release)
        return std::nullopt;
    std::lock_guard hold(lock);
    if (last && !last->release.owner_before(release) && !release.owner_before(last->release))
        return last->sizes;
    std::optional<std::vector<size_t>> sizes = WalkBlockSizes(release->path, release);
    last = Walked{release, sizes};
    return sizes;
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
        m_frame.Keep();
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
    ShowStatus(TerminalStatus(status));
}

void TerminalFrontEnd::ShowStatus(const std::string& shown)
{
    if (shown == m_status)
        return;
    m_status = shown;
    if (m_mode == ProgressMode::Plain && !shown.empty() && !SaidByMessage(shown))
        Emit("status: " + TerminalSafe(shown) + "\n");
    Refresh(true);
}

// Whether a message printed on the output says what the status line says:
// the transfer's ending, or the give-up of --wait or of a line gone (the
// command prints its reason at the end). An outcome is printed once.
bool TerminalFrontEnd::SaidByMessage(const std::string& status) const
{
    if (!m_printMessages)
        return false;
    if (m_syncLimitReached && status == NoAnswerText())
        return true;
    if (!m_giveUpStatus.empty() && status == m_giveUpStatus)
        return true;
    return std::any_of(m_messages.begin(), m_messages.end(),
                       [&](const std::string& m) { return WithoutLineEnd(m) == WithoutLineEnd(status); });
}

void TerminalFrontEnd::ReadTexts(std::string& fileName, std::string& status)
{
    fileName = m_fileName;
    status = m_status;
}

// The dialog's status texts as a terminal shows them: no instruction to press
// a button (the loader's prompt), and a give-up of --wait said as what it is.
std::string TerminalFrontEnd::TerminalStatus(const std::string& status) const
{
    if (m_phase == TransferPhase::Load && !m_ending)
        return {};
    if (m_ending == TransferEnding::UserBreak && m_syncLimitReached)
        return NoAnswerText();
    if (m_ending == TransferEnding::UserBreak && !m_giveUpStatus.empty())
        return m_giveUpStatus;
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
        // Rows beyond the file's blocks send nothing.
        if (m_plan)
            row.planned = m_rows.size() < m_plan->size() ? (*m_plan)[m_rows.size()] : 0;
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
    const bool stateWord = row->ending.has_value();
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

void TerminalFrontEnd::TargetEnded(int index, TargetEnding ending)
{
    if (Row* row = RowAt(index))
        row->ending = ending;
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
    return m_busy && m_phase == TransferPhase::Sync;
}

void TerminalFrontEnd::PhaseChanged(TransferPhase phase, int /*row*/, int /*targetId*/)
{
    // A load begins the next transfer: the last one's ending is history.
    if (phase == TransferPhase::Load)
        m_ending.reset();
    m_phase = phase;
}

void TerminalFrontEnd::TransferEnded(TransferEnding ending, const std::string& /*text*/)
{
    m_ending = ending;
}

void TerminalFrontEnd::LineHeld(const std::string& status, bool waiting)
{
    m_lineHeld = waiting ? status : std::string();
}

void TerminalFrontEnd::PumpMessages()
{
    // Hand a break on once, as one press of "Cancel Update"; OnUpdate only
    // sets the dialog's cancel flag while a transfer is busy.
    if (m_dlg && m_dlg->m_bBusy && !m_dlg->CancelRequested()) {
        if (BreakRequested()) {
            m_dlg->OnUpdate();
        } else if (m_syncLimit && InSyncPhase() && Clock::now() - m_busySince >= *m_syncLimit) {
            // The device's silence, unless the line was not ours to ask on.
            if (m_lineHeld.empty()) {
                m_syncLimitReached = true;
            } else {
                m_heldAtLimit = true;
                std::string who = m_lineHeld;
                if (const size_t end = who.rfind(", waiting"); end != std::string::npos)
                    who.erase(end);
                SetGiveUpStatus("Update Cancelled - the wait ran out while the port was " + who);
            }
            m_dlg->OnUpdate();
        }
    }
    Refresh(false);
}

void TerminalFrontEnd::Finish(const std::string& lastWord)
{
    if (m_mode == ProgressMode::Live && !m_finished) {
        // The status line is left out when a message below says the same.
        Draw(lastWord.empty() && !SaidByMessage(m_status));
    }
    // The rows stay on screen as they are; what follows goes below them.
    m_finished = true;
    m_frame.Keep();
    for (const auto& message : m_heldMessages)
        PrintLine(message);
    m_heldMessages.clear();
    if (!lastWord.empty())
        PrintLine(TerminalSafeLines(lastWord));
}

TransferView TerminalFrontEnd::View() const
{
    return TransferView{m_rows, m_status, m_busy, InSyncPhase(), m_busySince};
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

void TerminalFrontEnd::Erase()
{
    if (m_mode != ProgressMode::Live)
        return;
    const std::string text = m_frame.Erase(m_columns ? m_columns : TerminalWidth(m_progress));
    if (!text.empty())
        Emit(text);
}

void TerminalFrontEnd::Refresh(bool force)
{
    if (m_mode != ProgressMode::Live || m_finished)
        return;
    const auto now = Clock::now();
    if (!force && now - m_lastDraw < kRedrawInterval)
        return;
    m_lastDraw = now;
    Draw(true);
}

void TerminalFrontEnd::Draw(bool withStatus)
{
    const size_t columns = m_columns ? m_columns : TerminalWidth(m_progress);
    const size_t lines = m_lines ? m_lines : TerminalHeight(m_progress);
    TransferView view = View();
    if (!withStatus)
        view.status.clear();
    // One column to spare: a line that fills the last column wraps at once
    // on some consoles.
    Emit(m_frame.Draw(OnePortView(view, Clock::now(), columns - 1, lines), columns, false));
}
