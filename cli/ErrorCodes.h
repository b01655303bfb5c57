#pragma once

#include <span>
#include <string>

// The `error` of every JSON updater-cli writes (the --json documents and the
// log's records): a stable word for why a command did not succeed, beside the
// message for people. A code never changes its meaning once released; new
// endings get new codes. The first word says whose the trouble is: port_,
// file_, device_, log_; "cancelled", "usage" and "unexpected" stand alone. Success has
// "error": null.
struct ErrorCode {
    const char* code;
    const char* meaning;
};
// Every code, in the order the README's table lists them.
std::span<const ErrorCode> AllErrorCodes();

// The code for an update file the loader refused, from its last message
// (with or without its line end); empty when the message is not the loader's.
// `file` is the name it was given; it is looked at again to tell a file of
// another kind from one with too many targets.
std::string LoadFailureCode(const std::string& file, const std::string& message);
