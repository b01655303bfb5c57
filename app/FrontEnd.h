#pragma once

#include "signature/Release.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The steps of a transfer, in order, as PhaseChanged names them.
enum class TransferPhase {
    Load,    // the loader reads the header (also outside a transfer: Browse, Open, start-up)
    Drain,   // the port has just been opened; stale input is thrown away
    Sync,    // probing until the device acknowledges
    Start,   // CMD_START, waiting for REPLY_READY
    Select,  // CMD_SELECT and the id frame of a data block
    Records, // the block's records
    Finish,  // CMD_FINISH
};

// Why the loader refused a header, as LoadEnded tells it; None: it took it.
enum class LoadFailure {
    None,
    NoFileName,      // the file-name field is empty
    CannotOpen,      // no regular file can be opened under the name (missing, a folder, no access)
    TooLarge,        // larger than any update file can be (kLargestUpdateFile)
    NotUpdateFile,   // an empty file, or a first line without the format tag
    WrongVersion,    // no version after the tag, or another version than kFormatVersion
    CountUnreadable, // the target count is missing, not hex, or negative
    TooManyTargets,  // a target count above MAX_TARGETS
};

// How a transfer (a press of "Update" while idle) ended, as TransferEnded
// tells it. Front ends decide on this, never on the texts shown.
enum class TransferEnding {
    Completed,      // CMD_FINISH went out: "%d of %d Targets updated successfully."
    LoadFailed,     // the header was refused (LoadEnded said why)
    NoPortSelected, // the port list has no selection
    PortOpenFailed, // the port could not be opened
    UserBreak,      // "Cancel Update", or a front end's own give-up in its pump
    StartFailed,    // no REPLY_READY after CMD_START
    NoReply,        // the device fell silent after an id frame or a record
    BadReplies,     // the device rejected a frame BAD_REPLY_LIMIT times
    BadFormat,      // the data section is malformed
    SignatureRefused, // the release's signature was refused (signature/Release.h); nothing was sent
};

// How a target's data block ended, as TargetEnded tells it.
enum class TargetEnding {
    Updated,  // every record acknowledged: the row reads "100%"
    Declined, // the device answered CANCELLED: the row reads "cancelled"
};

// The endings whose message box may carry FrontEnd::PortAdvice: the port
// could not be opened, or its device did not answer.
inline bool TakesPortAdvice(TransferEnding ending)
{
    return ending == TransferEnding::PortOpenFailed || ending == TransferEnding::StartFailed
        || ending == TransferEnding::NoReply;
}

// The only way the logic reaches the screen. The logic object (CUpdaterDlg) is
// written once against this interface; the Qt and Win32 dialogs, the terminal,
// the page and the test fake each implement it. Every call happens on the one
// thread.
class FrontEnd {
public:
    virtual ~FrontEnd() = default;

    // Modal message box with an OK button; returns when it is dismissed.
    virtual void MessageBox(const std::string& text) = 0;

    // UpdateData(FALSE): show both texts in the file-name field and the status line.
    virtual void WriteTexts(const std::string& fileName, const std::string& status) = 0;
    // UpdateData(TRUE): read both fields back.
    virtual void ReadTexts(std::string& fileName, std::string& status) = 0;

    // Port selection: 0 for "COM 1" to 7 for "COM 8", -1 for none.
    virtual int GetPortSelection() = 0;
    virtual void SetPortSelection(int index) = 0;

    // Idle mode (true) or busy mode (false): button text and enabled controls.
    virtual void SetIdleMode(bool idle) = 0;

    // Build one row per description (possibly none), or remove what was built.
    // Removing when nothing was built does nothing.
    virtual void CreateTargetRows(const std::vector<std::string>& descriptions) = 0;
    virtual void DestroyTargetRows() = 0;

    // Row k's bar position (0 to 100) and its percent or state text.
    virtual void SetRowProgress(int row, int percent) = 0;
    virtual void SetRowText(int row, const std::string& text) = 0;

    // Give the keyboard focus back to the dialog window.
    virtual void FocusDialog() = 0;

    // The open-file dialog: the chosen file's full path, or nothing when cancelled.
    virtual std::optional<std::string> ChooseUpdateFile() = 0;

    // Dispatch pending events during a transfer. A cancel request arriving here
    // calls CUpdaterDlg::OnUpdate, which sets m_bCancel; the pump must stop
    // dispatching as soon as it sees CUpdaterDlg::CancelRequested().
    virtual void PumpMessages() = 0;

    // Beyond the dialog: told after every record the device acknowledged, with
    // the bytes of row k acknowledged so far and the block's size, so that a
    // terminal can show rates. The dialog ignores it.
    virtual void RecordAcknowledged(int /*row*/, size_t /*acked*/, size_t /*blockSize*/) {}

    // Beyond the dialog: told as the transfer enters each phase, so that a
    // trace of the line can say what each byte was for. `row` and `targetId`
    // name the data block in Select and Records (-1 and 0 otherwise). Each
    // phase is told before the status line shows its text.
    virtual void PhaseChanged(TransferPhase /*phase*/, int /*row*/, int /*targetId*/) {}

    // Beyond the dialog: row k's block has ended, right before its text says
    // so. Rows never told have not ended (the transfer stopped in them, or
    // before them).
    virtual void TargetEnded(int /*row*/, TargetEnding /*ending*/) {}

    // Beyond the dialog: the loader's verdict, once per load. A header it
    // takes (None) is told right before its rows are built, the file open at
    // its data section; a refused one right before the message box saying why.
    virtual void LoadEnded(LoadFailure /*failure*/) {}

    // Beyond the dialog: the probing waits, nothing sent, while another
    // program has the line open (`waiting`, `status` says who as the status
    // line does), or goes on again (`status` says why when the wait ran out
    // with the program still there, else it is empty). A --wait limit that
    // runs out while it waits is not the device's silence.
    virtual void LineHeld(const std::string& /*status*/, bool /*waiting*/) {}

    // Beyond the dialog: what the signature check said of the file just
    // read, once per load, before LoadEnded; null when no file could be read
    // (no name, none there, too large). The dialogs show SignerLine(*verdict)
    // under the file name, and nothing for null.
    virtual void SignatureChecked(const SignatureVerdict* /*verdict*/) {}

    // Beyond the dialog: how a transfer ended and the text it shows, once per
    // transfer, right before its message box (a refused header has shown the
    // loader's already) and before the status line, port and file change.
    virtual void TransferEnded(TransferEnding /*ending*/, const std::string& /*text*/) {}

    // Beyond the dialog: a sentence for the message box of a transfer whose
    // port could not be opened (PortOpenFailed) or whose device did not
    // answer (StartFailed, NoReply), shown after the box's own text; empty:
    // none. `port` is the name the transfer opened. The dialogs give the
    // doctor's finding for the port; the terminal has words of its own.
    virtual std::string PortAdvice(TransferEnding /*ending*/, const std::string& /*port*/) { return {}; }

    // Beyond the dialog: called once the file passed, right before the port
    // is opened; a front end may wait there for a port that is not there yet.
    // False: a user break came while it waited.
    virtual bool AwaitPort() { return true; }
};
