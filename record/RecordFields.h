#pragma once

// The names of a record's fields, spelt once for the writer (LogLine,
// TransferRecord.h) and the reader (ParseLogRecord, LogRecord.h), so that a
// field renamed in one is renamed in the other. flash --json's document
// names the fields it shares with the record by these too. The plant
// database's SQL (PlantSchema.h) names them in its own text.
namespace record_field {

// What wrote the record (RecordFormat.h).
inline constexpr const char* kFormat = "format";
inline constexpr const char* kProgram = "program";

inline constexpr const char* kId = "id";
inline constexpr const char* kStart = "start";
inline constexpr const char* kEnd = "end";
inline constexpr const char* kHost = "host";
inline constexpr const char* kPort = "port";
inline constexpr const char* kDevice = "device";
inline constexpr const char* kUsbSerial = "usb_serial";
inline constexpr const char* kFile = "file";
inline constexpr const char* kFileSize = "file_size";
inline constexpr const char* kSha256 = "sha256";
// Who approved the file sent (null: not signed); records written before
// signed releases have no such field.
inline constexpr const char* kSignature = "signature";
inline constexpr const char* kSignatureKeyId = "key_id";
inline constexpr const char* kSignatureComment = "comment";
inline constexpr const char* kTargets = "targets";
inline constexpr const char* kMessage = "message";
inline constexpr const char* kError = "error";
inline constexpr const char* kOutcome = "outcome";
inline constexpr const char* kExitStatus = "exit_status";

// The fields of each of "targets".
inline constexpr const char* kTargetId = "id";
inline constexpr const char* kTargetDescription = "description";
inline constexpr const char* kTargetBytes = "bytes";
inline constexpr const char* kTargetOutcome = "outcome";

} // namespace record_field
