#pragma once

#include "app/FrontEnd.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// What the terminal front end keeps of a transfer and the views draw: the
// two meet here, so neither header needs the other.

using ViewClock = std::chrono::steady_clock;

// One target's row as the terminal keeps it.
struct TargetRow {
    std::string description;
    int progress = 0;
    std::string text = "0%";
    size_t acked = 0;     // bytes the device acknowledged
    size_t blockSize = 0; // known once the first record was acknowledged
    std::optional<ViewClock::time_point> started; // first record shown
    std::optional<ViewClock::time_point> ended;   // "100%" or "cancelled"
    std::optional<TargetEnding> ending;           // as the transfer told it
    std::optional<size_t> planned;                // the block's size as the file gives it
    std::string lastPlainKey;
};

// What a transfer shows at one moment (the one-port display, or a copy of a
// port's display taken by another thread).
struct TransferView {
    std::vector<TargetRow> rows;
    std::string status; // the status line; empty: none
    bool busy = false;
    bool syncing = false; // probing for the device
    ViewClock::time_point busySince{};
};

// What a port's front end showed, copied under its lock: the view, and the
// messages besides.
struct PortSnapshot : TransferView {
    std::vector<std::string> messages;
    std::vector<std::string> warnings; // ours, beside the logic's messages
};
