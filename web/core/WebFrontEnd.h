#pragma once

#include "app/FrontEnd.h"

class CUpdaterDlg;

// What the page's last transfer showed, for its record (WebRecord.h).
struct TransferSeen {
    struct Row {
        std::string description;
        size_t acked = 0;     // bytes the device acknowledged
        bool started = false; // its block was selected
        std::optional<TargetEnding> ending;
    };
    std::vector<Row> rows;
    std::optional<TransferEnding> ending;
    bool deviceAnswered = false; // the probing ended with an answer
    bool portLost = false;       // the port went away during the transfer
    std::string lastMessage;     // the last message box's text
};

// The page's front end: every operation goes to the DOM through page.js
// (Module.web). Message boxes are modal <dialog>s the transfer awaits;
// PumpMessages hands a press of "Cancel Update" to the logic and lets the
// browser run whenever the page has been busy for a while, so no task of the
// page lasts much longer than a frame.
class WebFrontEnd final : public FrontEnd {
public:
    void Attach(CUpdaterDlg& dlg) { m_dlg = &dlg; }
    // The file name ChooseUpdateFile returns next (the file page.js has just
    // put into the in-memory file system).
    void SetChosenFile(std::string name) { m_chosen = std::move(name); }
    // Whether the port went away during the last transfer (adapter pulled);
    // cleared when a transfer starts.
    bool PortLost() const { return m_portLostReported; }
    void StartTransfer()
    {
        m_portLostReported = false;
        m_gaveUp = false;
        m_seen = {};
    }
    const TransferSeen& Seen() const { return m_seen; }
    // Device after device (WebStation.cpp): message boxes are kept for the
    // outcome's line instead of waiting for OK, and the probing is given up
    // when the port goes or the station stops.
    void SetStationMode(bool on) { m_station = on; }
    bool GaveUp() const { return m_gaveUp; }

    void MessageBox(const std::string& text) override;
    void WriteTexts(const std::string& fileName, const std::string& status) override;
    void ReadTexts(std::string& fileName, std::string& status) override;
    int GetPortSelection() override;
    void SetPortSelection(int index) override;
    void SetIdleMode(bool idle) override;
    void CreateTargetRows(const std::vector<std::string>& descriptions) override;
    void DestroyTargetRows() override;
    void SetRowProgress(int row, int percent) override;
    void SetRowText(int row, const std::string& text) override;
    void FocusDialog() override;
    std::optional<std::string> ChooseUpdateFile() override;
    void PumpMessages() override;
    // The signer line under the file name; null clears it.
    void SignatureChecked(const SignatureVerdict* verdict) override;
    void RecordAcknowledged(int row, size_t acked, size_t blockSize) override;
    void PhaseChanged(TransferPhase phase, int row, int targetId) override;
    void TargetEnded(int row, TargetEnding ending) override;
    void TransferEnded(TransferEnding ending, const std::string& text) override;

private:
    // Tells the user once that the port has gone.
    void ReportLostPort();

    // A few microseconds of loading between two questions to the page.
    static constexpr unsigned kPumpAskEvery = 256;

    CUpdaterDlg* m_dlg = nullptr;
    std::string m_fileName;
    std::string m_status;
    std::optional<std::string> m_chosen;
    bool m_portLostReported = false;
    TransferSeen m_seen;
    bool m_station = false;
    bool m_probing = false; // from the port's open until the device answers
    bool m_gaveUp = false;
    unsigned m_seenSuspensions = ~0u; // WebSuspensions() when the page was last asked
    unsigned m_pumpCalls = 0;         // calls since then
};

// The page's one front end and logic (WebMain.cpp).
WebFrontEnd& WebFront();
CUpdaterDlg& WebDlg();

// The page's own texts, beside the dialog's.
inline constexpr const char* kPortLostText =
    "The serial port has gone (the adapter was unplugged or the device switched off). Nothing more was "
    "sent. Connect it again, choose the port and press Update to start again.";
inline constexpr const char* kPortLostStatus = "Update stopped - the serial port has gone";
// Said when the browser's storage cannot take a record (its reason in brackets).
inline std::string NoRecordRoomText(const std::string& why)
{
    return "The record of this update cannot be kept in this browser (" + why
        + "), so nothing was sent. Allow this site to store data, or make room (Download records, then Clear), "
          "and press Update again.";
}
inline std::string RecordLostText(const std::string& why)
{
    return "The record of this update could not be kept in this browser (" + why
        + "): it is missing from the records you download.";
}
