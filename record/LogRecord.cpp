/*
 * Turns the text of a log into records, one line at a time. LogFile::Open takes a regular file or
 * a pipe and yields the owner of its descriptor; Read then cuts the bytes into lines and passes
 * them, blank ones aside, to ParseLogRecord. That function applies the cheap limits first (length,
 * byte-order mark, nesting), then parses, then has Check go over the fields. A good line goes to
 * one callback and a bad one, with its number and reason, to the other, so a bad line does not end
 * the reading.
 */
#include "record/LogRecord.h"

#include "app/FilesPosix.h"

#include "record/RecordFields.h"
#include "record/RecordId.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Json = nlohmann::json;
using namespace record_field;

// Takes exactly `count` decimal digits from `at`, with no sign or space, and fails if the text
// ends first. The callers ask for at most 9 digits, which an int holds.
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
    // The size is tested first, so the fixed positions after it can be indexed; 20 is the length
    // of "2026-12-14T13:20:01Z", the shortest form taken.
    if (t.size() < 20 || !Digits(t, 0, 4, year) || t[4] != '-' || !Digits(t, 5, 2, month) || t[7] != '-'
        || !Digits(t, 8, 2, day) || t[10] != 'T' || !Digits(t, 11, 2, hour) || t[13] != ':'
        || !Digits(t, 14, 2, minute) || t[16] != ':' || !Digits(t, 17, 2, second) || t.back() != 'Z')
        return false;
    // Second 60 is let through for a leap second.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    // What stands between the seconds and the Z: ".123" for a 24-character time, nothing for a
    // 20-character one.
    std::string_view rest = t.substr(19, t.size() - 20);
    if (rest.empty())
        return true;
    // A dot and one to nine digits; a dot alone is refused.
    if (rest[0] != '.' || rest.size() < 2 || rest.size() > 10)
        return false;
    int ignored;
    return Digits(rest, 1, rest.size() - 1, ignored);
}

// A missing key counts as null; only a value of another type fails.
bool IsTextOrNull(const Json& record, const char* key)
{
    const auto it = record.find(key);
    return it == record.end() || it->is_null() || it->is_string();
}

// Null passes unless the value is `needed`. The test is on the JSON type, so 5.0 is not an integer
// here.
bool IsInteger(const Json& value, bool needed)
{
    if (value.is_null())
        return !needed;
    return value.is_number_integer();
}

// `key` in quotes, as the reasons name a field.
std::string Quoted(const char* key)
{
    return std::string("\"") + key + "\"";
}

// Returns the reason for the first rule the record breaks, or an empty string when it keeps them
// all. Keys not named here are let through. Each type is tested before the value is fetched,
// because get throws on a value of the wrong type.
std::string Check(const Json& r)
{
    if (!r.is_object())
        return "not a JSON object";
    const auto id = r.find(kId);
    if (id == r.end() || !id->is_string())
        return "no " + Quoted(kId);
    if (!IsRecordId(id->get_ref<const std::string&>()))
        return Quoted(kId) + " is not a UUID";
    for (const char* key : {kStart, kEnd}) {
        const auto t = r.find(key);
        if (t == r.end() || !t->is_string() || !IsUtcTime(t->get_ref<const std::string&>()))
            return Quoted(key) + " is not a UTC time";
    }
    // These must be present and be text, though an empty text will do.
    for (const char* key : {kPort, kFile, kOutcome}) {
        const auto v = r.find(key);
        if (v == r.end() || !v->is_string())
            return "no " + Quoted(key);
    }
    // Records before format 1 have neither "format" nor "program" nor "error";
    // one of a later format is taken too: the database keeps the whole line.
    if (const auto format = r.find(kFormat);
        format != r.end() && (!format->is_number_integer() || format->get<int64_t>() < 1))
        return Quoted(kFormat) + " is not a format number";
    for (const char* key : {kHost, kDevice, kUsbSerial, kSha256, kMessage, kProgram, kError})
        if (!IsTextOrNull(r, key))
            return Quoted(key) + " is not text";
    const auto status = r.find(kExitStatus);
    if (status == r.end() || !status->is_number_integer() || status->get<int64_t>() < INT32_MIN
        || status->get<int64_t>() > INT32_MAX)
        return "no integer " + Quoted(kExitStatus);
    if (const auto size = r.find(kFileSize); size != r.end() && !IsInteger(*size, false))
        return Quoted(kFileSize) + " is not an integer";
    // A signature may be missing or null, but one that is given needs its key id; its comment
    // stays optional.
    if (const auto signature = r.find(kSignature); signature != r.end() && !signature->is_null()) {
        if (!signature->is_object())
            return Quoted(kSignature) + " is neither an object nor null";
        const auto key = signature->find(kSignatureKeyId);
        if (key == signature->end() || !key->is_string() || !IsTextOrNull(*signature, kSignatureComment))
            return Quoted(kSignature) + " has no text " + Quoted(kSignatureKeyId) + " or " + Quoted(kSignatureComment);
    }
    if (const auto targets = r.find(kTargets); targets != r.end() && !targets->is_null()) {
        if (!targets->is_array())
            return Quoted(kTargets) + " is not a list";
        for (const auto& t : *targets) {
            if (!t.is_object())
                return "a target is not a JSON object";
            const auto tid = t.find(kTargetId), bytes = t.find(kTargetBytes);
            if ((tid != t.end() && !IsInteger(*tid, false)) || (bytes != t.end() && !IsInteger(*bytes, false)))
                return "a target's " + Quoted(kTargetId) + " or " + Quoted(kTargetBytes) + " is not an integer";
            // The type is asked again because null got past the test above and cannot be fetched
            // as a number.
            if (tid != t.end() && tid->is_number_integer() && (tid->get<int64_t>() < 0 || tid->get<int64_t>() > 255))
                return "a target's " + Quoted(kTargetId) + " is not a byte";
            if (!IsTextOrNull(t, kTargetDescription) || !IsTextOrNull(t, kTargetOutcome))
                return "a target's " + Quoted(kTargetDescription) + " or " + Quoted(kTargetOutcome) + " is not text";
        }
    }
    return "";
}

