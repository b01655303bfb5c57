// The update transfer: the "Update" button's handler and its companions. The
// whole transfer runs inside OnUpdate on the one thread; CheckUserBreak pumps
// the front end's events between the steps, so "Cancel Update" can set
// m_bCancel, and ends the transfer at once when it has been set.

#include "app/UpdaterDlg.h"
#include "serial/LineWait.h"
#include "transfer/DataSection.h"
#include "transfer/Messages.h"
#include "transfer/Protocol.h"

#include <algorithm>
#include <cstdio>
#include <thread>

int CUpdaterDlg::ReadReply()
{
    uint8_t byte = 0;
    if (!m_port.Read(&byte, 1)) {
        ++m_nNoReplyCount;
        if (m_nNoReplyCount >= NO_REPLY_LIMIT) {
            m_replyFailure = TransferEnding::NoReply;
            m_strStatus = EndingText(m_replyFailure);
            return RESULT_FAIL;
        }
        return REPLY_WAIT;
    }
    m_nNoReplyCount = 0;
    switch (byte) {
    case REPLY_ACK:
        m_nBadReplyCount = 0;
        return REPLY_ACK;
    case REPLY_WAIT:
        return REPLY_WAIT;
    case REPLY_CANCELLED:
        m_nBadReplyCount = 0;
        return REPLY_CANCELLED;
    default:
        ++m_nBadReplyCount;
        if (m_nBadReplyCount < BAD_REPLY_LIMIT)
            return RESULT_RESEND;
        m_replyFailure = TransferEnding::BadReplies;
        m_strStatus = EndingText(m_replyFailure);
        return RESULT_FAIL;
    }
}

void CUpdaterDlg::OnUpdate()
{
    if (m_bBusy) {
        // A press of "Cancel Update" that came through the running transfer's pump.
        m_bCancel = true;
        return;
    }

    if (!LoadUpdateFile()) {
        RefuseTransfer(TransferEnding::LoadFailed);
        return;
    }
    // Before the port is even opened: the device gets nothing of a file
    // the policy refuses.
    if (!m_release->verdict.Allowed()) {
        RefuseTransfer(TransferEnding::SignatureRefused);
        return;
    }
    UpdateData(true);
    if (!ChoosePortName()) {
        RefuseTransfer(TransferEnding::NoPortSelected);
        return;
    }
    // A break while the front end waited for the port ends it as a break in
    // the transfer does (no message box), with nothing opened yet.
    if (!m_ui.AwaitPort()) {
        m_strStatus = EndingText(TransferEnding::UserBreak);
        m_ui.TransferEnded(TransferEnding::UserBreak, m_strStatus);
        UpdateData(false);
        CloseUpdateFile();
        return;
    }
    if (!m_port.Open(m_strPortName, UPDATE_BAUD_RATE, OPEN_TIMEOUT)) {
        RefuseTransfer(TransferEnding::PortOpenFailed);
        return;
    }
    DrainPort();

    // Busy from here on: a step that returns false has ended the transfer
    // (UpdaterDlg.h lists how each one can end it).
    if (!ProbeForDevice())
        return;
    if (!StartUpdate())
        return;

    m_nNoReplyCount = 0;
    m_nTargetsUpdated = 0;
    // Block k is shown in row k, so there may be no more blocks than rows.
    DataSectionReader section(*m_pFile, std::min<unsigned>(m_nTargets, MAX_TARGETS));
    int id = 0;
    if (!ReadTargetId(section, id))
        return;
    for (int k = 0; id != 0; ++k) {
        int reply = 0;
        if (!SelectTarget(k, id, reply))
            return;
        size_t n = 0;
        if (!ReadBlock(section, n))
            return;
        if (!WriteRecords(k, id, n, reply))
            return;
        section.NextBlock();
        if (!ReadTargetId(section, id))
            return;
    }
    FinishUpdate();
}

// Refusals come before the port is open: the device has seen nothing and
// busy mode was never entered, so only the file is closed again.
void CUpdaterDlg::RefuseTransfer(TransferEnding ending)
{
    std::string text = EndingText(ending);
    // The box's words, then the platform's reason and what to do.
    if (ending == TransferEnding::PortOpenFailed)
        text += m_port.OpenFailureAdvice(m_strPortName);
    m_ui.TransferEnded(ending, text);
    // A refused header has had the loader's own box.
    if (ending != TransferEnding::LoadFailed)
        m_ui.MessageBox(WithPortAdvice(ending, text));
    CloseUpdateFile();
}

bool CUpdaterDlg::ChoosePortName()
{
    if (!m_strPortOverride.empty()) {
        m_strPortName = m_strPortOverride;
        return true;
    }
    const int selection = m_ui.GetPortSelection();
    if (selection < 0)
        return false;
    m_strPortName = "COM" + std::to_string(selection + 1);
    return true;
}

