// The plant database through libpq. Every wait (connecting, sending, the
// answer) polls the socket in short steps so that a time limit or the
// program's end gives it up: a server that hangs never holds a station.

#include "record/PlantDatabase.h"

#include "record/DatabaseUrl.h"
#include "record/PlantSchema.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <libpq-fe.h>
#include <poll.h>

static_assert(std::size(kPlantMigrationSql) == kPlantSchemaVersion - 1, "one step to each version after 1");

namespace {

using Clock = std::chrono::steady_clock;

// libpq's texts are several lines (a hint after a tab, one line per address
// tried): one line here, hints left out, repeats dropped.
std::string OneLine(const std::string& text)
{
    std::string out, line;
    std::vector<std::string> seen;
    const auto flush = [&] {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.pop_back();
        if (!line.empty() && line[0] != '\t') {
            for (size_t at; (at = line.find("  ")) != std::string::npos;)
                line.erase(at, 1);
            bool repeat = false;
            for (const auto& s : seen)
                repeat = repeat || s == line;
            if (!repeat) {
                out += (out.empty() ? "" : "; ") + line;
                seen.push_back(line);
            }
        }
        line.clear();
    };
    for (char c : text) {
        if (c == '\n')
            flush();
        else
            line += c;
    }
    flush();
    return out;
}

// Whether a failed statement failed for what its records hold (a value out
// of range, text the database's encoding lacks, a limit of the server such as
// its stack depth, a constraint, a trigger of the plant's) rather than for the
// connection or the server as a whole: those classes of SQLSTATE keep every
// record waiting. No SQLSTATE at all is libpq's own failure.
bool RecordsAtFault(const std::string& state)
{
    if (state.size() != 5)
        return false;
    static const char* const serverWide[] = {
        "08", // connection exception
        "25", // invalid transaction state (a read-only server)
        "28", // authorization
        "3D", "3F", // no such database, schema
        "40", // rollback: serialization, deadlock (tried again)
        "42", // access rules: no right, a table gone
        "53", // insufficient resources: disk full, out of memory
        "55", // object not in prerequisite state: a lock not available
        "57", // operator intervention: shutdown, cancel, statement timeout
        "58", // system error
        "F0", // configuration file
        "XX", // internal error
    };
    for (const char* c : serverWide)
        if (state.compare(0, 2, c) == 0)
            return false;
    return true;
}

// The notices of making or migrating the tables when another station did it
// first ("relation ... already exists, skipping"): nothing to tell.
bool Harmless(const PGresult* notice)
{
    const char* state = PQresultErrorField(notice, PG_DIAG_SQLSTATE);
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (!state || !severity || std::strcmp(severity, "NOTICE") != 0)
        return false;
    for (const char* s : {"42P07", "42P06", "42710", "42701"}) // duplicate table, schema, object, column
        if (std::strcmp(state, s) == 0)
            return true;
    return false;
}

// A server's text in a message, cut at `most` bytes (on a character's start).
std::string Cut(std::string text, size_t most)
{
    if (text.size() <= most)
        return text;
    size_t at = most;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    return text.substr(0, at) + "...";
}

} // namespace

struct PlantDatabase::Impl {
    PGconn* conn = nullptr;
    DatabaseSecrets secrets;
    Limits limits;
    bool lost = false;

    ~Impl()
    {
        if (conn)
            PQfinish(conn);
    }

    // A server's text as messages show it: one line, no secret, bounded.
    std::string Error(const std::string& text) const { return Cut(secrets.Scrub(OneLine(text)), 300); }