// How deep the line nests its objects and lists, counted without parsing it
// (so that no parser meets a hostile depth), up to `limit` + 1.
int NestingDepth(std::string_view line, int limit)
{
    int depth = 0, deepest = 0;
    bool inString = false;
    // Stops as soon as the limit is passed: with a limit of 3, "[[[[[[" is left after the fourth
    // bracket and gives 4.
    for (size_t k = 0; k < line.size() && deepest <= limit; ++k) {
        const char c = line[k];
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and brackets inside strings are not counted.
            if (c == '\\')
                ++k;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if (c == '}' || c == ']') {
            // A stray closer can take the count below zero; the parser then refuses such a line.
            --depth;
        }
    }
    return deepest;
}

std::string TooLong()
{
    return "longer than " + std::to_string(kMaxRecordLineBytes) + " bytes (no record is)";
}

// Reads errno, so it has to be called before any other call that may change it.
std::string CannotRead(const std::string& path)
{
    return "cannot read the log '" + path + "': " + std::strerror(errno);
}


} // namespace

// Fills `id` and `json` only when the whole line passes, and leaves `line` for the caller to set.
// On failure `reason` says why and `record` is untouched.
bool ParseLogRecord(std::string_view line, LogRecord& record, std::string& reason)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.size() > kMaxRecordLineBytes) {
        reason = TooLong();
        return false;
    }
    // nlohmann reads past it; the server's JSON does not.
    if (line.substr(0, 3) == "\xEF\xBB\xBF") {
        reason = "it begins with a byte-order mark (an editor's; no updater-cli writes one)";
        return false;
    }
    if (NestingDepth(line, kMaxRecordDepth) > kMaxRecordDepth) {
        reason = "nested deeper than " + std::to_string(kMaxRecordDepth) + " levels (a record has 3)";
        return false;
    }
    // With exceptions turned off, a syntax error comes back as a discarded value.
    const Json parsed = Json::parse(line, nullptr, false);
    if (parsed.is_discarded()) {
        reason = "not JSON (a torn or edited line)";
        return false;
    }
    reason = Check(parsed);
    if (!reason.empty())
        return false;
    // Check has made sure this is a string. Its letter case is kept; PushLog folds it for
    // comparing.
    record.id = parsed[kId].get<std::string>();
    // The text as it stood in the log, not written anew from the parsed value, so lines that
    // differ only in spacing count as different content in PushLog.
    record.json = std::string(line);
    return true;
}

