// Who signed each file sent, as the plant database keeps it: the columns
// taken from the record whichever station wrote it, the view of what went out
// without a trusted signature, and tables of version 1 (made by an older
// updater-cli, written to by older stations) brought to version 2.

#include "CliTest.h"
#include "PlantSchemaVersion1.h"
#include "PlantTest.h"
#include "record/PlantDatabase.h"
#include "record/RecordForwarder.h"

#include <filesystem>
#include <libpq-fe.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

using namespace std::chrono_literals;

namespace {

const std::string kKeyId = "6B65ACFA90BDA6B0";
const std::string kFixtures = std::string(UPDATER_FIXTURES_DIR) + "/signature/";

// The record's "signature" field: a key and its comment as the log writes
// them (JSON-quoted), or `json` as it stands ("null").
std::string SignatureField(const std::string& keyId, const std::string& comment)
{
    return ",\"signature\":{\"key_id\":\"" + keyId + "\",\"comment\":" + nlohmann::json(comment).dump() + "}";
}

// A record of a file refused before the port opened: nothing reached the device.
std::string RefusedRecord(const std::string& error)
{
    RecordFields f;
    f.outcome = "failed";
    f.exitStatus = 2;
    f.message = "refused";
    std::string line = RecordLine(f);
    line = Replaced(Replaced(line, "\"bytes\":600", "\"bytes\":0"), "\"bytes\":17", "\"bytes\":0");
    return WithFields(line, ",\"signature\":null,\"error\":\"" + error + "\"");
}

struct SignatureCase {
    const char* name;
    std::string line;
    // signed, signature_key_id, signature_comment as the server gives them.
    std::vector<std::string> columns;
    bool unsignedUpdate; // listed in unsigned_updates
};

// What a comment may hold once SafeComment made it safe: quotes, backslashes,
// SQL, the six characters it writes for a NUL, text of any script.
const std::string kHostileComment = R"(say "hi" \ C:\fw\2.1 \u0000 \\u0000 x'); DROP TABLE updates; -- Größe 🔥)";

std::vector<SignatureCase> Cases()
{
    return {
        {"SignedByATrustedKey",
         WithFields(RecordLine(RecordFields{}), SignatureField(kKeyId, "Example firmware 1.0, approved QA 2026-12-10")),
         {"t", kKeyId, "Example firmware 1.0, approved QA 2026-12-10"},
         false},
        {"HostileComment", WithFields(RecordLine(RecordFields{}), SignatureField(kKeyId, kHostileComment)),
         {"t", kKeyId, kHostileComment},
         false},
        {"SentUnsigned", WithFields(RecordLine(RecordFields{}), ",\"signature\":null"), {"f", "NULL", "NULL"}, true},
        // A failed transfer that had sent some of the file.
        {"SentUnsignedAndFailed",
         [] {
             RecordFields f;
             f.outcome = "failed";
             return WithFields(RecordLine(f), ",\"signature\":null");
         }(),
         {"f", "NULL", "NULL"},
         true},
        {"OfAReleaseBeforeSignatures", RecordLine(RecordFields{}), {"NULL", "NULL", "NULL"}, true},
        {"RefusedForItsSignature", RefusedRecord("signature_invalid"), {"f", "NULL", "NULL"}, false},
        {"RefusedWithoutASignature", RefusedRecord("signature_missing"), {"f", "NULL", "NULL"}, false},
    };
}

std::string IdOf(const std::string& line)
{
    return nlohmann::json::parse(line)["id"].get<std::string>();
}

// Each case's row as stored, and the view's rows by id.
void ExpectStored(const PgServer& server, const std::string& database, const std::vector<SignatureCase>& cases)
{
    for (const auto& c : cases) {
        const auto rows = server.Query("SELECT signed, signature_key_id, signature_comment FROM updates WHERE id = '"
                                           + IdOf(c.line) + "'",
                                       database);
        ASSERT_EQ(rows.size(), 1u) << database << ": " << c.name;
        EXPECT_EQ(rows[0], c.columns) << database << ": " << c.name;
        EXPECT_EQ(server.Value("SELECT count(*) FROM unsigned_updates WHERE id = '" + IdOf(c.line) + "'", database),
                  c.unsignedUpdate ? "1" : "0")
            << database << ": " << c.name;
    }
}

// A connection of the test's own, as an older station would hold it.
class Connection {
public:
    explicit Connection(const std::string& url) : m_conn(PQconnectdb(url.c_str()))
    {
        if (PQstatus(m_conn) != CONNECTION_OK)
            throw std::runtime_error(PQerrorMessage(m_conn));
    }
    ~Connection() { PQfinish(m_conn); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The first value `sql` gives with `param` as $1 (when given).
    std::string Value(const char* sql, const std::string* param = nullptr)
    {
        const char* values[] = {param ? param->c_str() : nullptr};
        PGresult* r = PQexecParams(m_conn, sql, param ? 1 : 0, nullptr, values, nullptr, nullptr, 0);
        const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
        const std::string value = ok ? PQgetvalue(r, 0, 0) : PQresultErrorMessage(r);
        PQclear(r);
        if (!ok)
            throw std::runtime_error(value);
        return value;
    }

private:
    PGconn* m_conn;
};

// What a station of version 1 does with a batch: checks the version as it
// does, then its insert. How many went in.
std::string InsertAsVersion1(const std::string& url, const std::vector<std::string>& lines)
{
    Connection conn(url);
    if (std::atoi(conn.Value(kVersion1VersionSql).c_str()) > 1)
        throw std::runtime_error("a station of version 1 refuses these tables");
    std::string batch = "[";
    for (const auto& line : lines)
        batch += (batch.size() > 1 ? "," : "") + line;
    batch += "]";
    return conn.Value(kVersion1InsertSql, &batch);
}

std::unique_ptr<PlantDatabase> OpenTelling(const std::string& url, std::vector<std::string>& notices)
{
    PlantDatabase::Limits limits;
    limits.notice = [&](const std::string& text) { notices.push_back(text); };
    std::string error;
    auto db = PlantDatabase::Open(url, error, limits);
    if (!db)
        throw std::runtime_error(error);
    return db;
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

} // namespace

TEST_F(PlantTest, WhoSignedEachFileArrivesByLogPushAndByTheForwarder)
{
    const auto cases = Cases();
    TempDir dir;
    std::string lines;
    for (const auto& c : cases)
        lines += c.line + "\n";
    const std::string log = dir.Write("station.log", lines);
    const RunResult push = Cli({"log", "push", log, "--db", server->Url()});
    ASSERT_EQ(push.status, 0) << push.err;
    ExpectStored(*server, PgServer::kDatabase, cases);

    server->Query("CREATE DATABASE forwarded", "postgres");
    std::string error;
    auto forwarder = RecordForwarder::Start(server->Url("forwarded"), {}, error);
    ASSERT_TRUE(forwarder) << error;
    for (const auto& c : cases)
        forwarder->Submit(c.line);
    ASSERT_EQ(forwarder->Finish(60s), 0u) << forwarder->Problem();
    EXPECT_EQ(forwarder->Refused(), 0u) << forwarder->FirstRefusal();
    ExpectStored(*server, "forwarded", cases);
}

TEST_F(PlantTest, FlashRecordsWhoSignedTheFileItSentAndTheViewListsTheUnsignedOne)
{
    TempDir dir;
    const std::string file = ReadWholeFile(kExampleFile);
    WriteFile(dir.Path() + "release/fw.upd", file);
    WriteFile(dir.Path() + "release/fw.upd.minisig", ReadWholeFile(kFixtures + "example.upd.minisig"));
    WriteFile(dir.Path() + "bench/fw.upd", file); // no signature beside it
    WriteFile(dir.Path() + "keys/firmware-updater/trusted-keys/release.pub", ReadWholeFile(kFixtures + "release.pub"));
    std::filesystem::create_directories(dir.Path() + "nokeys");
    const std::string log = dir.Path() + "flash.log";
    const auto flash = [&](const std::string& updateFile, const std::string& config) {
        SimChild device;
        return Cli({"flash", dir.Path() + updateFile, "--port", device.Path(), "--log", log, "--db", server->Url()},
                   {{"XDG_CONFIG_HOME", dir.Path() + config}});
    };
    const RunResult signedRun = flash("release/fw.upd", "keys");
    EXPECT_EQ(signedRun.status, 0) << signedRun.err;
    const RunResult refused = flash("bench/fw.upd", "keys");
    EXPECT_NE(refused.status, 0) << refused.err;
    const RunResult unsignedRun = flash("bench/fw.upd", "nokeys");
    EXPECT_EQ(unsignedRun.status, 0) << unsignedRun.err;

    const auto lines = LogLines(log);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1]["error"], "signature_missing");
    const auto row = [&](const nlohmann::json& line) {
        return server->Query("SELECT signed, signature_key_id, signature_comment FROM updates WHERE id = '"
                             + line["id"].get<std::string>() + "'")[0];
    };
    EXPECT_EQ(row(lines[0]), (std::vector<std::string>{"t", kKeyId, "Example firmware 1.0, approved QA 2026-12-10"}));
    EXPECT_EQ(row(lines[1]), (std::vector<std::string>{"f", "NULL", "NULL"}));
    EXPECT_EQ(row(lines[2]), (std::vector<std::string>{"f", "NULL", "NULL"}));
    EXPECT_EQ(server->Query("SELECT id, file, outcome, signed FROM unsigned_updates"),
              (std::vector<std::vector<std::string>>{
                  {lines[2]["id"].get<std::string>(), dir.Path() + "bench/fw.upd", "updated", "f"}}));
}

