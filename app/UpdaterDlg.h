#pragma once

#include "app/FrontEnd.h"
#include "serial/SerialPort.h"
#include "updatefile/UpdateFile.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The logic object: all state of the updater and the operations that the
// dialog's buttons start (load a header, run a transfer, remember the file and
// port). It reaches the screen only through FrontEnd, so the Qt and Win32
// dialogs, the terminal, the page and the tests' fake drive the very same
// code. One thread: a transfer runs
// inside OnUpdate and pumps the front end's events between its steps.
class CUpdaterDlg {
public:
    // `port` replaces the platform's serial device (tests, fuzzers); it must
    // outlive this object. Null: a CSerialPort of our own.
    explicit CUpdaterDlg(FrontEnd& ui, ISerialPort* port = nullptr);
    ~CUpdaterDlg();
    CUpdaterDlg(const CUpdaterDlg&) = delete;
    CUpdaterDlg& operator=(const CUpdaterDlg&) = delete;

    // --- start and end of the dialog ---------------------------------------
    // The logic part of the dialog's initialisation: counters, empty rows,
    // default texts, idle mode, the settings file in `programDir` (ending with
    // '/'; see SettingsDirectory), and the remembered file's header, or the
    // header of `startFile` (a file the program was started with) instead.
    void OnInitDialog(const std::string& programDir, const std::optional<std::string>& startFile = {});
    // When the dialog window goes: settings written, rows removed.
    void DestroyWindow();

    // --- the update file's header ------------------------------------------
    // Also leaves why it failed in m_loadFailure (None when it succeeded).
    bool LoadUpdateFile();
    void ReportBadFormat();
    void RefuseHeader(LoadFailure failure);
    void OnOpen();
    void OnBrowse();

    // --- the transfer -------------------------------------------------------
    // Starts a transfer when idle; requests a user break when busy.
    void OnUpdate();
    bool CheckUserBreak();
    // Shows the ending's text (EndingText) in a message box, then in the
    // status line, and closes the file and the port.
    void EndTransfer(TransferEnding ending);
    void AbortBadFormat();
    bool CheckFileUnchanged();
    int ReadReply();
    // The text of an ending, as its message box and status line show it:
    // the one place where an ending becomes words. PortOpenFailed without the
    // port's own reason.
    std::string EndingText(TransferEnding ending) const;
    bool CancelRequested() const { return m_bCancel; }

    // --- settings file ------------------------------------------------------
    bool LoadSettings();
    void SaveSettings();
    std::string SettingsFilePath() const;

    // --- front-end operations as the logic uses them -----------------------
    void SetIdle(bool idle);
    void UpdateData(bool saveAndValidate);
    void CreateTargetRows();
    void DestroyTargetRows();
    void CloseUpdateFile();

    // A device path or name to open instead of "COM%d" from the port
    // selection (the command-line front end's --port /dev/...). Empty: none.
    std::string m_strPortOverride;

    // --- state ---------------------------------------------------------------
    std::string m_strFileName;
    std::string m_strStatus;
    bool m_bCancel = false;
    bool m_bBusy = false;
    unsigned m_nTargets = 0;
    int m_nTargetsUpdated = 0;
    unsigned m_nNoReplyCount = 0;
    int m_nBadReplyCount = 0;
    std::string m_strProgramDir;
    std::array<std::string, MAX_TARGETS> m_strTargetText;
    std::array<int, MAX_TARGETS> m_nTargetId{}; // the ids the target lines give, for reports
    std::unique_ptr<UpdateFileStream> m_pFile;
    std::vector<uint8_t> m_buffer; // DATA_BUFFER_SIZE bytes
    std::string m_strPortName;     // the port the last transfer opened
    LoadFailure m_loadFailure = LoadFailure::None; // why the last load failed
    std::string m_strVersionFound; // the version token the last load found after the tag
    TransferEnding m_replyFailure = TransferEnding::NoReply; // why ReadReply last gave RESULT_FAIL

    ISerialPort& Port() { return m_port; }

private:
    FrontEnd& m_ui;
    std::unique_ptr<ISerialPort> m_ownPort;
    ISerialPort& m_port;
};

// Texts shown by the logic.
inline constexpr const char* kDefaultStatus =
    "Connect device, select comport and update file then press update button and switch device on.";
