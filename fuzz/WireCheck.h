#pragma once

#include "UpdateFileOracle.h"

#include <cstdint>
#include <string>
#include <vector>

// Whether the frames a transfer wrote, one per Write call, are what a
// transfer of `section` may write whatever the device answered: CMD_SYNC
// probes, one CMD_START, then per block in file order CMD_SELECT, its id frame
// (resends included) and records of that block in order (resends included,
// the rest left out when the device declined it); for a block that turned out
// malformed, no record; CMD_FINISH last and only after every block when the
// data section reached its end marker. Empty when it is; otherwise the reason.
std::string CheckWrites(const std::vector<std::vector<uint8_t>>& writes, const oracle::DataSection& section);
