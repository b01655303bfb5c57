#pragma once

#include <cstddef>
#include <functional>
#include <string>

// updater-cli log push: every record of a log that the plant database does
// not hold yet, sent in batches (one statement each, of at most `batchSize`
// records and kMaxBatchBytes bytes). It may run again at any time: records
// the database has are left as they are.
struct PushReport {
    size_t added = 0;     // new in the database
    size_t already = 0;   // there before (or twice in the log)
    size_t differing = 0; // of those there before: the database holds another record under the id
    size_t firstDiffering = 0; // the line of LOG of the first of them
    size_t skipped = 0;   // lines that are not records, records the server refused
};

// `warn` gets one line per line of the log that is skipped ("LOG:12: ..."),
// one for the records whose id the database holds with other content (at
// the end, once), and what the server says besides answers. False with
// `error` set when the database cannot be reached (or fails as a whole) or
// the log cannot be read; `report` then counts what was done before.
bool PushLog(const std::string& logPath, const std::string& url, size_t batchSize,
             const std::function<void(const std::string&)>& warn, PushReport& report, std::string& error);
