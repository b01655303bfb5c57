#pragma once

#include "app/FrontEnd.h"

class CUpdaterDlg;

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
    void StartTransfer() { m_portLostReported = false; }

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
    unsigned m_seenSuspensions = ~0u; // WebSuspensions() when the page was last asked
    unsigned m_pumpCalls = 0;         // calls since then
};

// The page's own texts, beside the dialog's.
inline constexpr const char* kPortLostText =
    "The serial port has gone (the adapter was unplugged or the device switched off). Nothing more was "
    "sent. Connect it again, choose the port and press Update to start again.";
inline constexpr const char* kPortLostStatus = "Update stopped - the serial port has gone";
