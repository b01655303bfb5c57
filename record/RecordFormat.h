#pragma once

#include "BuildInfo.h"

#include <string>

// What every JSON updater-cli writes says of itself: the log's records and the
// --json documents. The format number changes only when a field is removed or
// changes its meaning; added fields keep it, so a reader of format 1 reads
// every later record of format 1.
inline constexpr int kRecordFormat = 1;

// The program that writes the records; the page's build names itself.
#ifndef UPDATER_RECORD_PROGRAM
#define UPDATER_RECORD_PROGRAM "updater-cli"
#endif

// "updater-cli 1.0.0", as --version prints it ("updater-page 1.0.0" on the page).
inline std::string RecordProgram()
{
    return std::string(UPDATER_RECORD_PROGRAM " ") + kUpdaterVersion;
}
