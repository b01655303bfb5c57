#include "app/UpdaterDlg.h"

#include "app/Settings.h"

CUpdaterDlg::CUpdaterDlg(FrontEnd& ui, ISerialPort* port)
    : m_buffer(DATA_BUFFER_SIZE),
      m_ui(ui),
      m_ownPort(port ? nullptr : std::make_unique<CSerialPort>()),
      m_port(port ? *port : *m_ownPort)
{
}

CUpdaterDlg::~CUpdaterDlg()
{
    // An owner that goes away mid-transfer still releases the device.
    m_port.Close();
}

void CUpdaterDlg::SetIdle(bool idle)
{
    m_ui.SetIdleMode(idle);
    m_bBusy = !idle;
}

void CUpdaterDlg::UpdateData(bool saveAndValidate)
{
    if (saveAndValidate)
        m_ui.ReadTexts(m_strFileName, m_strStatus);
    else
        m_ui.WriteTexts(m_strFileName, m_strStatus);
}

void CUpdaterDlg::CreateTargetRows()
{
    // The loader never lets the count exceed the row capacity.
    const unsigned n = m_nTargets < MAX_TARGETS ? m_nTargets : MAX_TARGETS;
    m_ui.CreateTargetRows(std::vector<std::string>(m_strTargetText.begin(), m_strTargetText.begin() + n));
}

void CUpdaterDlg::DestroyTargetRows()
{
    m_ui.DestroyTargetRows();
}

void CUpdaterDlg::CloseUpdateFile()
{
    m_pFile.reset();
}

void CUpdaterDlg::OnInitDialog(const std::string& programDir, const std::optional<std::string>& startFile)
{
    m_nBadReplyCount = 0;
    m_nTargets = 0;
    CreateTargetRows();
    m_strFileName.clear();
    m_strStatus = kDefaultStatus;
    SetIdle(true);
    m_strProgramDir = programDir;
    const bool remembered = LoadSettings();
    if (!remembered) {
        m_strFileName.clear();
        m_ui.SetPortSelection(0);
    }
    // A file the program was opened with (from a file manager, say) comes
    // before the remembered one; the remembered port stays.
    if (startFile && !startFile->empty())
        m_strFileName = *startFile;
    UpdateData(false);
    if ((remembered || startFile) && !m_strFileName.empty()) {
        LoadUpdateFile();
        CloseUpdateFile();
    }
    // Said once, now: at the end, when the save fails, nobody would see it.
    const std::string notSaved = SettingsNotSavedReason(SettingsFilePath());
    if (!notSaved.empty()) {
        m_strStatus = notSaved;
        UpdateData(false);
    }
}

void CUpdaterDlg::DestroyWindow()
{
    SaveSettings();
    DestroyTargetRows();
}
