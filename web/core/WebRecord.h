#pragma once

#include "record/TransferRecord.h"

#include <chrono>

class CUpdaterDlg;
struct TransferSeen;

// The record of one update from the page, the same as updater-cli's --log
// writes (program "updater-page VERSION"): the file by the name the page gave
// it, with its SHA-256 and signer; `port` as the dialog names it ("COM1");
// no host, device node or adapter serial, which a browser does not tell.
TransferRecord PageRecord(const CUpdaterDlg& dlg, const TransferSeen& seen, const std::string& port,
                          std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end);

// Whether a press of Update leaves a record: not when no file or port was
// chosen (nothing was tried).
bool WorthARecord(const CUpdaterDlg& dlg, const TransferSeen& seen);
