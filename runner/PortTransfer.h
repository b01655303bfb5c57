#pragma once

#include "app/UpdaterDlg.h"
#include "record/TransferRecord.h"
#include "runner/ExitStatus.h"
#include "runner/Trace.h"
#include "serial/PortNames.h"
#include "serial/SerialPort.h"
#include "terminal/TerminalFrontEnd.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// One transfer on one port, as flash and station run it: the dialog's logic
// with a serial port and a front end of its own. Several may run at once,
// each on its own thread (inside one transfer everything stays on that
// thread, as in the dialog); other threads only read snapshots.

// A --port value: "COM1" to "COM8" (any letter case) give the dialog's
// selection 0 to 7. Higher COM numbers are opened by name, under the same
// rule that resolves every COM name; anything else is a device path or a
// name the port-name rules resolve (a by-id name, usb:SERIAL).
// The dialog's port list: COM1 to COM8.
inline constexpr int kComPorts = 8;

struct PortChoice {
    int selection = 0;
    std::string overridePath; // opened instead of the selection when set
    std::string shown;        // how messages name the port
};
std::optional<PortChoice> ParsePort(const std::string& text, std::string& error);
// The ports of a command: every --port given (in order), or with --ports all
// every USB serial device present; "auto" is the one USB serial port present.
// Refused before any device is touched: two names for one device (compared by
// the device node they lead to, whatever udev knows of it: the second transfer
// could not open it), a device the system console is on, and, with
// `presentNow` and several names, a name that stands for no device now (a
// station waits for its devices instead). `code`, when given, gets the
// refusal's error code: port_missing when a name stands for nothing present,
// else usage.
std::optional<std::vector<PortChoice>> ChoosePorts(const std::vector<std::string>& named,
                                                   const std::optional<std::string>& ports, std::string& error,
                                                   bool presentNow = true, std::string* code = nullptr);

// The update file (FileFacts, TransferRecord.h) as its name finds it now.
FileFacts DescribeFile(const std::string& path);

// A terminal front end that one thread drives while others take snapshots.
// What a snapshot shows is changed under the lock; the pump, called after
// every byte the transfer reads from the file, takes none (it changes
// nothing a snapshot shows).
class PortFrontEnd : public TerminalFrontEnd {
public:
    using TerminalFrontEnd::TerminalFrontEnd;

    PortSnapshot Snapshot() const;
    // Asked at every pump while the device has not answered yet; true breaks
    // the probing off like Ctrl-C (the station: the adapter was unplugged).
    void SetGiveUpWhileProbing(std::function<bool()> giveUp) { m_giveUp = std::move(giveUp); }
    // What AwaitPort does: wait for the port's name (--wait); false: a user
    // break came first.
    void SetPortWait(std::function<bool()> wait) { m_portWait = std::move(wait); }
    bool AwaitPort() override { return !m_portWait || m_portWait(); }
    void AttachLogic(CUpdaterDlg& dlg);
    // The update file, so that a file the loader cannot open is said why.
    void SetUpdateFile(const std::string& path) { m_updateFile = path; }
    // Told of every phase the transfer enters (the trace).
    void OnPhase(std::function<void(TransferPhase, int, int)> phase) { m_onPhase = std::move(phase); }
    void AddWarning(const std::string& text);
    std::vector<std::string> Warnings() const;
    // The warnings from the `first` on; nothing is copied while none is new.
    std::vector<std::string> WarningsFrom(size_t first) const;
    bool GaveUp() const { return m_gaveUp; }
    // Records the device acknowledged: each one waited for a reply.
    size_t RecordsAcknowledged() const { return m_recordsAcknowledged; }
    // The probing ended with a device's answer: the transfer itself began.
    bool DeviceAnswered() const { return m_deviceAnswered; }
    // Called on the transfer's thread when the loader has read the file's
    // header (the file is open), and when the port has been opened.
    void SetTransferHooks(std::function<void()> fileLoaded, std::function<void()> portOpened);

    void MessageBox(const std::string& text) override;
    void WriteTexts(const std::string& fileName, const std::string& status) override;
    void ShowStatus(const std::string& shown);
    void SetIdleMode(bool idle) override;
    void CreateTargetRows(const std::vector<std::string>& descriptions) override;
    void DestroyTargetRows() override;
    void SetRowProgress(int row, int percent) override;
    void SetRowText(int row, const std::string& text) override;
    void PumpMessages() override;
    void RecordAcknowledged(int row, size_t acked, size_t blockSize) override;
    void PhaseChanged(TransferPhase phase, int row, int targetId) override;
    void TargetEnded(int row, TargetEnding ending) override;
    void LoadEnded(LoadFailure failure) override;
    void TransferEnded(TransferEnding ending, const std::string& text) override;
    void LineHeld(const std::string& status, bool waiting) override;
    // Told of LineHeld's texts (not the empty ones), on the transfer's thread.
    void OnLineHeld(std::function<void(const std::string&)> told) { m_onLineHeld = std::move(told); }

private:
    std::function<void(TransferPhase, int, int)> m_onPhase;
    std::function<void(const std::string&)> m_onLineHeld;
    std::string m_updateFile;
    std::vector<std::string> m_warnings;
    std::atomic<size_t> m_warningCount{0}; // m_warnings.size(), for a look without the lock
    mutable std::mutex m_lock;
    std::function<bool()> m_giveUp;
    std::function<bool()> m_portWait;
    std::function<void()> m_onFileLoaded, m_onPortOpened;
    CUpdaterDlg* m_logic = nullptr;
    bool m_gaveUp = false;
    bool m_deviceAnswered = false;
    size_t m_recordsAcknowledged = 0;
    LoadFailure m_refusal = LoadFailure::None; // of the load whose message box comes next
};

