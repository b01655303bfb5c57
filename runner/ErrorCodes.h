#pragma once

#include "app/FrontEnd.h"

#include <span>
#include <string>

// The `error` of every JSON updater-cli writes (the --json documents and the
// log's records): a stable word for why a command did not succeed, beside the
// message for people. A code never changes its meaning once released; new
// endings get new codes. The first word says whose the trouble is: port_,
// file_, key_ (the trusted keys), signature_ (the file's signature), device_,
// log_; "cancelled", "usage" and "unexpected" stand alone. Success has
// "error": null.
struct ErrorCode {
    const char* code;
    const char* meaning;
};
// Every code, in the order the README's table lists them.
std::span<const ErrorCode> AllErrorCodes();

// The code for an update file the loader refused (`failure`, not None).
// `file` is the name it was given: for a file it could not open, the name is
// looked up to tell a missing file from a folder.
std::string LoadFailureCode(LoadFailure failure, const std::string& file);

// The same without looking the name up (the page has no file system to ask):
// a file that could not be opened is file_missing.
inline const char* LoadFailureCode(LoadFailure failure)
{
    switch (failure) {
    case LoadFailure::NoFileName:
    case LoadFailure::CannotOpen:
        return "file_missing";
    case LoadFailure::NotUpdateFile:
        return "file_not_update_file";
    case LoadFailure::WrongVersion:
        return "file_wrong_version";
    case LoadFailure::TooManyTargets:
        return "file_too_many_targets";
    case LoadFailure::CountUnreadable:
        return "file_malformed";
    case LoadFailure::TooLarge:
        return "file_too_large";
    case LoadFailure::None:
        break;
    }
    return "unexpected";
}
