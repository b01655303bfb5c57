#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// A record as the local log (the journal) holds it: one JSON line per update,
// written by flash and station. The database is fed from these lines, never
// from anything else, so what it stores is what the log says.
struct LogRecord {
    size_t line = 0;  // its line number in the log, from 1; 0 when it came from no file
    std::string id;   // the record's UUID
    std::string json; // the line without its line end
};

// Whether `line` is a record the database can take as it stands: a JSON
// object with an "id" (UUID), "start" and "end" (UTC times as the log writes
// them), "port", "file" and "outcome" (text), "exit_status" (integer), and
// where present "file_size" (integer), "host", "device", "usb_serial",
// "sha256", "message", "program", "error" (text or null), "format" (an
// integer from 1) and "targets" (objects with an integer "id" and "bytes").
// Records written before "format" have none of "format", "program" and
// "error"; they are taken as they are, and so are fields this reader does not
// know (the database keeps the whole line). `reason` says what is wrong otherwise: a line torn by an
// older program, or edited by hand, is never sent half.
bool ParseLogRecord(std::string_view line, LogRecord& record, std::string& reason);

// Reads the log at `path` line by line: each record goes to `onRecord` (false
// from it stops the reading), each line that is not one to `onBadLine` with its
// number and why; blank lines are passed over. False with `error` set when the
// file cannot be read.
bool ReadLogRecords(const std::string& path, const std::function<bool(LogRecord&&)>& onRecord,
                    const std::function<void(size_t line, const std::string& reason)>& onBadLine,
                    std::string& error);
