#include "app/UpdaterDlg.h"
#include "transfer/Protocol.h"

// Placeholder until the transfer lands.
void CUpdaterDlg::OnUpdate() { if (m_bBusy) m_bCancel = true; }
bool CUpdaterDlg::CheckUserBreak() { return false; }
void CUpdaterDlg::EndTransfer(std::string) {}
void CUpdaterDlg::AbortBadFormat() {}
int CUpdaterDlg::ReadReply() { return RESULT_FAIL; }
