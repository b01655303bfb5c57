#pragma once

#include "signature/SignatureFailure.h"
#include "signature/TrustStore.h"
#include "updatefile/FileAccess.h"

#include <optional>
#include <string>
#include <string_view>

// Signed releases: the policy every front end applies before the first byte
// goes to a device, written once here. A release is the update file
// unchanged plus FILE.minisig beside it (minisign's format, Minisign.h).
//
// The policy:
// - A store with any key, or any problem (TrustStore.h), or `requireSignature`
//   set: the file must carry a valid signature by a trusted key, or it is
//   refused, each way to fail with its own SignatureFailure and a message
//   that names the file and what is wrong.
// - An empty store and no requirement: "Not signed", allowed as before; the
//   signature file is not even read.
//
// Order of calls for a desktop front end (flash, check, station, the Qt and
// Win32 dialogs):
//   1. Once at start: store = LoadTrustStore(files given by --trusted-key).
//      Warn about nothing here: ReadRelease refuses while a problem is there.
//   2. For every transfer (the station per device: a file replaced between
//      devices is checked anew):
//        Release r = ReadRelease(path, store, requireSignature);
//      r.file.result other than Read: the update file cannot be used
//      (Missing/Unreadable: the loader's "cannot open"; TooLarge:
//      TooLargeReason()). Else r.verdict.Allowed() false: show
//      r.verdict.message, record SignatureFailureCode(r.verdict.failure),
//      send nothing. Else send r.file.bytes, and only those
//      (UpdateFileStream::FromBytes): the bytes checked are the bytes sent,
//      so a file swapped after the check cannot slip through.
//   3. Show SignerLine(r.verdict) under the file name (the dialogs), or
//      keyId and comment in JSON and the record (null when not signed).
// The page has its bytes and the signature's from page.js: the store from
// AddKeys(the site's trusted-keys file), then CheckSignature(bytes, name,
// SignatureFromBytes(...), store, requireSignature).
//
// The trusted comment in a verdict is safe to show as plain text anywhere
// (SafeComment); key ids are hex. File names in messages are as given or as
// a key folder listed them: front ends show messages as they show any file
// name (TerminalSafe on a terminal).

// A release's signature as read for the check.
struct SignatureFile {
    std::string name; // where it was looked for (FILE.minisig), for messages
    BoundedRead read; // Missing, Unreadable, TooLarge, or Read with its bytes
};
// FILE.minisig beside `updateFile`, read whole (at most kSignatureFileLimit bytes).
SignatureFile ReadSignatureFile(const std::string& updateFile);
// A signature a front end already holds (the page's download or pick), or
// none (`bytes` empty optional: Missing). Larger than kSignatureFileLimit: TooLarge.
SignatureFile SignatureFromBytes(const std::string& name, std::optional<std::string> bytes);

struct SignatureVerdict {
    enum class Status {
        NotSigned, // no key and no requirement: allowed, nothing was checked
        Signed,    // a valid signature by a trusted key: allowed
        Refused,   // `failure` and `message` say why; send nothing
    };
    Status status = Status::NotSigned;
    SignatureFailure failure = SignatureFailure::None;
    std::string message; // Refused only: names the file and what is wrong

    // Signed only:
    std::string keyId;   // KeyIdText of the signer's key
    std::string comment; // the trusted comment through SafeComment
    std::string keyFile; // the trusted key's file (or source name)

    bool Allowed() const { return status != Status::Refused; }
};

// The check of bytes in memory against their signature and the store.
// `fileName` names the update file in messages.
SignatureVerdict CheckSignature(std::string_view file, const std::string& fileName, const SignatureFile& signature,
                                const TrustStore& store, bool requireSignature);

// The update file and its signature, read once and checked.
struct Release {
    std::string path;         // as given
    BoundedRead file;         // Read: `file.bytes` is the whole file, at most kLargestUpdateFile bytes
    std::string sha256;       // of `file.bytes` (lower-case hex), when read
    SignatureVerdict verdict; // set when the file was read
};
Release ReadRelease(const std::string& path, const TrustStore& store, bool requireSignature);

// The line the dialogs show under the update file: "Signed by KEYID:
// comment" ("Signed by KEYID" for an empty comment), "Not signed", or for a
// refusal its message.
std::string SignerLine(const SignatureVerdict& verdict);
