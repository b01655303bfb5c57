#pragma once

// Exit statuses of updater-cli's commands, which a transfer's outcome
// decides (PortTransfer) and the commands return. A user break is 130
// (terminal/Signals.h).
inline constexpr int kExitOk = 0;
inline constexpr int kExitPartial = 1; // flash: fewer targets updated than declared
inline constexpr int kExitFailure = 2; // every other ending, usage errors included
