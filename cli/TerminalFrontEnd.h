#pragma once

#include "app/FrontEnd.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

class CUpdaterDlg;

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
    using Clock = std::chrono::steady_clock;

    struct Row {
        std::string description;
        int progress = 0;
        std::string text = "0%";
        size_t acked = 0;     // bytes the device acknowledged
        size_t blockSize = 0; // known once the first record was acknowledged
        std::optional<Clock::time_point> started; // first record shown
        std::optional<Clock::time_point> ended;   // "100%" or "cancelled"
        std::string lastPlainKey;
    };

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

    const std::vector<Row>& Rows() const { return m_rows; }
    const std::vector<std::string>& Messages() const { return m_messages; }
    bool SyncLimitReached() const { return m_syncLimitReached; }
    // The status line as the terminal shows it; whether a transfer runs, and
    // whether it is still probing for the device.
    const std::string& Status() const { return m_status; }
    bool Busy() const { return m_busy; }
    Clock::time_point BusySince() const { return m_busySince; }
    bool InSyncPhase() const;
    // Draws the final state once more (the live display stays on screen),
    // then the messages held back while it was live. Call once, at the end.
    void Finish();
    // Prints a line of our own on standard output, like a message box.
    void PrintLine(const std::string& text);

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

private:
    Row* RowAt(int row);
    void StartRow(Row& row);
    void Refresh(bool force);
    void Erase();
    void PrintPlainRow(const Row& row);
    std::string LiveRowLine(const Row& row, size_t width, Clock::time_point now) const;
    std::string LiveStatusLine(size_t width, Clock::time_point now) const;
    void Emit(const std::string& text);
    std::string TerminalStatus(const std::string& status) const;
    std::string NoAnswerText() const;

    ProgressMode m_mode;
    std::FILE* m_progress;
    std::FILE* m_output;
    CUpdaterDlg* m_dlg = nullptr;

    std::string m_fileName;
    std::string m_status;
    int m_portSelection = 0;
    bool m_busy = false;
    Clock::time_point m_busySince{};
    std::optional<Clock::duration> m_syncLimit;
    bool m_syncLimitReached = false;

    std::vector<Row> m_rows;
    std::vector<std::string> m_messages;

    int m_linesDrawn = 0; // live display: lines to go back up on a redraw
    bool m_printMessages = true;
    bool m_finished = false; // Finish() ran: the rows stay, nothing is redrawn
    std::vector<std::string> m_heldMessages; // live display: printed by Finish()
    Clock::time_point m_lastDraw{};
};

// A row's bar and its state column: "[######--------------]       42%".
std::string BarAndState(const TerminalFrontEnd::Row& row, size_t barWidth);
