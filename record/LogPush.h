#pragma once

#include <cstddef>
#include <functional>
#include <string>

// updater-cli log push: every record of a log that the plant database does
// not hold yet, sent in batches (one statement each). It may run again at any
// time: records the database has are left as they are.
struct PushReport {
    size_t added = 0;   // new in the database
    size_t already = 0; // there before (or twice in the log)
    size_t skipped = 0; // lines that are not records, records the server refused
};

// `warn` gets one line per line of the log that is skipped ("LOG:12: ...").
// False with `error` set when the database cannot be reached or the log read;
// `report` then counts what went in before.
bool PushLog(const std::string& logPath, const std::string& url, size_t batchSize,
             const std::function<void(const std::string&)>& warn, PushReport& report, std::string& error);