std::unique_ptr<LogFile> LogFile::Open(const std::string& path, std::string& error)
{
    // What the name is, before it is opened: a device is never opened at all.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = CannotRead(path);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        error = "the log '" + path + "' is " + FileKindText(st.st_mode) + ": give the log's file (or a pipe)";
        return nullptr;
    }
    // Without O_NONBLOCK a FIFO's open waits for a writer; opened once, so a
    // writer never meets a reader that went away.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = CannotRead(path);
        return nullptr;
    }
    // Asks the descriptor, not the name, since another file may have taken the name after the
    // first look.
    if (fstat(fd, &st) != 0) {
        // Before close, which could overwrite errno.
        error = CannotRead(path);
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) { // replaced meanwhile
        error = "the log '" + path + "' is " + FileKindText(st.st_mode) + ": give the log's file (or a pipe)";
        close(fd);
        return nullptr;
    }
    const bool pipe = S_ISFIFO(st.st_mode);
    // A pipe stays non-blocking because Read waits for it in poll; a regular file goes back to
    // plain reads.
    if (!pipe)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::unique_ptr<LogFile>(new LogFile(path, fd, pipe));
}

LogFile::~LogFile()
{
    close(m_fd);
}

// True at the end of the log and also when `onRecord` returns false to stop early, so a caller
// that must tell these apart keeps its own flag, as PushLog does with `sent`. False means that
// polling or reading failed; records handed over before that stay handed over.
bool LogFile::Read(const std::function<bool(LogRecord&&)>& onRecord,
                   const std::function<void(size_t line, const std::string& reason)>& onBadLine, std::string& error,
                   const std::function<void()>& onWait)
{
    std::string line, reason;
    bool tooLong = false; // the line is passed over to its end
    // Counts from 1 and includes blank and bad lines, so it matches what an editor shows.
    size_t number = 1;
    bool stop = false;
    // At the end of a line: a record, a line that is none, or a blank one.
    const auto endLine = [&] {
        if (tooLong) {
            onBadLine(number, TooLong());
        } else if (line.find_first_not_of(" \t\r") != std::string::npos) {
            LogRecord record;
            if (!ParseLogRecord(line, record, reason)) {
                onBadLine(number, reason);
            } else {
                record.line = number;
                stop = !onRecord(std::move(record));
            }
        }
        line.clear();
        tooLong = false;
        ++number;
    };
    std::vector<char> buffer(64 * 1024);
    bool told = false;
    while (!stop) {
        if (m_pipe) {
            // A pipe without a writer gives nothing (no hang-up before its
            // first writer): said once, then waited for.
            pollfd p{m_fd, POLLIN, 0};
            // Waits one second until the notice is given, then without limit. With no `onWait`
            // there is no time limit from the start, so the empty function is not called below.
            const int n = poll(&p, 1, told || !onWait ? -1 : 1000);
            if (n < 0 && errno != EINTR) {
                error = CannotRead(m_path);
                return false;
            }
            if (n == 0) {
                told = true;
                onWait();
                continue;
            }
        }
        const ssize_t got = read(m_fd, buffer.data(), buffer.size());
        if (got < 0) {
            // EAGAIN means that the pipe has a writer but no bytes yet: back to poll.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            error = CannotRead(m_path);
            return false;
        }
        if (got == 0) {
            // The last line may lack its newline. `tooLong` is asked too, because an overlong line
            // has had its text dropped.
            if (!line.empty() || tooLong)
                endLine();
            break;
        }
        std::string_view piece(buffer.data(), static_cast<size_t>(got));
        while (!piece.empty() && !stop) {
            const size_t end = piece.find('\n');
            // Without a newline `end` is npos and this is the whole rest, kept in `line` until a
            // later read brings the end.
            const std::string_view part = piece.substr(0, end);
            if (!tooLong) {
                // Bounds the memory one line can take. The extra byte leaves room for a CR; a line
                // that is one byte over without a CR gets past here and is refused by
                // ParseLogRecord.
                if (line.size() + part.size() > kMaxRecordLineBytes + 1) { // a CR may end it
                    tooLong = true;
                    line.clear();
                    line.shrink_to_fit();
                } else {
                    line.append(part);
                }
            }
            if (end == std::string_view::npos)
                break;
            endLine();
            piece.remove_prefix(end + 1);
        }
    }
    return true;
}

// Opens and reads in one go, with no notice while a pipe is silent. As with Read, a stop asked for
// by `onRecord` still gives true.
bool ReadLogRecords(const std::string& path, const std::function<bool(LogRecord&&)>& onRecord,
                    const std::function<void(size_t line, const std::string& reason)>& onBadLine,
                    std::string& error)
{
    const auto log = LogFile::Open(path, error);
    return log && log->Read(onRecord, onBadLine, error);
}
