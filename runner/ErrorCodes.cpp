/*
 * Holds the table of error codes with their meanings and picks the code for an update file that
 * would not load. The table is constant and lives as long as the program, so the span and the
 * texts it leads to can be kept. The codes that LoadFailureCode returns, here and in the header,
 * are literals of their own and not looked up in the table, so a code has to be spelt the same in
 * both places.
 */
#include "runner/ErrorCodes.h"

#include "app/Files.h"

#include <array>

namespace {

// The array's size is deduced from its rows, so a new code needs only a new row; each row names
// ErrorCode because the deduction needs the type. The position of a row carries no meaning to the
// code here, only to whoever lists the table.
constexpr std::array kCodes{
    ErrorCode{"port_missing", "no device stands behind the port's name"},
    ErrorCode{"port_permission", "this user may not open the port"},
    ErrorCode{"port_busy", "another program holds the port"},
    ErrorCode{"port_not_serial", "the name leads to something that is not a serial port"},
    ErrorCode{"port_error", "the port could not be opened for another reason (see the message)"},
    ErrorCode{"file_missing", "no update file of that name (or no name given)"},
    ErrorCode{"file_is_folder", "the update file's name is a folder"},
    ErrorCode{"file_unreadable", "the update file is there but cannot be read"},
    ErrorCode{"file_not_update_file", "the file's first line is not an update file's"},
    ErrorCode{"file_wrong_version", "an update file of a version this program does not take"},
    ErrorCode{"file_too_many_targets", "the header declares more targets than the 10 there is room for"},
    ErrorCode{"file_malformed", "the header or a data block is damaged"},
    ErrorCode{"file_too_large", "larger than any update file can be"},
    ErrorCode{"file_fewer_blocks", "the data section holds fewer blocks than the header declares targets"},
    ErrorCode{"key_unreadable", "a trusted key file or key folder cannot be read (every file is refused then)"},
    ErrorCode{"key_malformed", "a trusted key file is not minisign public keys (every file is refused then)"},
    ErrorCode{"key_conflict", "two trusted key files hold different keys under one key id"},
    ErrorCode{"no_trusted_key", "a signature is required (--require-signature) but no key is trusted"},
    ErrorCode{"signature_missing", "no FILE.minisig beside the update file, and keys are trusted"},
    ErrorCode{"signature_unreadable", "FILE.minisig is there but cannot be read"},
    ErrorCode{"signature_too_large", "FILE.minisig is larger than a signature can be"},
    ErrorCode{"signature_malformed", "FILE.minisig is not a minisign signature"},
    ErrorCode{"signature_untrusted", "signed with a key that is not trusted"},
    ErrorCode{"signature_invalid", "the update file is not the one signed (changed after signing)"},
    ErrorCode{"signature_comment_invalid", "the signature's trusted comment was changed"},
    ErrorCode{"device_no_answer", "the device did not answer the probes within --wait"},
    ErrorCode{"device_gone", "the port's device went away while it was probed"},
    ErrorCode{"device_not_responding", "the device answered the probes, then fell silent"},
    ErrorCode{"device_rejected", "the device rejected a record or id frame four times"},
    ErrorCode{"device_declined_target", "the device declined one or more targets (CANCELLED)"},
    ErrorCode{"cancelled", "broken off by the user (Ctrl-C, SIGTERM) or by the station's end"},
    ErrorCode{"log_failed", "a record could not be written to the log (found at the start: nothing was touched)"},
    ErrorCode{"dump_failed", "check --dump-records could not write a block"},
    ErrorCode{"usage", "the command line was refused before any port was touched"},
    ErrorCode{"unexpected", "an ending this version does not name; see the message"},
};

} // namespace

std::span<const ErrorCode> AllErrorCodes()
{
    // A view of the table, not a copy.
    return kCodes;
}

std::string LoadFailureCode(LoadFailure failure, const std::string& file)
{
    // With one argument this is the header's overload, not a recursion. NoFileName takes this way
    // too and becomes file_missing without a lookup, as there is no name to look up.
    if (failure != LoadFailure::CannotOpen)
        return LoadFailureCode(failure);
    // The loader only said that the open failed, so the name is looked up now, after the fact. A
    // folder's name gives file_is_folder here, where the header's overload would say file_missing.
    // Whatever is neither missing nor a folder at this moment counts as unreadable.
    switch (WhyUnreadable(file)) {
    case FileTrouble::Missing:
        return "file_missing";
    case FileTrouble::Folder:
        return "file_is_folder";
    default:
        return "file_unreadable";
    }
}