TEST_F(PlantTest, TablesOfVersion1AreMigratedOnceAndOlderStationsGoOnWritingToThem)
{
    server->Query(kVersion1SchemaSql);
    const auto cases = Cases();
    std::vector<std::string> lines;
    for (const auto& c : cases)
        lines.push_back(c.line);
    // Rows of every kind were there before: a newer station may have written
    // to the older tables (whole lines, "signature" and all).
    ASSERT_EQ(InsertAsVersion1(server->Url(), lines), std::to_string(lines.size()));

    // Stations that connect at once migrate once, and say nothing of it: all
    // of them find version 1, then wait for the one that holds the lock.
    Connection holder(server->Url());
    holder.Value("SELECT pg_advisory_lock(7387264001) IS NULL"); // the tables' lock
    std::mutex lock;
    std::vector<std::string> notices, errors;
    std::vector<std::thread> stations;
    for (int k = 0; k < 4; ++k)
        stations.emplace_back([&] {
            std::vector<std::string> told;
            try {
                OpenTelling(server->Url(), told);
            } catch (const std::runtime_error& e) {
                told.push_back(std::string("error: ") + e.what());
            }
            std::lock_guard guard(lock);
            notices.insert(notices.end(), told.begin(), told.end());
        });
    const auto waiting = [&] {
        return server->Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'updater-cli' "
                             "AND wait_event = 'advisory'");
    };
    for (int k = 0; k < 600 && waiting() != "4"; ++k)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(waiting(), "4");
    holder.Value("SELECT pg_advisory_unlock(7387264001)");
    for (auto& s : stations)
        s.join();
    EXPECT_TRUE(notices.empty()) << notices[0];
    EXPECT_EQ(server->Query("SELECT version, revision FROM updater_schema"),
              (std::vector<std::vector<std::string>>{{"1", "2"}}));
    ExpectStored(*server, PgServer::kDatabase, cases);

    // A station of version 1 still takes the tables, and its rows get the
    // columns from what it sends.
    const std::vector<SignatureCase> later{
        {"SignedFromAnOlderStationsInsert", WithFields(RecordLine(RecordFields{}), SignatureField(kKeyId, "c")),
         {"t", kKeyId, "c"},
         false},
        {"OlderStationsOwn", RecordLine(RecordFields{}), {"NULL", "NULL", "NULL"}, true},
    };
    ASSERT_EQ(InsertAsVersion1(server->Url(), {later[0].line, later[1].line}), "2");
    ExpectStored(*server, PgServer::kDatabase, later);

    // Opened again: nothing to do.
    notices.clear();
    auto db = OpenTelling(server->Url(), notices);
    EXPECT_TRUE(notices.empty()) << notices[0];
    EXPECT_EQ(server->Value("SELECT count(*) FROM updates"), std::to_string(cases.size() + later.size()));
}