void CUpdaterDlg::DrainPort()
{
    m_ui.PhaseChanged(TransferPhase::Drain, -1, 0);
    // Drain whatever the line held before we came. Stale input fits in a
    // driver queue; a line that goes on sending past that is a device still
    // talking, and the sync phase (which the user can break off) deals with it.
    m_port.SetTimeout(PROBE_TIMEOUT);
    uint8_t byte = 0;
    for (unsigned drained = 0; drained < DRAIN_LIMIT && m_port.Read(&byte, 1); ++drained) {
    }
}

bool CUpdaterDlg::ProbeForDevice()
{
    m_ui.PhaseChanged(TransferPhase::Sync, -1, 0);
    m_strStatus = kStatusSync;
    UpdateData(false);
    m_bCancel = false;
    SetIdle(false);

    // Probe until five ACKs come with no other byte between them; silence
    // between them does no harm. Only the user ends an unanswered probing.
    LineSharing sharing;
    auto nextLook = LineSharing::Clock::now();
    int run = 0;
    do {
        if (!sharing.Settled() && LineSharing::Clock::now() >= nextLook) {
            if (!AwaitFreeLine(sharing))
                return false;
            // Replies read while another program read too may be half a run.
            if (sharing.Held())
                run = 0;
            nextLook = LineSharing::Clock::now() + line_sharing::kLookInterval;
        }
        m_buffer[0] = CMD_SYNC;
        m_port.Write(m_buffer.data(), 1);
        uint8_t byte = 0;
        if (m_port.Read(&byte, 1))
            run = byte == REPLY_ACK ? run + 1 : 0;
        if (CheckUserBreak())
            return false;
    } while (run < SYNC_ACK_COUNT);
    return true;
}

bool CUpdaterDlg::AwaitFreeLine(LineSharing& sharing)
{
    bool waited = false;
    while (sharing.Looked(m_port.LookAtLine(), LineSharing::Clock::now()) == LineSharing::Verdict::Wait) {
        if (m_strStatus != sharing.Status()) {
            m_strStatus = sharing.Status();
            m_ui.LineHeld(m_strStatus, true);
            UpdateData(false);
        }
        waited = true;
        if (CheckUserBreak())
            return false;
        line_wait::PauseFor(line_sharing::kWaitStep);
    }
    if (waited) {
        char limit[64];
        std::snprintf(limit, sizeof limit, " for %lld s: probing anyway, it may read the device's replies",
                      static_cast<long long>(line_sharing::kHolderWaitLimit.count()));
        m_ui.LineHeld(sharing.WaitRanOut() ? "still held by " + sharing.HeldBy() + limit : std::string(), false);
        m_strStatus = kStatusSync;
        UpdateData(false);
    }
    return true;
}

bool CUpdaterDlg::StartUpdate()
{
    m_ui.PhaseChanged(TransferPhase::Start, -1, 0);
    m_strStatus = kStatusRunning;
    UpdateData(false);
    m_buffer[0] = CMD_START;
    m_port.Write(m_buffer.data(), 1);
    m_port.SetTimeout(REPLY_TIMEOUT);

    // Late ACKs to the probes may still come before READY; skip them. A break
    // is seen only after a byte, so a silent device ends it as not responding.
    uint8_t byte = 0;
    do {
        if (!m_port.Read(&byte, 1)) {
            EndTransfer(TransferEnding::StartFailed);
            return false;
        }
        if (CheckUserBreak())
            return false;
    } while (byte != REPLY_READY);
    return true;
}

bool CUpdaterDlg::ReadTargetId(DataSectionReader& section, int& id)
{
    if (!section.ReadId(id)) {
        AbortBadFormat();
        return false;
    }
    return true;
}

bool CUpdaterDlg::SelectTarget(int k, int id, int& reply)
{
    m_ui.PhaseChanged(TransferPhase::Select, k, id);
    m_buffer[0] = CMD_SELECT;
    m_port.Write(m_buffer.data(), 1);
    m_buffer[0] = static_cast<uint8_t>(id);
    m_buffer[1] = IdFrameCheck(m_buffer[0]);
    do {
        // A rejected id frame is written again without CMD_SELECT.
        m_port.Write(m_buffer.data(), 2);
        if (CheckUserBreak())
            return false;
        reply = ReadReply();
    } while (reply == RESULT_RESEND);
    if (reply == RESULT_FAIL) {
        EndTransfer(m_replyFailure);
        return false;
    }
    return true;
}

bool CUpdaterDlg::ReadBlock(DataSectionReader& section, size_t& n)
{
    if (!section.ReadLength(n)) {
        AbortBadFormat();
        return false;
    }
    switch (section.ReadData(m_buffer.data(), m_buffer.size(), n, [this] { return CheckUserBreak(); })) {
    case DataSectionReader::DataResult::Complete:
        break;
    case DataSectionReader::DataResult::Stopped:
        return false;
    case DataSectionReader::DataResult::Fault:
        AbortBadFormat();
        return false;
    }
    // The whole block is checked before its first record goes out, so the
    // device never gets part of a malformed block or bytes from beyond it.
    if (!section.CheckBlockRecords(m_buffer.data(), n)) {
        AbortBadFormat();
        return false;
    }
    return true;
}

