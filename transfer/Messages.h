#pragma once

#include "app/FrontEnd.h"
#include "updatefile/UpdateFile.h"

#include <string>

// The texts the loader and a transfer show in their message boxes and status
// line, made here and nowhere else. Front ends decide on the kinds the logic
// tells them (LoadFailure, TransferEnding), never on these texts.

inline constexpr const char* kStatusSync = "Connect device, switch device off then on";
inline constexpr const char* kStatusRunning = "running update";
inline constexpr const char* kStatusUserBreak = "Update Cancelled - User Break";
inline constexpr const char* kNoPortSelected = "No comport select, select comport !";
inline constexpr const char* kStartFailed = "Failed: Target is not responding.";
inline constexpr const char* kNoReply = "Failed: Target is not responding";
inline constexpr const char* kBadReplies = "CRC error. File damaged.";
inline constexpr const char* kRowCancelled = "cancelled";
inline constexpr const char* kRowComplete = "100%";
inline constexpr const char* kNoFileName = "No file name available, input filename !";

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

inline std::string TooLargeText(const std::string& fileName)
{
    return "Error: File '" + fileName + "' cannot be used: " + TooLargeReason() + ".\n";
}

inline std::string FileNotFoundText(const std::string& fileName)
{
    return "Error: File '" + fileName + "' not found.\n";
}

inline std::string WrongFormatText(const std::string& fileName)
{
    return "Error: wrong Fileformat in " + fileName + ".\n";
}

inline std::string WrongVersionText(const std::string& token, const std::string& fileName)
{
    return "Error: " + token + " is wrong Version of Updatefile\n" + fileName + ".\nExpected "
           + std::string(kFormatVersion) + " !";
}

// The loader's message for a header it refuses; `token` is the version found
// after the tag (WrongVersion). Empty for None.
inline std::string LoadFailureText(LoadFailure failure, const std::string& fileName, const std::string& token)
{
    switch (failure) {
    case LoadFailure::None:
        break;
    case LoadFailure::NoFileName:
        return kNoFileName;
    case LoadFailure::CannotOpen:
        return FileNotFoundText(fileName);
    case LoadFailure::TooLarge:
        return TooLargeText(fileName);
    case LoadFailure::WrongVersion:
        return WrongVersionText(token, fileName);
    case LoadFailure::NotUpdateFile:
    case LoadFailure::CountUnreadable:
    case LoadFailure::TooManyTargets:
        return WrongFormatText(fileName);
    }
    return {};
}
