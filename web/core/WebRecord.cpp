#include "web/core/WebRecord.h"

#include "app/UpdaterDlg.h"
#include "record/RecordId.h"
#include "runner/ErrorCodes.h"
#include "runner/ExitStatus.h"
#include "signature/SignatureFailure.h"
#include "terminal/Signals.h"
#include "terminal/Text.h"
#include "web/core/WebFrontEnd.h"

namespace {

// The ending's code, as updater-cli gives it for the same ending.
std::string EndingCode(const CUpdaterDlg& dlg, const TransferSeen& seen, int status)
{
    if (status == kExitOk)
        return {};
    if (status == kExitPartial) {
        for (const auto& row : seen.rows)
            if (row.ending == TargetEnding::Declined)
                return "device_declined_target";
        return "file_fewer_blocks";
    }
    if (status == kExitUserBreak)
        return "cancelled";
    if (!seen.ending)
        return "unexpected";
    switch (*seen.ending) {
    case TransferEnding::UserBreak:
        return "device_gone"; // a user break is 130: this one was the port going
                              // away
    case TransferEnding::PortOpenFailed:
        return "port_error"; // the browser does not say which kind
    case TransferEnding::StartFailed:
    case TransferEnding::NoReply:
        return seen.portLost ? "device_gone" : "device_not_responding";
    case TransferEnding::BadReplies:
        return "device_rejected";
    case TransferEnding::BadFormat:
        return "file_malformed";
    case TransferEnding::SignatureRefused:
        return dlg.m_release ? SignatureFailureCode(dlg.m_release->verdict.failure) : "unexpected";
    case TransferEnding::LoadFailed:
        return LoadFailureCode(dlg.m_loadFailure);
    case TransferEnding::Completed:
    case TransferEnding::NoPortSelected:
        break;
    }
    return "unexpected";
}

} // namespace

bool WorthARecord(const CUpdaterDlg& dlg, const TransferSeen& seen)
{
    if (!seen.ending || *seen.ending == TransferEnding::NoPortSelected)
        return false;
    return !(*seen.ending == TransferEnding::LoadFailed && dlg.m_loadFailure == LoadFailure::NoFileName);
}

TransferRecord PageRecord(const CUpdaterDlg& dlg, const TransferSeen& seen, const std::string& port,
                          std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end)
{
    TransferRecord r;
    r.id = NewRecordId();
    r.start = start;
    r.end = end;
    r.port = port;
    if (dlg.m_release)
        r.file = ReleaseFacts(dlg.m_strFileName, *dlg.m_release);
    else
        r.file.path = dlg.m_strFileName;
    for (size_t k = 0; k < seen.rows.size(); ++k)
        r.targets.push_back(TargetRecord{k < MAX_TARGETS ? dlg.m_nTargetId[k] : 0,
                                         WithoutLineEnd(seen.rows[k].description), seen.rows[k].acked,
                                         TargetOutcome(seen.rows[k].ending, seen.rows[k].started)});
    r.message = WithoutLineEnd(seen.lastMessage);
    int status = kExitFailure;
    if (seen.ending == TransferEnding::Completed) {
        status = static_cast<unsigned>(dlg.m_nTargetsUpdated) >= dlg.m_nTargets ? kExitOk : kExitPartial;
    } else if (seen.ending == TransferEnding::UserBreak && !seen.portLost) {
        status = kExitUserBreak;
        r.message = dlg.m_strStatus;
    }
    r.error = EndingCode(dlg, seen, status);
    switch (status) {
    case kExitOk:
        r.outcome = "updated";
        break;
    case kExitPartial:
        r.outcome = "partial";
        break;
    case kExitUserBreak:
        r.outcome = "cancelled";
        break;
    default:
        r.outcome = "failed";
    }
    r.exitStatus = status;
    return r;
}
