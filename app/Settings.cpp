#include "app/Settings.h"
#include "app/UpdaterDlg.h"

// Placeholder until the settings file lands.
std::string& GetDirectoryPart(const std::string&, std::string& dir) { dir.clear(); return dir; }
std::string ProgramDirectory() { return {}; }
std::string SettingsDirectory(const std::string& programDir) { return programDir; }
bool CUpdaterDlg::LoadSettings() { return false; }
void CUpdaterDlg::SaveSettings() {}
std::string CUpdaterDlg::SettingsFilePath() const { return SettingsDirectory(m_strProgramDir) + kSettingsFileName; }
