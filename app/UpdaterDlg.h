#pragma once

#include "app/FrontEnd.h"
#include "serial/SerialPort.h"
#include "signature/Release.h"
#include "transfer/LineSharing.h"
#include "updatefile/UpdateFile.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DataSectionReader;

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
    // Over m_release's bytes: the loader reads the header from it and the
    // transfer the data section.
    std::unique_ptr<UpdateFileStream> m_pFile;
    std::vector<uint8_t> m_buffer; // DATA_BUFFER_SIZE bytes
    std::string m_strPortName;     // the port the last transfer opened
    LoadFailure m_loadFailure = LoadFailure::None; // why the last load failed
    std::string m_strVersionFound; // the version token the last load found after the tag
    TransferEnding m_replyFailure = TransferEnding::NoReply; // why ReadReply last gave RESULT_FAIL

    // --- signed releases (signature/Release.h) ------------------------------
    // The keys that approve update files. Null until the first load, which
    // then reads the system's and the user's key folders.
    std::shared_ptr<const TrustStore> m_trustStore;
    bool m_bRequireSignature = false;
    // A release read and checked already (several ports send one): a load
    // of its path takes it instead of reading the file again.
    std::shared_ptr<const Release> m_presetRelease;
    // The last load's file, read whole once, and its verdict: what the
    // header is read from and the transfer sends. Null when no file name was
    // given.
    std::shared_ptr<const Release> m_release;

    ISerialPort& Port() { return m_port; }

private:
    // --- the steps of OnUpdate (Transfer.cpp) ------------------------------
    // OnUpdate takes them in this order. Up to the open port a refusal
    // closes the file again and the device has seen nothing. From
    // ProbeForDevice on (busy mode) a step that returns false has ended the
    // transfer itself, its ending told and shown and the file and port
    // closed, and OnUpdate only returns. The endings each step can make:
    //
    //     LoadUpdateFile                      RefuseTransfer: LoadFailed
    //     the release's verdict               RefuseTransfer: SignatureRefused
    //     ChoosePortName                      RefuseTransfer: NoPortSelected
    //     FrontEnd::AwaitPort                 UserBreak (nothing opened)
    //     m_port.Open                         RefuseTransfer: PortOpenFailed
    //     DrainPort
    //     ProbeForDevice                      UserBreak
    //     StartUpdate                         StartFailed, UserBreak
    //     ReadTargetId                        BadFormat
    //     while the id is not 0 (the end marker), block k for row k:
    //         SelectTarget                    NoReply, BadReplies, UserBreak
    //         ReadBlock                       BadFormat, UserBreak
    //         WriteRecords                    NoReply, BadReplies, UserBreak
    //         ReadTargetId                    BadFormat
    //     FinishUpdate                        Completed
    //
    // Tells the front end the ending and shows its text in a message box (a
    // refused header has had the loader's box); PortOpenFailed adds the
    // port's own reason. Then closes the file.
    void RefuseTransfer(TransferEnding ending);
    // A message box's text with the front end's PortAdvice on a line of its
    // own after it, for the endings that ask for one; the text alone otherwise.
    std::string WithPortAdvice(TransferEnding ending, const std::string& text);
    // Sets m_strPortName: the override, else "COM%d" from the selection.
    // False: no port is selected.
    bool ChoosePortName();
    // Throws away what the line held before the transfer, at PROBE_TIMEOUT.
    void DrainPort();
    // Busy mode, then CMD_SYNC until SYNC_ACK_COUNT ACKs come in a row; no
    // limit. No probe goes out while another program that came with a new
    // port reads the line (transfer/LineSharing.h).
    bool ProbeForDevice();
    // Waits, pumping, while the line's rules say so; false: a break came.
    bool AwaitFreeLine(LineSharing& sharing);
    // CMD_START, REPLY_TIMEOUT from then on, and the wait for REPLY_READY.
    bool StartUpdate();
    // The next block's id, 0 at the end marker; the file is checked unchanged
    // before the id is used.
    bool ReadTargetId(DataSectionReader& section, int& id);
    // CMD_SELECT and the id frame for row k, the frame written again while
    // rejected. `reply`: the device's answer (ACK, WAIT or CANCELLED), which
    // WriteRecords goes on from.
    bool SelectTarget(int k, int id, int& reply);
    // The block's n bytes into m_buffer, read whole and its records and the
    // file checked before any record goes out.
    bool ReadBlock(DataSectionReader& section, size_t& n);
    // The record walk with row k's progress. The row ends at "100%" (the
    // target counted), or at "cancelled" when the device declines the target:
    // `reply` CANCELLED from the id frame, or to a record before the last.
    bool WriteRecords(int k, int id, size_t n, int reply);
    // ReadReply, again while the device answers REPLY_WAIT. False: UserBreak.
    bool AwaitRecordReply(int& reply);
    // CMD_FINISH, no reply read, and the success message.
    void FinishUpdate();

    FrontEnd& m_ui;
    std::unique_ptr<ISerialPort> m_ownPort;
    ISerialPort& m_port;
};

// Texts shown by the logic.
inline constexpr const char* kDefaultStatus =
    "Connect device, select comport and update file then press update button and switch device on.";
