#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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

// Bounds of what this program writes, so that a line it would never write
// (hostile, or garbage) is refused before the server sees it and without
// being held whole. A record is a few hundred bytes to a few KiB (at most ten
// targets of one header line each, paths of at most 4096 bytes); lines longer
// than kMaxRecordLineBytes are no records. A record nests three levels (the
// record, its targets, a target); kMaxRecordDepth leaves room for fields of
// later releases. The README ("Plant-wide record") and "log --help" say both.
inline constexpr size_t kMaxRecordLineBytes = 256 * 1024;
inline constexpr int kMaxRecordDepth = 8;
// The most bytes of records sent in one statement, whatever the number of
// records (log push --batch, the forwarder's batch).
inline constexpr size_t kMaxBatchBytes = 8 * 1024 * 1024;

// Whether `line` is a record the database can take as it stands: a JSON
// object with an "id" (UUID), "start" and "end" (UTC times as the log writes
// them), "port", "file" and "outcome" (text), "exit_status" (integer), and
// where present "file_size" (integer), "host", "device", "usb_serial",
// "sha256", "message", "program", "error" (text or null), "format" (an
// integer from 1), "signature" (null, or an object with a text "key_id" and
// "comment") and "targets" (objects with an integer "id" and "bytes").
// Records written before "format" have none of "format", "program" and
// "error"; they are taken as they are, and so are fields this reader does not
// know (the database keeps the whole line). A line longer than
// kMaxRecordLineBytes or nested deeper than kMaxRecordDepth is none (it is not
// even parsed). `reason` says what is wrong otherwise: a line torn by an
// older program, or edited by hand, is never sent half.
bool ParseLogRecord(std::string_view line, LogRecord& record, std::string& reason);

// A log opened once for reading: a regular file, read to its end, or a pipe
// (a FIFO, a shell's process substitution), read as a stream until its writer
// closes it. Lines are read in pieces: a line longer than kMaxRecordLineBytes
// is passed over without being held.
class LogFile {
public:
    // Opens `path` without waiting for anything (a FIFO without a writer
    // included). Null with `error` set when it cannot be read, or is neither a
    // regular file nor a pipe (a device such as /dev/zero, a folder): a log is
    // never waited on in silence, nor read without end.
    static std::unique_ptr<LogFile> Open(const std::string& path, std::string& error);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    bool IsPipe() const { return m_pipe; }

    // Reads on to the end: each record goes to `onRecord` (false from it stops
    // the reading), each line that is not one to `onBadLine` with its number
    // and why; blank lines are passed over. `onWait` (when given) is told once
    // when a pipe has had nothing to read for a second: its writer is slow, or
    // not there yet. False with `error` set when the log cannot be read.
    bool Read(const std::function<bool(LogRecord&&)>& onRecord,
              const std::function<void(size_t line, const std::string& reason)>& onBadLine, std::string& error,
              const std::function<void()>& onWait = {});

private:
    LogFile(std::string path, int fd, bool pipe) : m_path(std::move(path)), m_fd(fd), m_pipe(pipe) {}
    std::string m_path;
    int m_fd;
    bool m_pipe;
};

// LogFile::Open and Read in one.
bool ReadLogRecords(const std::string& path, const std::function<bool(LogRecord&&)>& onRecord,
                    const std::function<void(size_t line, const std::string& reason)>& onBadLine,
                    std::string& error);
