#pragma once

#include "app/FrontEnd.h"
#include "terminal/LiveFrame.h"
#include "terminal/TransferView.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CUpdaterDlg;
struct Release;

enum class ProgressMode {
    None,  // no progress at all
    Plain, // a line when a row or the status changes (logs, pipes)
    Live,  // rows redrawn in place with ANSI cursor movement (a terminal)
};

// The key plain progress prints a row again on: its tenth of the block, or
// its state word.
std::string PlainProgressKey(const std::string& rowText);

// Live on a terminal, plain lines elsewhere, none with --quiet: for the
// progress on standard error.
ProgressMode ChooseProgressMode(bool quiet);

// Whether lines on `stream` may be coloured: a terminal, and NO_COLOR not set.
bool ColourWanted(std::FILE* stream);

// The sizes of the data blocks of an update file, in file order, for an
// estimate of a whole update; none when the file cannot be read through.
// Thread-safe; the last file's sizes are kept while it stays as it was.
std::optional<std::vector<size_t>> PlannedBlockSizes(const std::string& file);
// The same for a release already read (signature/Release.h), from its bytes;
// the last release's sizes are kept while it is the one asked for.
std::optional<std::vector<size_t>> PlannedBlockSizes(const std::shared_ptr<const Release>& release);

// Writes `text` to a progress stream and flushes it; false when the stream
// can no longer be written (a closed pipe, a terminal gone).
bool WriteProgress(std::FILE* stream, const std::string& text);
// Writes a line (its line end added when missing) to the output stream. A
// reader that went away does not stop the program: the error is dropped.
void WriteOutputLine(std::FILE* stream, const std::string& text);

// The dialog's front-end operations for a terminal. Message boxes become
// lines on standard output, exactly as the logic words them; the rows and
// the status line become a progress display on `progress` (standard error).
// The pump turns Ctrl-C, and the --wait limit of the sync phase, into the
// dialog's "Cancel Update" press.
class TerminalFrontEnd : public FrontEnd {
public:
    using Clock = ViewClock;

    using Row = TargetRow;

    // Messages go to `output`, progress to `progress` (on a terminal both
    // are the same screen).
    explicit TerminalFrontEnd(ProgressMode mode, std::FILE* progress = stderr, std::FILE* output = stdout);

    // The logic object whose OnUpdate the pump calls for a break.
    void Attach(CUpdaterDlg& dlg) { m_dlg = &dlg; }
    void SetFileField(const std::string& fileName) { m_fileName = fileName; }
    // Give up the sync phase after this long; none: wait as the dialog does.
    void SetSyncLimit(std::optional<Clock::duration> limit) { m_syncLimit = limit; }
    // Whether message boxes are printed on standard output (they are always
    // kept in Messages()).
    void SetPrintMessages(bool print) { m_printMessages = print; }
    // The file's block sizes, so the rows can tell the time left for all of them.
    void SetBlockPlan(std::optional<std::vector<size_t>> sizes) { m_plan = std::move(sizes); }
    // The terminal's size for the live display; 0: ask the terminal.
    void SetScreenSize(size_t columns, size_t lines)
    {
        m_columns = columns;
        m_lines = lines;
    }
    const std::string& FileField() const { return m_fileName; }

    const std::vector<Row>& Rows() const { return m_rows; }
    const std::vector<std::string>& Messages() const { return m_messages; }
    bool SyncLimitReached() const { return m_syncLimitReached; }
    // The sync limit ran out while another program held the line: the
    // device was never asked alone.
    bool HeldAtLimit() const { return m_heldAtLimit; }
    // The status line as the terminal shows it; whether a transfer runs, and
    // whether it is still probing for the device.
    const std::string& Status() const { return m_status; }
    bool Busy() const { return m_busy; }
    Clock::time_point BusySince() const { return m_busySince; }
    bool InSyncPhase() const;
    // What the live display shows.
    TransferView View() const;
    // Draws the final state once more (the live display stays on screen),
    // then the messages held back while it was live, then `lastWord` (the
    // command's own final line) when given. The status line is left out of
    // the last frame when a message below says the same. Call once, at the end.
    void Finish(const std::string& lastWord = {});
    // Prints a line of our own on standard output, like a message box.
    void PrintLine(const std::string& text);
    // A status line of the front end's own (the wait for a port to appear),
    // shown in any phase: the dialog's own texts are not shown while it loads.
    void ShowStatus(const std::string& shown);

    // FrontEnd
    void MessageBox(const std::string& text) override;
    void WriteTexts(const std::string& fileName, const std::string& status) override;
    void ReadTexts(std::string& fileName, std::string& status) override;
    int GetPortSelection() override { return m_portSelection; }
    void SetPortSelection(int index) override { m_portSelection = index; }
    void SetIdleMode(bool idle) override;
    void CreateTargetRows(const std::vector<std::string>& descriptions) override;
    void DestroyTargetRows() override;
    void SetRowProgress(int row, int percent) override;
    void SetRowText(int row, const std::string& text) override;
    void FocusDialog() override {}
    std::optional<std::string> ChooseUpdateFile() override { return std::nullopt; }
    void PumpMessages() override;
    void RecordAcknowledged(int row, size_t acked, size_t blockSize) override;
    void PhaseChanged(TransferPhase phase, int row, int targetId) override;
    void TargetEnded(int row, TargetEnding ending) override;
    void TransferEnded(TransferEnding ending, const std::string& text) override;
    void LineHeld(const std::string& status, bool waiting) override;

    // How the transfer ended; nothing while it runs, or before one ran.
    std::optional<TransferEnding> Ending() const { return m_ending; }

protected:
    // Shown instead of the dialog's "User Break" when the probing was given up
    // for a reason of ours rather than by the user.
    void SetGiveUpStatus(std::string status) { m_giveUpStatus = std::move(status); }

private:
    Row* RowAt(int row);
    void StartRow(Row& row);
    void Refresh(bool force);
    void Erase();
    void PrintPlainRow(const Row& row);
    void Draw(bool withStatus);
    void Emit(const std::string& text);
    std::string TerminalStatus(const std::string& status) const;
    std::string NoAnswerText() const;
    bool SaidByMessage(const std::string& status) const;

    ProgressMode m_mode;
    std::FILE* m_progress;
    std::FILE* m_output;
    CUpdaterDlg* m_dlg = nullptr;

    std::string m_fileName;
    std::string m_status;
    int m_portSelection = 0;
    // Where the transfer is, from the logic's own events.
    std::optional<TransferPhase> m_phase;
    std::optional<TransferEnding> m_ending;
    bool m_busy = false;
    Clock::time_point m_busySince{};
    std::optional<Clock::duration> m_syncLimit;
    bool m_syncLimitReached = false;
    bool m_heldAtLimit = false;
    std::string m_lineHeld; // while the probing waits for the line: its status
    std::string m_giveUpStatus;

    std::vector<Row> m_rows;
    std::vector<std::string> m_messages;

    std::optional<std::vector<size_t>> m_plan;
    size_t m_columns = 0, m_lines = 0;
    LiveFrame m_frame; // live display: what to go back up over on a redraw
    bool m_printMessages = true;
    bool m_finished = false; // Finish() ran: the rows stay, nothing is redrawn
    std::vector<std::string> m_heldMessages; // live display: printed by Finish()
    Clock::time_point m_lastDraw{};
};
