// The plant database through libpq. Every wait (connecting, sending, the
// answer) polls the socket in short steps so that a time limit or the
// program's end gives it up: a server that hangs never holds a station.

#include "record/PlantDatabase.h"

#include "record/DatabaseUrl.h"
#include "record/PlantSchema.h"

#include <cerrno>
#include <cstring>
#include <libpq-fe.h>
#include <poll.h>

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

} // namespace

struct PlantDatabase::Impl {
    PGconn* conn = nullptr;
    std::vector<std::string> secrets;
    Limits limits;
    bool lost = false;

    ~Impl()
    {
        if (conn)
            PQfinish(conn);
    }

    std::string Error(const std::string& text) const { return ScrubSecrets(OneLine(text), secrets); }

    // Waits until the socket can be read (or written), the deadline passes or
    // the program ends. False with `error` set for the last two.
    bool WaitSocket(bool forWrite, Clock::time_point deadline, std::string& error)
    {
        for (;;) {
            if (limits.abort && *limits.abort) {
                error = "given up: the program ends";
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
        // Ours come first: what the URL says overrides them.
        const char* keys[] = {"application_name", "keepalives_idle", "keepalives_interval", "keepalives_count",
                              "dbname", nullptr};
        const char* values[] = {"updater-cli", "10", "5", "3", url.c_str(), nullptr};
        conn = PQconnectStartParams(keys, values, 1);
        if (!conn) {
            error = "cannot connect: out of memory";
            return false;
        }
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
        Result version;
        if (!Exec("SELECT max(version) FROM updater_schema", nullptr, version, error))
            return false;
        const int v = PQgetisnull(version.res, 0, 0) ? 0 : std::atoi(PQgetvalue(version.res, 0, 0));
        if (v > kPlantSchemaVersion) {
            error = "the database's updater tables are of version " + std::to_string(v) + ", newer than this updater-cli's ("
                    + std::to_string(kPlantSchemaVersion) + "): use a newer updater-cli";
            return false;
        }
        if (v < 1) {
            error = "the database's table updater_schema holds no version: it was not made by updater-cli";
            return false;
        }
        return true;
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

std::optional<PlantDatabase::Result> PlantDatabase::Insert(std::span<const LogRecord> records, std::string& error)
{
    Result result;
    if (records.empty())
        return result;
    const auto batchOf = [](std::span<const LogRecord> part) {
        std::string json = "[";
        for (const auto& r : part)
            json += (json.size() > 1 ? "," : "") + r.json;
        return json + "]";
    };
    std::string state;
    {
        const std::string batch = batchOf(records);
        Impl::Result res;
        if (m->Exec(kPlantInsertSql, &batch, res, error, &state)) {
            result.added = std::strtoull(PQgetvalue(res.res, 0, 0), nullptr, 10);
            return result;
        }
    }
    // A value the server will not take (class 22: data, 23: a constraint)
    // fails the whole statement: find the record, and let the others in.
    const auto isDataError = [](const std::string& s) { return s.rfind("22", 0) == 0 || s.rfind("23", 0) == 0; };
    if (m->lost || !isDataError(state))
        return std::nullopt;
    for (size_t k = 0; k < records.size(); ++k) {
        const std::string one = batchOf(records.subspan(k, 1));
        Impl::Result res;
        state.clear();
        if (m->Exec(kPlantInsertSql, &one, res, error, &state)) {
            result.added += std::strtoull(PQgetvalue(res.res, 0, 0), nullptr, 10);
            continue;
        }
        if (m->lost || !isDataError(state))
            return std::nullopt;
        result.refused.push_back({k, error});
    }
    error.clear();
    return result;
}
