#include "record/LogPush.h"

#include "record/LogRecord.h"
#include "record/PlantDatabase.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <unordered_map>
#include <vector>

bool PushLog(const std::string& logPath, const std::string& url, size_t batchSize,
             const std::function<void(const std::string&)>& warn, PushReport& report, std::string& error)
{
    report = PushReport{};
    // A log that cannot be read is said before any server is asked; it is
    // opened once (a FIFO's writer never meets a reader that went away).
    const auto log = LogFile::Open(logPath, error);
    if (!log) {
        // The log and the URL given the other way round: the error quotes
        // the "log", password and all.
        if (!SecretsIn(logPath).secrets.empty())
            error = "cannot read the log '" + MaskDatabaseUrl(logPath) + "': it is a connection string; give the log "
                    "first and the database after --db";
        return false;
    }
    const std::string database = "database " + MaskDatabaseUrl(url) + ": ";
    PlantDatabase::Limits limits;
    limits.notice = [&](const std::string& text) { warn(database + text); };
    const auto db = PlantDatabase::Open(url, error, limits);
    if (!db) {
        error = database + error;
        return false;
    }
    const auto at = [&](size_t line) { return logPath + ":" + std::to_string(line); };
    // Each id's first line and a hash of its content: a later line with the
    // same id (in any letter case: the database reads UUIDs so) is a copy, or
    // another record that can never go in.
    struct FirstOf {
        size_t line;
        size_t content;
    };
    std::unordered_map<std::string, FirstOf> firstOfId;
    std::vector<LogRecord> batch;
    size_t batchBytes = 0;
    bool sent = true;
    const auto send = [&] {
        PlantDatabase::Result result;
        std::string why;
        const bool ok = db->Insert(batch, result, why);
        for (const auto& refused : result.refused)
            warn(at(batch[refused.index].line) + ": the database refused it (" + refused.reason + "); skipped");
        if (!result.differing.empty() && report.differing == 0)
            report.firstDiffering = batch[result.differing.front()].line;
        report.differing += result.differing.size();
        report.added += result.added;
        report.skipped += result.refused.size();
        report.already += result.done - result.added - result.refused.size();
        batch.clear();
        batchBytes = 0;
        if (!ok)
            error = database + why
                    + (report.added + report.already ? "; what went in before stays, a new push sends the rest" : "");
        return ok;
    };
    const bool read = log->Read(
        [&](LogRecord&& record) {
            std::string id = record.id;
            std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
            const size_t content = std::hash<std::string>{}(record.json);
            const auto [it, first] = firstOfId.emplace(std::move(id), FirstOf{record.line, content});
            if (!first) {
                if (it->second.content == content) {
                    warn(at(record.line) + ": a copy of line " + std::to_string(it->second.line) + "; skipped");
                    ++report.already;
                } else {
                    warn(at(record.line) + ": the same id as line " + std::to_string(it->second.line)
                         + " with other content; skipped (line " + std::to_string(it->second.line) + " is the one sent)");
                    ++report.skipped;
                }
                return true;
            }
            if (!batch.empty() && batchBytes + record.json.size() + 1 > kMaxBatchBytes && !(sent = send()))
                return false;
            batchBytes += record.json.size() + 1;
            batch.push_back(std::move(record));
            if (batch.size() >= batchSize)
                sent = send();
            return sent;
        },
        [&](size_t line, const std::string& reason) {
            warn(at(line) + ": not a record: " + reason + "; skipped");
            ++report.skipped;
        },
        error,
        [&] { warn(logPath + " is a pipe and nothing came yet: waiting for its writer to write and close it (Ctrl-C ends)"); });
    const bool ok = read && sent && (batch.empty() || send());
    // Once per push: the stored records stay as they are.
    if (report.differing == 1)
        warn(at(report.firstDiffering)
             + ": the database holds another record under this id; the stored one stays as it is");
    else if (report.differing > 1)
        warn(at(report.firstDiffering) + " and " + std::to_string(report.differing - 1)
             + " more: the database holds other records under these ids; the stored ones stay as they are");
    return ok;
}