TEST_F(PlantTest, AStationThatMayOnlyInsertWritesToTablesOfVersion1UntilTheOwnerMigratesThem)
{
    server->Query(kVersion1SchemaSql);
    server->Query("CREATE ROLE clerk LOGIN PASSWORD 'Clerk-pw-0815'; "
                  "GRANT SELECT, INSERT ON updater_schema, updates, update_targets TO clerk");
    const std::string clerk = server->Url(PgServer::kDatabase, "clerk", "Clerk-pw-0815");
    std::vector<std::string> notices;
    auto db = OpenTelling(clerk, notices);
    EXPECT_EQ(notices, (std::vector<std::string>{
                           "the database's updater tables are of version 1 and this user may not bring them to version 2 "
                           "(must be owner of table updater_schema): records go in all the same; let the database's "
                           "owner run updater-cli log push once"}));
    const std::string line = WithFields(RecordLine(RecordFields{}), SignatureField(kKeyId, "QA"));
    LogRecord record;
    std::string error;
    ASSERT_TRUE(ParseLogRecord(line, record, error)) << error;
    PlantDatabase::Result result;
    ASSERT_TRUE(db->Insert({&record, 1}, result, error)) << error;
    EXPECT_EQ(result.added, 1u);

    notices.clear();
    OpenTelling(server->Url(), notices); // the owner
    EXPECT_TRUE(notices.empty()) << notices[0];
    EXPECT_EQ(server->Value("SELECT signature_comment FROM updates WHERE id = '" + record.id + "'"), "QA");
    OpenTelling(clerk, notices);
    EXPECT_TRUE(notices.empty()) << notices[0];
}

