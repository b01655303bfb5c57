#pragma once

#include <string>

// The texts a transfer shows in its status line and message boxes. Front ends
// that react to an ending (the terminal's exit status) compare against these.

inline constexpr const char* kStatusSync = "Connect device, switch device off then on";
inline constexpr const char* kStatusRunning = "running update";
inline constexpr const char* kStatusUserBreak = "Update Cancelled - User Break";
inline constexpr const char* kNoPortSelected = "No comport select, select comport !";
inline constexpr const char* kStartFailed = "Failed: Target is not responding.";
inline constexpr const char* kNoReply = "Failed: Target is not responding";
inline constexpr const char* kBadReplies = "CRC error. File damaged.";
inline constexpr const char* kRowCancelled = "cancelled";
inline constexpr const char* kRowComplete = "100%";

inline std::string SuccessText(int updated, unsigned declared)
{
    return std::to_string(updated) + " of " + std::to_string(declared) + " Targets updated successfully.";
}

inline std::string PortOpenFailedText(const std::string& portName)
{
    return "Error: " + portName + " in use or does not exist.\n";
}

inline std::string BadFormatText(const std::string& fileName)
{
    return "Update Cancelled - wrong fileformat in " + fileName + ".";
}

inline std::string FileChangedText(const std::string& fileName)
{
    return "Update Cancelled - " + fileName + " was changed during the update; nothing of the changed file was sent.";
}
