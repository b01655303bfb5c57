#include "record/LogPush.h"

#include "record/LogRecord.h"
#include "record/PlantDatabase.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <unordered_map>
#include <vector>

bool PushLog(const std::string& logPath, const std::string& url, size_t batchSize,
             const std::function<void(const std::string&)>& warn, PushReport& report, std::string& error)
{
    report = PushReport{};
    // A log that cannot be read is said before any server is asked.
    if (!std::ifstream(logPath, std::ios::binary)) {
        error = "cannot read the log '" + logPath + "': " + std::strerror(errno);
        return false;
    }
    const auto db = PlantDatabase::Open(url, error);
    if (!db) {
        error = "database " + MaskDatabaseUrl(url) + ": " + error;
        return false;
    }
    std::unordered_map<std::string, size_t> lineOfId;
    std::vector<LogRecord> batch;
    bool sent = true;
    const auto send = [&] {
        std::string why;
        const auto result = db->Insert(batch, why);
        if (!result) {
            error = "database " + MaskDatabaseUrl(url) + ": " + why
                    + (report.added + report.already ? "; what went in before stays, a new push sends the rest" : "");
            return false;
        }
        for (const auto& refused : result->refused)
            warn(logPath + ":" + std::to_string(batch[refused.index].line) + ": the database refused it (" + refused.reason
                 + "); skipped");
        report.added += result->added;
        report.skipped += result->refused.size();
        report.already += batch.size() - result->added - result->refused.size();
        batch.clear();
        return true;
    };
    const bool read = ReadLogRecords(
        logPath,
        [&](LogRecord&& record) {
            const auto [it, first] = lineOfId.emplace(record.id, record.line);
            if (!first) {
                warn(logPath + ":" + std::to_string(record.line) + ": the same id as line " + std::to_string(it->second)
                     + "; skipped");
                ++report.already;
                return true;
            }
            batch.push_back(std::move(record));
            if (batch.size() >= batchSize)
                sent = send();
            return sent;
        },
        [&](size_t line, const std::string& reason) {
            warn(logPath + ":" + std::to_string(line) + ": not a record: " + reason + "; skipped");
            ++report.skipped;
        },
        error);
    if (!read || !sent)
        return false;
    return batch.empty() || send();
}
