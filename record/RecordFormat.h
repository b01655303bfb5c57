#pragma once

#include "BuildInfo.h"

#include <string>

// What every JSON updater-cli writes says of itself: the log's records and the
// --json documents. The format number changes only when a field is removed or
// changes its meaning; added fields keep it, so a reader of format 1 reads
// every later record of format 1.
inline constexpr int kRecordFormat = 1;

// "updater-cli 1.0.0", as --version prints it.
inline std::string RecordProgram()
{
    return std::string("updater-cli ") + kUpdaterVersion;
}
