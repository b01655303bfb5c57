/*
 * Turns the facts of one finished update into the JSON line the journal appends. LogLine builds
 * the object in a fixed order, using the smaller helpers for the port, signature and ending
 * fields; ReleaseFacts and SignerFacts prepare the file's part beforehand from a loaded release.
 * The functions share no state, so ports on different threads can build records at once.
 */
#include "record/TransferRecord.h"

#include "record/JsonWriter.h"
#include "record/RecordFields.h"
#include "signature/Release.h"

#include <cstdio>
#include <ctime>

using namespace record_field;

std::string LogLine(const TransferRecord& r)
{
    JsonObject j;
    j.StandAlone().Text(kId, r.id).Text(kStart, UtcTime(r.start)).Text(kEnd, UtcTime(r.end)).TextOrNull(kHost, r.host);
    AddPortFields(j, r.port, r.device, r.usbSerial);
    j.Text(kFile, r.file.path).Number(kFileSize, r.file.size).TextOrNull(kSha256, r.file.sha256);
    j.Json(kSignature, SignatureJson(r.file.signature));
    // The targets are gathered in an array of their own first, keeping the order of r.targets;
    // with no targets the field is still written.
    JsonArray targets;
    for (const TargetRecord& t : r.targets)
        targets.Json(JsonObject()
                         .Number(kTargetId, t.id)
                         .Text(kTargetDescription, t.description)
                         .Number(kTargetBytes, t.bytes)
                         .Text(kTargetOutcome, t.outcome)
                         .Done());
    j.Json(kTargets, targets.Done());
    AddEndingFields(j, r.message, r.error, r.outcome);
    // The line end comes after the closed object, so one record takes one line of the log.
    return j.Number(kExitStatus, r.exitStatus).Done() + "\n";
}

std::optional<SignatureFacts> SignerFacts(const SignatureVerdict& verdict)
{
    // Every status but Signed gives none, which SignatureJson later writes as null.
    if (verdict.status != SignatureVerdict::Status::Signed)
        return std::nullopt;
    return SignatureFacts{verdict.keyId, verdict.comment};
}

FileFacts ReleaseFacts(const std::string& path, const Release& release)
{
    // Filled by position, so this order must follow FileFacts: path, digest, size, signature.
    return FileFacts{path, release.sha256, release.file.bytes.size(), SignerFacts(release.verdict)};
}

std::string SignatureJson(const std::optional<SignatureFacts>& signature)
{
    if (!signature)
        return "null";
    return JsonObject().Text(kSignatureKeyId, signature->keyId).Text(kSignatureComment, signature->comment).Done();
}

void AddPortFields(JsonObject& j, std::string_view port, std::string_view device, std::string_view usbSerial)
{
    j.Text(kPort, port).TextOrNull(kDevice, device).TextOrNull(kUsbSerial, usbSerial);
}

void AddEndingFields(JsonObject& j, std::string_view message, std::string_view error, std::string_view outcome)
{
    j.Text(kMessage, message).TextOrNull(kError, error).Text(kOutcome, outcome);
}

std::string UtcTime(std::chrono::system_clock::time_point t)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // Whole seconds go to the calendar conversion and the remainder is printed as the fraction:
    // 1500 ms gives second 1 and ".500".
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
#ifdef _WIN32
    const bool ok = gmtime_s(&utc, &seconds) == 0;
#else
    const bool ok = gmtime_r(&seconds, &utc) != nullptr; // several ports log at once
#endif
    // Stays empty when the time cannot be converted. Seven ints of at most 11 characters, seven
    // separators and the terminator need 85 bytes, so no value is cut.
    char text[96] = "";
    if (ok)
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return text;
}