// The two numbers of updater_schema: "version", the oldest tables whose
// programs may write these; "revision", what they are.
struct SchemaNumbersCase {
    const char* name;
    const char* change; // SQL on tables of this version
    const char* error;  // empty: opened
    const char* after;  // version and revision then
};

class PlantSchemaNumbers : public PlantTest, public testing::WithParamInterface<SchemaNumbersCase> {};

TEST_P(PlantSchemaNumbers, SayWhetherTheTablesAreOpened)
{
    {
        std::string error;
        ASSERT_TRUE(PlantDatabase::Open(server->Url(), error)) << error;
    }
    server->Query(GetParam().change);
    std::string error;
    const bool opened = PlantDatabase::Open(server->Url(), error) != nullptr;
    EXPECT_EQ(opened, *GetParam().error == 0) << error;
    EXPECT_EQ(error, GetParam().error);
    EXPECT_EQ(server->Value("SELECT coalesce(string_agg(version || ',' || coalesce(revision::text, '-'), ';'), '') "
                            "FROM updater_schema"),
              GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantSchemaNumbers,
    testing::Values(
        SchemaNumbersCase{"ThisVersion", "SELECT 1", "", "1,2"},
        SchemaNumbersCase{"LaterThatWeMayWrite", "UPDATE updater_schema SET revision = 3", "", "1,3"},
        SchemaNumbersCase{"LaterThatWeMayNotWrite", "UPDATE updater_schema SET version = 3, revision = 3",
                          "the database's updater tables are of version 3, which this updater-cli's (2) cannot write "
                          "to: use a newer updater-cli",
                          "3,3"},
        SchemaNumbersCase{"NoVersion", "DELETE FROM updater_schema",
                          "the database's table updater_schema holds no version: it was not made by updater-cli", ""}),
    [](const auto& info) { return std::string(info.param.name); });
