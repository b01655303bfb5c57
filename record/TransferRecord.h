#pragma once

#include "app/FrontEnd.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class JsonObject;
struct Release;
struct SignatureVerdict;

// Who approved the file that was sent: the signer's key id (hex) and the
// signature's trusted comment, made safe to show (signature/Release.h).
struct SignatureFacts {
    std::string keyId;
    std::string comment;
};

// The update file as the records name it: what was read, its size and digest.
struct FileFacts {
    std::string path;
    std::string sha256; // empty when the file could not be read
    uint64_t size = 0;
    std::optional<SignatureFacts> signature; // none: not signed (no key asked for one), or not read
};

// What became of one target of the file.
struct TargetRecord {
    int id = 0;
    std::string description; // the file's words for it, without the line end: any bytes
    size_t bytes = 0;        // acknowledged by the device
    std::string outcome;     // "updated", "cancelled", "incomplete", "not started"
};

// A target's outcome from how its block ended (none: it did not end) and
// whether it had started.
inline const char* TargetOutcome(std::optional<TargetEnding> ending, bool started)
{
    if (ending == TargetEnding::Updated)
        return "updated";
    if (ending == TargetEnding::Declined)
        return "cancelled";
    return started ? "incomplete" : "not started";
}

// The record of one update, made where its transfer ended (PortTransfer::
// Record) and written as one line into the journal (RecordJournal), which
// everything else reads. An empty text is a value not known.
struct TransferRecord {
    std::string id; // RecordId.h
    std::chrono::system_clock::time_point start, end;
    std::string host;
    std::string port;   // as messages name it
    std::string device; // the node opened, or the one the port's name stands for
    std::string usbSerial;
    FileFacts file; // by its absolute name
    std::vector<TargetRecord> targets;
    std::string message; // the final word
    std::string error;   // the ending's code (runner/ErrorCodes.h); empty for a success
    std::string outcome; // "updated", "partial", "cancelled", "no answer", "failed"
    int exitStatus = 2;  // runner/ExitStatus.h
};

// The line the journal appends, line end included: one JSON object with
// format, program, id, start, end, host, port, device, usb_serial, file,
// file_size, sha256, signature (key_id and comment, or null), targets (each id, description, bytes, outcome), message,
// error, outcome and exit_status in this order (RecordFields.h). Texts as
// JsonQuote writes them (bytes that are not UTF-8 become \u0080 to \u00ff);
// an empty host, device, usb_serial, sha256 or error is null.
std::string LogLine(const TransferRecord& record);

// The signer of a verdict as records name it; none unless a trusted key
// signed the file.
std::optional<SignatureFacts> SignerFacts(const SignatureVerdict& verdict);
// A release (signature/Release.h) as the records name it, under `path`: the
// size and digest of the bytes read, and the signer. Size 0 and no digest
// when the file could not be read.
FileFacts ReleaseFacts(const std::string& path, const Release& release);

// The record's "signature": {"key_id": ..., "comment": ...}, or null.
std::string SignatureJson(const std::optional<SignatureFacts>& signature);

// The fields a record shares with flash --json's document, written by one
// function for both, in this order.
void AddPortFields(JsonObject& j, std::string_view port, std::string_view device, std::string_view usbSerial);
void AddEndingFields(JsonObject& j, std::string_view message, std::string_view error, std::string_view outcome);

// "2026-12-14T13:20:01.123Z": the record's times, and the trace's.
std::string UtcTime(std::chrono::system_clock::time_point t);
