#include "app/UpdaterDlg.h"

// Placeholder until the loader lands.
bool CUpdaterDlg::LoadUpdateFile() { return false; }
void CUpdaterDlg::ReportBadFormat() {}
void CUpdaterDlg::OnOpen() {}
void CUpdaterDlg::OnBrowse() {}