// How a transfer ended.
struct PortOutcome {
    std::string id; // the record's UUID, made when the transfer ends
    int status = 2;
    std::string message; // the final word: the last message (without its line end), or ours
    std::string device;  // the path opened; before an open, the one the name stands for
    // What the system knew of the device when the port was opened; when it
    // did not open, or was not listed then, what the system knows at the end.
    std::optional<SerialDeviceInfo> adapter;
    std::string usbSerial; // the adapter's, empty when none is known
    std::chrono::system_clock::time_point start, end;
    double elapsedSeconds = 0;
    bool deviceAnswered = false; // the probing ended: a device was there
    bool noAnswer = false;       // the --wait limit ran out
    bool heldAtLimit = false;    // ... while another program held the line
    std::string error;           // the ending's code (ErrorCodes.h); empty for a success
};

// One word for an outcome: "updated", "partial", "cancelled", "no answer", "failed".
const char* OutcomeWord(const PortOutcome& outcome);
// Neither a success nor a user break.
bool Failed(const PortOutcome& outcome);

class PortTransfer {
public:
    PortTransfer(const PortChoice& port, const std::string& file, ProgressMode mode);
    PortTransfer(const PortTransfer&) = delete;
    PortTransfer& operator=(const PortTransfer&) = delete;

    // Give up the probing after this long (--wait); none: until a break.
    void SetSyncLimit(std::optional<double> seconds);
    // Whether message boxes are printed as they come (they are always kept).
    void SetPrintMessages(bool print) { m_ui.SetPrintMessages(print); }
    PortFrontEnd& Ui() { return m_ui; }
    // Every byte of the line goes to `trace` as well (null: none).
    void SetTrace(TraceLog* trace) { m_line.SetTrace(trace, m_port.shown); }
    // Called on the transfer's thread with a warning of ours (another
    // program reads the port too), besides keeping it for the snapshot.
    void OnWarning(std::function<void(const std::string&)> warn) { m_onWarning = std::move(warn); }
    // Called on the transfer's thread when the probing waits for another
    // program to let go of the line, and when it goes on without it having
    // done so (the trace has these lines too).
    void OnLineHeld(std::function<void(const std::string&)> told) { m_onLineHeld = std::move(told); }
    // The keys that approve the file (one store for every port of a
    // command) and whether an unsigned file is refused even without keys.
    void SetSignaturePolicy(std::shared_ptr<const TrustStore> store, bool requireSignature);
    // The file already read and checked (flash on several ports): sent as it
    // is, the file not read again; null: read by the transfer's load.
    void SetRelease(std::shared_ptr<const Release> release) { m_dlg.m_presetRelease = std::move(release); }

    // Runs the whole transfer on the calling thread; breaks come from
    // BreakSignals. Then Outcome() tells how it ended.
    void Run();
    const PortOutcome& Outcome() const { return m_outcome; }
    const PortChoice& Port() const { return m_port; }
    PortSnapshot Snapshot() const { return m_ui.Snapshot(); }
    // After Run: the update file as this transfer read it, described through
    // the very file it sent from (a file renamed over its name meanwhile
    // changes nothing); when the file was never loaded, as its name finds it.
    const FileFacts& SentFile() const { return m_sentFile; }
    // After Run: the device node the transfer opened, as it was then; nothing
    // when no port was opened.
    const std::optional<DeviceNode>& Node() const { return m_node; }

    // After Run: the one JSON document of flash --json for this port (with
    // `alone` false, its entry in the document of several ports, which says
    // its format and program once for all).
    std::string JsonReport(const FileFacts& file, bool alone = true) const;
    // After Run: the record of this transfer (the one --log appends), of
    // `file` (named by its absolute name) on the computer `host`.
    TransferRecord Record(const FileFacts& file, const std::string& host) const;
    // After Run: the record of this transfer could not be written to the log
    // (`why`). A success becomes a failure of its own in the JSON report.
    void RecordNotWritten(const std::string& why) { m_recordError = why; }
    // After Run: LatencyAdvice for this transfer, when it went through.
    std::string LatencyAdvice() const;

private:
    bool AwaitPort(TerminalFrontEnd::Clock::time_point started); // false: a user break came first
    // The code of how the transfer ended (ErrorCodes.h), from its outcome
    // and the ending the logic told; empty for a success.
    std::string EndingCode() const;

    PortChoice m_port;
    std::string m_file;
    std::string m_absoluteFile; // the file's name for the log, made when the transfer was made
    std::optional<double> m_syncSeconds;
    PortFrontEnd m_ui;
    CSerialPort m_serial;
    TracedPort m_line{m_serial}; // what the logic uses: m_serial, traced
    std::function<void(const std::string&)> m_onWarning;
    std::function<void(const std::string&)> m_onLineHeld;
    CUpdaterDlg m_dlg;
    PortOutcome m_outcome;
    FileFacts m_sentFile;
    bool m_fileDescribed = false;
    std::string m_recordError;
    std::optional<DeviceNode> m_node;
};

// The line a finished transfer adds when the adapter's latency timer slowed
// it (known where the system keeps it and we cannot set it: Windows, FTDI):
// each of its `replies` waited up to the timer, so at 1 ms the update would
// have taken that much less, and where to change it. Empty when the timer is
// at most kSlowLatencyTimerMs or unknown.
std::string LatencyAdvice(const std::string& port, int latencyTimerMs, size_t replies, double elapsedSeconds);
