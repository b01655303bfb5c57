#include "record/LogRecord.h"

#include "record/RecordId.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

bool Digits(std::string_view text, size_t at, size_t count, int& value)
{
    value = 0;
    for (size_t k = at; k < at + count; ++k) {
        if (k >= text.size() || text[k] < '0' || text[k] > '9')
            return false;
        value = value * 10 + (text[k] - '0');
    }
    return true;
}

// "2026-12-14T13:20:01.123Z": what UtcTime writes, fractions optional.
bool IsUtcTime(std::string_view t)
{
    int year, month, day, hour, minute, second;
    if (t.size() < 20 || !Digits(t, 0, 4, year) || t[4] != '-' || !Digits(t, 5, 2, month) || t[7] != '-'
        || !Digits(t, 8, 2, day) || t[10] != 'T' || !Digits(t, 11, 2, hour) || t[13] != ':'
        || !Digits(t, 14, 2, minute) || t[16] != ':' || !Digits(t, 17, 2, second) || t.back() != 'Z')
        return false;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    std::string_view rest = t.substr(19, t.size() - 20);
    if (rest.empty())
        return true;
    if (rest[0] != '.' || rest.size() < 2 || rest.size() > 10)
        return false;
    int ignored;
    return Digits(rest, 1, rest.size() - 1, ignored);
}

bool IsTextOrNull(const Json& record, const char* key)
{
    const auto it = record.find(key);
    return it == record.end() || it->is_null() || it->is_string();
}

bool IsInteger(const Json& value, bool needed)
{
    if (value.is_null())
        return !needed;
    return value.is_number_integer();
}

std::string Check(const Json& r)
{
    if (!r.is_object())
        return "not a JSON object";
    const auto id = r.find("id");
    if (id == r.end() || !id->is_string())
        return "no \"id\"";
    if (!IsRecordId(id->get_ref<const std::string&>()))
        return "\"id\" is not a UUID";
    for (const char* key : {"start", "end"}) {
        const auto t = r.find(key);
        if (t == r.end() || !t->is_string() || !IsUtcTime(t->get_ref<const std::string&>()))
            return std::string("\"") + key + "\" is not a UTC time";
    }
    for (const char* key : {"port", "file", "outcome"}) {
        const auto v = r.find(key);
        if (v == r.end() || !v->is_string())
            return std::string("no \"") + key + "\"";
    }
    // Records before format 1 have neither "format" nor "program" nor "error";
    // one of a later format is taken too: the database keeps the whole line.
    if (const auto format = r.find("format");
        format != r.end() && (!format->is_number_integer() || format->get<int64_t>() < 1))
        return "\"format\" is not a format number";
    for (const char* key : {"host", "device", "usb_serial", "sha256", "message", "program", "error"})
        if (!IsTextOrNull(r, key))
            return std::string("\"") + key + "\" is not text";
    const auto status = r.find("exit_status");
    if (status == r.end() || !status->is_number_integer() || status->get<int64_t>() < INT32_MIN
        || status->get<int64_t>() > INT32_MAX)
        return "no integer \"exit_status\"";
    if (const auto size = r.find("file_size"); size != r.end() && !IsInteger(*size, false))
        return "\"file_size\" is not an integer";
    if (const auto targets = r.find("targets"); targets != r.end() && !targets->is_null()) {
        if (!targets->is_array())
            return "\"targets\" is not a list";
        for (const auto& t : *targets) {
            if (!t.is_object())
                return "a target is not a JSON object";
            const auto tid = t.find("id"), bytes = t.find("bytes");
            if ((tid != t.end() && !IsInteger(*tid, false)) || (bytes != t.end() && !IsInteger(*bytes, false)))
                return "a target's \"id\" or \"bytes\" is not an integer";
            if (tid != t.end() && tid->is_number_integer() && (tid->get<int64_t>() < 0 || tid->get<int64_t>() > 255))
                return "a target's \"id\" is not a byte";
            if (!IsTextOrNull(t, "description") || !IsTextOrNull(t, "outcome"))
                return "a target's \"description\" or \"outcome\" is not text";
        }
    }
    return "";
}

} // namespace

bool ParseLogRecord(std::string_view line, LogRecord& record, std::string& reason)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    const Json parsed = Json::parse(line, nullptr, false);
    if (parsed.is_discarded()) {
        reason = "not JSON (a torn or edited line)";
        return false;
    }
    reason = Check(parsed);
    if (!reason.empty())
        return false;
    record.id = parsed["id"].get<std::string>();
    record.json = std::string(line);
    return true;
}

bool ReadLogRecords(const std::string& path, const std::function<bool(LogRecord&&)>& onRecord,
                    const std::function<void(size_t line, const std::string& reason)>& onBadLine,
                    std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the log '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::string line, reason;
    for (size_t number = 1; std::getline(in, line); ++number) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        LogRecord record;
        if (!ParseLogRecord(line, record, reason)) {
            onBadLine(number, reason);
            continue;
        }
        record.line = number;
        if (!onRecord(std::move(record)))
            return true;
    }
    if (in.bad()) {
        error = "cannot read the log '" + path + "': " + std::strerror(errno);
        return false;
    }
    return true;
}
