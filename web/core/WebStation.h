#pragma once

#include <string>

// The page's record store (IndexedDB, page.js): why no record can be kept
// now (empty: it can), and keeping one line; false with `why` when it failed.
std::string WebRecordRoom();
bool WebKeepRecord(const std::string& line, std::string& why);

// "Keep updating devices as they come": the station's rules
// (app/StationRules.h) on the page's port until the page stops it, each step
// done as updater-cli station does it. Returns when stopped.
void RunWebStation(double goneAfterSeconds);
