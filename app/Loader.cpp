#include "app/UpdaterDlg.h"
#include "transfer/Messages.h"

#include <string_view>

namespace {

// The line buffer's text as a C string would show it: up to its first NUL.
std::string_view BufferText(const std::string& line)
{
    const size_t nul = line.find('\0');
    return std::string_view(line).substr(0, nul);
}

} // namespace

void CUpdaterDlg::ReportBadFormat()
{
    m_ui.MessageBox(WrongFormatText(m_strFileName));
}

// The loader's last word on a header it refuses: the kind for the front ends,
// then the message box.
void CUpdaterDlg::RefuseHeader(LoadFailure failure)
{
    m_loadFailure = failure;
    m_ui.LoadEnded(failure);
    m_ui.MessageBox(LoadFailureText(failure, m_strFileName, m_strVersionFound));
}

// Reads the header and leaves m_pFile at the first field of the data section.
// The caller closes m_pFile after every load, whatever the result, unless a
// transfer goes on reading it.
bool CUpdaterDlg::LoadUpdateFile()
{
    m_ui.PhaseChanged(TransferPhase::Load, -1, 0);
    m_loadFailure = LoadFailure::None;
    m_strVersionFound.clear();
    UpdateData(true);
    // Runs while m_nTargets still holds the previous count.
    DestroyTargetRows();
    m_strStatus = kDefaultStatus;
    UpdateData(false);
    m_pFile.reset();
    m_release.reset();

    if (m_strFileName.empty()) {
        m_ui.SignatureChecked(nullptr);
        RefuseHeader(LoadFailure::NoFileName);
        return false;
    }
    // The file is read whole, once, and checked; the header and the data
    // section are read from what was checked, so a file replaced on disk
    // later changes nothing of this load or its transfer.
    if (m_presetRelease && m_presetRelease->path == m_strFileName) {
        m_release = m_presetRelease;
    } else {
        if (!m_trustStore)
            m_trustStore = std::make_shared<const TrustStore>(LoadTrustStore({}));
        m_release = std::make_shared<const Release>(ReadRelease(m_strFileName, *m_trustStore, m_bRequireSignature));
    }
    if (m_release->file.result != BoundedRead::Result::Read) {
        m_ui.SignatureChecked(nullptr);
        RefuseHeader(m_release->file.result == BoundedRead::Result::TooLarge ? LoadFailure::TooLarge
                                                                             : LoadFailure::CannotOpen);
        return false;
    }
    m_ui.SignatureChecked(&m_release->verdict);
    m_pFile = UpdateFileStream::FromShared(std::shared_ptr<const std::string>(m_release, &m_release->file.bytes));

    // Holds the identification line, then each target line's name; a failed
    // line read keeps what it held before.
    std::string line;
    if (!m_pFile->ReadLine(line))
        ReportBadFormat(); // empty file; the tag test below reports it again

    const IdentificationResult ident = TestIdentificationLine(line);
    if (!ident.tagFound) {
        RefuseHeader(LoadFailure::NotUpdateFile);
        m_nTargets = 0;
        return false;
    }
    if (!ident.Passes()) {
        m_strVersionFound = ident.token.value_or("");
        RefuseHeader(LoadFailure::WrongVersion);
        m_nTargets = 0;
        return false;
    }

    // There are rows and descriptions for MAX_TARGETS targets only; a larger
    // count, or one written negative, is as unusable as an unreadable one.
    const std::optional<int32_t> count = m_pFile->ReadHexField(2);
    if (!count || *count < 0 || static_cast<unsigned>(*count) > MAX_TARGETS) {
        RefuseHeader(count && *count > 0 ? LoadFailure::TooManyTargets : LoadFailure::CountUnreadable);
        m_nTargets = 0;
        return false;
    }
    m_nTargets = static_cast<unsigned>(*count);

    int32_t id = 0; // shown for a first target line whose id cannot be read
    for (unsigned i = 0; i < m_nTargets; ++i) {
        if (const std::optional<int32_t> field = m_pFile->ReadHexField(2))
            id = *field;
        else
            ReportBadFormat();
        if (!m_pFile->ReadLine(line))
            ReportBadFormat();
        m_nTargetId[i] = id;
        m_strTargetText[i] =
            "Appl " + std::to_string(i + 1) + ": ID=" + std::to_string(id) + " " + std::string(BufferText(line));
    }

    m_ui.LoadEnded(LoadFailure::None);
    CreateTargetRows();
    return true;
}

void CUpdaterDlg::OnOpen()
{
    LoadUpdateFile();
    CloseUpdateFile();
}

void CUpdaterDlg::OnBrowse()
{
    const std::optional<std::string> chosen = m_ui.ChooseUpdateFile();
    if (!chosen)
        return;
    m_strFileName = *chosen;
    UpdateData(false);
    LoadUpdateFile();
    CloseUpdateFile();
}