    static void OnNotice(void* self, const PGresult* notice)
    {
        const auto* impl = static_cast<const Impl*>(self);
        if (!impl->limits.notice || Harmless(notice))
            return;
        const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY);
        const char* primary = PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
        const std::string text = primary ? primary : PQresultErrorMessage(notice);
        impl->limits.notice("the server says" + (severity ? " (" + std::string(severity) + ")" : std::string())
                            + ": " + impl->Error(text));
    }

    // Waits until the socket can be read (or written), the deadline passes or
    // the program ends. False with `error` set for the last two.
    bool WaitSocket(bool forWrite, Clock::time_point deadline, std::string& error)
    {
        for (;;) {
            if (limits.abort && *limits.abort) {
                // Since this wait began: how long the server kept silent.
                const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        Clock::now() - (deadline - limits.timeout))
                                        .count();
                error = waited < 1000 ? "given up: the program ends"
                                      : "no answer from the server within " + std::to_string((waited + 500) / 1000)
                                            + " s; given up as the program ends";
                return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                error = "no answer from the server within " + std::to_string(limits.timeout.count() / 1000) + " s";
                return false;
            }
            pollfd p{PQsocket(conn), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
            const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
            if (n > 0)
                return true;
            if (n < 0 && errno != EINTR) {
                error = std::string("cannot wait for the server: ") + std::strerror(errno);
                return false;
            }
        }
    }

    bool Connect(const std::string& url, std::string& error)
    {
        // Ours come first: what the URL says overrides them. The client
        // encoding comes last, so nothing overrides it: the log's text is
        // UTF-8, whatever the database's encoding (text it cannot hold is
        // refused, never stored garbled).
        const char* keys[] = {"application_name", "keepalives_idle", "keepalives_interval", "keepalives_count",
                              "dbname", "client_encoding", nullptr};
        const char* values[] = {"updater-cli", "10", "5", "3", url.c_str(), "UTF8", nullptr};
        conn = PQconnectStartParams(keys, values, 1);
        // The password libpq took from PGPASSWORD or ~/.pgpass is as secret
        // as one in the URL.
        if (conn && PQpass(conn))
            secrets.Add(PQpass(conn));
        if (!conn) {
            error = "cannot connect: out of memory";
            return false;
        }
        // libpq would print notices on standard error as they come.
        PQsetNoticeReceiver(conn, &Impl::OnNotice, this);
        const auto deadline = Clock::now() + limits.timeout;
        PostgresPollingStatusType state = PGRES_POLLING_WRITING;
        if (PQstatus(conn) == CONNECTION_BAD)
            state = PGRES_POLLING_FAILED;
        while (state != PGRES_POLLING_OK) {
            if (state == PGRES_POLLING_FAILED) {
                error = Error(PQerrorMessage(conn));
                return false;
            }
            if (!WaitSocket(state == PGRES_POLLING_WRITING, deadline, error))
                return false;
            state = PQconnectPoll(conn);
        }
        if (PQsetnonblocking(conn, 1) != 0) {
            error = Error(PQerrorMessage(conn));
            return false;
        }
        return true;
    }

    // Runs `sql` (with at most one text parameter) and gives its last result;
    // null with `error` set when it failed. A failure of the connection itself
    // (or a time limit) marks it lost.
    struct Result {
        PGresult* res = nullptr;
        ~Result() { PQclear(res); }
    };
    bool Exec(const char* sql, const std::string* param, Result& result, std::string& error, std::string* sqlState = nullptr)
    {
        if (lost || !conn) {
            error = "the connection was lost";
            return false;
        }
        const char* values[] = {param ? param->c_str() : nullptr};
        const int sent = param ? PQsendQueryParams(conn, sql, 1, nullptr, values, nullptr, nullptr, 0)
                               : PQsendQuery(conn, sql);
        if (!sent)
            return Fail(error);
        const auto deadline = Clock::now() + limits.timeout;
        for (;;) {
            const int f = PQflush(conn);
            if (f == 0)
                break;
            if (f < 0)
                return Fail(error);
            if (!WaitSocket(true, deadline, error))
                return Drop(error);
            // Read what the server says meanwhile, or it may stop reading us.
            if (!PQconsumeInput(conn))
                return Fail(error);
        }
        std::string firstError;
        for (;;) {
            while (PQisBusy(conn)) {
                if (!WaitSocket(false, deadline, error))
                    return Drop(error);
                if (!PQconsumeInput(conn))
                    return Fail(error);
            }
            PGresult* r = PQgetResult(conn);
            if (!r)
                break;
            const ExecStatusType status = PQresultStatus(r);
            if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && firstError.empty()) {
                // The primary text alone: the full one quotes the statement.
                const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
                firstError = Error(primary ? primary : PQresultErrorMessage(r));
                const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
                if (sqlState)
                    *sqlState = state ? state : "";
            }
            PQclear(result.res);
            result.res = r;
        }
        if (PQstatus(conn) == CONNECTION_BAD)
            lost = true;
        if (!firstError.empty()) {
            error = firstError;
            return false;
        }
        if (lost)
            return Fail(error);
        return true;
    }

    bool Fail(std::string& error)
    {
        error = Error(PQerrorMessage(conn));
        if (error.empty())
            error = "the connection was lost";
        if (PQstatus(conn) == CONNECTION_BAD)
            lost = true;
        return false;
    }
    // Given up half-way: the connection's state is unknown, so it goes.
    bool Drop(const std::string&)
    {
        lost = true;
        return false;
    }

    bool EnsureSchema(std::string& error)
    {
        Result found;
        if (!Exec("SELECT to_regclass('updater_schema') IS NOT NULL", nullptr, found, error))
            return false;
        if (std::strcmp(PQgetvalue(found.res, 0, 0), "t") != 0) {
            Result made;
            std::string state;
            if (!Exec(kPlantSchemaSql, nullptr, made, error, &state)) {
                if (state == "42501")
                    error = "the database has no updater tables yet and this user may not make them (" + error
                            + "): let the database's owner run updater-cli log push once, or grant CREATE on the schema";
                else
                    error = "cannot make the updater tables: " + error;
                return false;
            }
        }
        // Tables of version 1 have no column "revision": the row as JSON
        // has it or not.
        Result version;
        if (!Exec("SELECT max(version), max((to_jsonb(s)->>'revision')::integer) FROM updater_schema s", nullptr,
                  version, error))
            return false;
        const auto number = [&](int column) {
            return PQgetisnull(version.res, 0, column) ? 0 : std::atoi(PQgetvalue(version.res, 0, column));
        };
        // A later release raises "version" only for tables this one could
        // not write to; a later "revision" alone is written to as it is.
        const int writableFrom = number(0);
        const int revision = std::max(number(1), writableFrom);
        if (writableFrom > kPlantSchemaVersion) {
            error = "the database's updater tables are of version " + std::to_string(revision)
                    + ", which this updater-cli's (" + std::to_string(kPlantSchemaVersion)
                    + ") cannot write to: use a newer updater-cli";
            return false;
        }
        if (writableFrom < 1) {
            error = "the database's table updater_schema holds no version: it was not made by updater-cli";
            return false;
        }
        for (int from = revision; from < kPlantSchemaVersion; ++from) {
            Result migrated;
            std::string state;
            if (Exec(kPlantMigrationSql[from - 1], nullptr, migrated, error, &state))
                continue;
            if (state != "42501") {
                error = "cannot bring the updater tables from version " + std::to_string(from) + " to "
                        + std::to_string(from + 1) + ": " + error;
                return false;
            }
            // A station's user may only insert: what it inserts is the
            // same at either version.
            if (limits.notice)
                limits.notice("the database's updater tables are of version " + std::to_string(from)
                              + " and this user may not bring them to version " + std::to_string(kPlantSchemaVersion)
                              + " (" + error + "): records go in all the same; let the database's owner run "
                              "updater-cli log push once");
            error.clear();
            break;
        }
        return true;
    }

    // Records [from, from + count) of `all` in one statement; when they fail
    // for what one of them holds, each half on its own, down to the record.
    bool Insert(std::span<const LogRecord> all, size_t from, size_t count, PlantDatabase::Result& result,
                std::string& error)
    {
        std::string batch = "[";
        for (size_t k = from; k < from + count; ++k)
            batch += (k > from ? "," : "") + all[k].json;
        batch += "]";
        Result res;
        std::string state;
        if (Exec(kPlantInsertSql, &batch, res, error, &state)) {
            result.added += std::strtoull(PQgetvalue(res.res, 0, 0), nullptr, 10);
            // The positions (from 1) of the records whose id holds another record.
            const std::string differing = PQgetisnull(res.res, 0, 1) ? "" : PQgetvalue(res.res, 0, 1);
            size_t n = 0;
            for (const char c : differing + ",") {
                if (c != ',') {
                    n = n * 10 + static_cast<size_t>(c - '0');
                    continue;
                }
                if (n >= 1 && n <= count)
                    result.differing.push_back(from + n - 1);
                n = 0;
            }
            result.done = from + count;
            return true;
        }
        batch = std::string();
        if (lost || !RecordsAtFault(state))
            return false;
        if (count == 1) {
            result.refused.push_back({from, Cut(error, 300)});
            result.done = from + 1;
            error.clear();
            return true;
        }
        const size_t half = count / 2;
        return Insert(all, from, half, result, error) && Insert(all, from + half, count - half, result, error);
    }
};

PlantDatabase::PlantDatabase(std::unique_ptr<Impl> impl) : m(std::move(impl)) {}
PlantDatabase::~PlantDatabase() = default;

std::unique_ptr<PlantDatabase> PlantDatabase::Open(const std::string& url, std::string& error, Limits limits)
{
    if (!CheckDatabaseUrl(url, error))
        return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->secrets = SecretsIn(url);
    impl->limits = limits;
    if (!impl->Connect(url, error) || !impl->EnsureSchema(error))
        return nullptr;
    return std::unique_ptr<PlantDatabase>(new PlantDatabase(std::move(impl)));
}

bool PlantDatabase::Lost() const
{
    return m->lost;
}

bool PlantDatabase::Insert(std::span<const LogRecord> records, Result& result, std::string& error)
{
    result = Result{};
    error.clear();
    return records.empty() || m->Insert(records, 0, records.size(), result, error);
}