bool CUpdaterDlg::WriteRecords(int k, int id, size_t n, int reply)
{
    m_ui.PhaseChanged(TransferPhase::Records, k, id);
    size_t acked = 0;
    size_t pos = 0;
    while (pos < n) {
        if (CheckUserBreak())
            return false;
        // Declined at the id frame, or at a record before the last.
        if (reply == REPLY_CANCELLED) {
            m_ui.TargetEnded(k, TargetEnding::Declined);
            m_ui.SetRowText(k, kRowCancelled);
            return true;
        }
        const size_t size = m_buffer[pos] * 256u + m_buffer[pos + 1] + 2u;
        const int percent = static_cast<int>(acked * 100 / n);
        m_ui.SetRowProgress(k, percent);
        m_ui.SetRowText(k, std::to_string(percent) + "%");
        m_port.Write(&m_buffer[pos], static_cast<uint32_t>(size));
        if (!AwaitRecordReply(reply))
            return false;
        switch (reply) {
        case REPLY_ACK:
            acked += size;
            pos += size;
            m_ui.RecordAcknowledged(k, acked, n);
            break;
        case RESULT_RESEND:
            break;
        case REPLY_CANCELLED:
            // Past this record; the next pass ends the target if records remain.
            pos += size;
            break;
        default:
            EndTransfer(m_replyFailure);
            return false;
        }
    }
    // A finished row's bar is full, whatever was shown before its last record.
    m_ui.SetRowProgress(k, 100);
    m_ui.TargetEnded(k, TargetEnding::Updated);
    m_ui.SetRowText(k, kRowComplete);
    ++m_nTargetsUpdated;
    return true;
}

bool CUpdaterDlg::AwaitRecordReply(int& reply)
{
    reply = ReadReply();
    while (reply == REPLY_WAIT) {
        if (CheckUserBreak())
            return false;
        reply = ReadReply();
    }
    return true;
}

void CUpdaterDlg::FinishUpdate()
{
    m_ui.PhaseChanged(TransferPhase::Finish, -1, 0);
    m_buffer[0] = CMD_FINISH;
    m_port.Write(m_buffer.data(), 1);
    EndTransfer(TransferEnding::Completed);
}

bool CUpdaterDlg::CheckUserBreak()
{
    m_ui.PumpMessages();
    if (!m_bCancel)
        return false;
    m_ui.TransferEnded(TransferEnding::UserBreak, EndingText(TransferEnding::UserBreak));
    m_strStatus = EndingText(TransferEnding::UserBreak);
    SetIdle(true);
    m_ui.FocusDialog();
    UpdateData(false);
    CloseUpdateFile();
    m_port.Close();
    return true;
}

void CUpdaterDlg::EndTransfer(TransferEnding ending)
{
    std::string text = EndingText(ending);
    m_ui.TransferEnded(ending, text);
    // The box comes first: until it is dismissed the status line, the port,
    // the file and busy mode stay as they were.
    m_ui.MessageBox(WithPortAdvice(ending, text));
    m_strStatus = std::move(text);
    UpdateData(false);
    CloseUpdateFile();
    m_port.Close();
    SetIdle(true);
    m_ui.FocusDialog();
}

std::string CUpdaterDlg::WithPortAdvice(TransferEnding ending, const std::string& text)
{
    if (!TakesPortAdvice(ending))
        return text;
    const std::string advice = m_ui.PortAdvice(ending, m_strPortName);
    if (advice.empty())
        return text;
    return text + (text.empty() || text.back() == '\n' ? "" : "\n") + advice;
}

void CUpdaterDlg::AbortBadFormat()
{
    EndTransfer(TransferEnding::BadFormat);
}

std::string CUpdaterDlg::EndingText(TransferEnding ending) const
{
    switch (ending) {
    case TransferEnding::Completed:
        return SuccessText(m_nTargetsUpdated, m_nTargets);
    case TransferEnding::LoadFailed:
        return LoadFailureText(m_loadFailure, m_strFileName, m_strVersionFound);
    case TransferEnding::NoPortSelected:
        return kNoPortSelected;
    case TransferEnding::PortOpenFailed:
        return PortOpenFailedText(m_strPortName);
    case TransferEnding::UserBreak:
        return kStatusUserBreak;
    case TransferEnding::StartFailed:
        return kStartFailed;
    case TransferEnding::NoReply:
        return kNoReply;
    case TransferEnding::BadReplies:
        return kBadReplies;
    case TransferEnding::BadFormat:
        return BadFormatText(m_strFileName);
    case TransferEnding::SignatureRefused:
        return m_release ? m_release->verdict.message : std::string();
    }
    return {};
}
