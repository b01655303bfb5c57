// The plant database through PlantDatabase against a real server: the
// tables it makes, what a record becomes, the views, and every way the
// server can fail it.

#include "PlantTest.h"
#include "record/PlantDatabase.h"
#include "record/RecordForwarder.h"
#include "support/TempDir.h"

#include <atomic>
#include <mutex>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <thread>

using namespace std::chrono_literals;

namespace {

std::vector<LogRecord> Records(const std::vector<RecordFields>& fields)
{
    std::vector<LogRecord> records;
    for (const auto& f : fields) {
        LogRecord r;
        std::string reason;
        if (!ParseLogRecord(RecordLine(f), r, reason))
            throw std::logic_error(reason);
        records.push_back(r);
    }
    return records;
}

LogRecord Parsed(const std::string& line)
{
    LogRecord r;
    std::string reason;
    if (!ParseLogRecord(line, r, reason))
        throw std::logic_error(reason);
    return r;
}

// PlantDatabase::Insert, nothing when the batch failed.
std::optional<PlantDatabase::Result> Insert(PlantDatabase& db, std::span<const LogRecord> records, std::string& error)
{
    PlantDatabase::Result result;
    if (!db.Insert(records, result, error))
        return std::nullopt;
    EXPECT_EQ(result.done, records.size());
    return result;
}

std::unique_ptr<PlantDatabase> MustOpen(const std::string& url, PlantDatabase::Limits limits = {})
{
    std::string error;
    auto db = PlantDatabase::Open(url, error, limits);
    if (!db)
        throw std::runtime_error(error);
    return db;
}

// A session that holds the updates table locked until it goes: an insert
// waits for it, as for a server that has stopped answering.
class TableLock {
public:
    explicit TableLock(const std::string& url) : m_conn(PQconnectdb(url.c_str()))
    {
        PGresult* r = PQexec(m_conn, "BEGIN; LOCK TABLE updates IN ACCESS EXCLUSIVE MODE");
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (!ok)
            throw std::runtime_error(PQerrorMessage(m_conn));
    }
    ~TableLock() { PQfinish(m_conn); }

private:
    PGconn* m_conn;
};

// Waits until a statement of updater-cli waits for a lock.
bool InsertWaits(const PgServer& server)
{
    for (int k = 0; k < 600; ++k) {
        if (server.Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'updater-cli' "
                         "AND wait_event_type = 'Lock'") != "0")
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

} // namespace

TEST_F(PlantTest, TablesAreMadeOnceWithTheirVersionAndIndexes)
{
    MustOpen(server->Url());
    MustOpen(server->Url()); // finds them
    EXPECT_EQ(server->Query("SELECT version, revision FROM updater_schema"),
              (std::vector<std::vector<std::string>>{{"1", "2"}}));
    const std::string indexes = server->Value("SELECT string_agg(indexdef, '; ') FROM pg_indexes WHERE tablename = 'updates'");
    for (const char* column : {"(usb_serial)", "(sha256)", "(start_time)", "(id)"})
        EXPECT_NE(indexes.find(column), std::string::npos) << column << " in " << indexes;
    EXPECT_EQ(server->Value("SELECT count(*) FROM pg_views WHERE viewname IN "
                            "('station_hourly', 'file_devices', 'device_last_update', 'unsigned_updates')"),
              "4");
}

TEST_F(PlantTest, ARecordArrivesWithEveryFieldOnceHoweverOftenItIsSent)
{
    auto db = MustOpen(server->Url());
    RecordFields failed;
    failed.host = "";
    failed.usbSerial = "";
    failed.outcome = "failed";
    failed.exitStatus = 2;
    failed.message = "CRC error. File damaged.";
    const auto records = Records({RecordFields{}, failed});
    std::string error;
    auto result = Insert(*db, records, error);
    ASSERT_TRUE(result) << error;
    EXPECT_EQ(result->added, 2u);
    // Again, with a new one behind: only that one is new.
    auto more = records;
    more.push_back(Records({RecordFields{}})[0]);
    result = Insert(*db, more, error);
    ASSERT_TRUE(result) << error;
    EXPECT_EQ(result->added, 1u);
    EXPECT_EQ(server->Value("SELECT count(*) FROM updates"), "3");
    EXPECT_EQ(server->Value("SELECT count(*) FROM update_targets"), "6");

    const auto row = server->Query(
        "SELECT start_time AT TIME ZONE 'UTC', end_time AT TIME ZONE 'UTC', host, port, device, usb_serial, file, "
        "file_size, sha256, outcome, exit_status, message, record::text FROM updates WHERE id = '" + failed.id + "'")[0];
    const std::vector<std::string> expected{"2026-12-14 10:15:00", "2026-12-14 10:15:20.5", "NULL", "COM1",
                                            "/dev/ttyUSB0", "NULL", "fw.upd", "1234", "aa11", "failed", "2",
                                            "CRC error. File damaged."};
    for (size_t k = 0; k < expected.size(); ++k)
        EXPECT_EQ(row[k], expected[k]) << "column " << k;
    EXPECT_EQ(nlohmann::json::parse(row[12]), nlohmann::json::parse(records[1].json));
    EXPECT_EQ(server->Query("SELECT position, target_id, description, bytes, outcome FROM update_targets WHERE update_id = '"
                            + failed.id + "' ORDER BY position"),
              (std::vector<std::vector<std::string>>{{"1", "1", "Appl 1", "600", "updated"},
                                                     {"2", "2", "Appl 2", "17", "incomplete"}}));
}

TEST_F(PlantTest, ViewsAnswerThePlantsQuestions)
{
    auto db = MustOpen(server->Url());
    const auto at = [](const char* start, const char* host, const char* serial, const char* outcome, const char* sha) {
        RecordFields f;
        f.start = f.end = start;
        f.host = host;
        f.usbSerial = serial;
        f.outcome = outcome;
        f.exitStatus = std::string(outcome) == "updated" ? 0 : 2;
        f.sha256 = sha;
        return f;
    };
    const auto records = Records({
        at("2026-12-14T10:01:00Z", "a", "S1", "failed", "f1"),
        at("2026-12-14T10:05:00Z", "a", "S1", "updated", "f1"), // its second attempt: not a first pass
        at("2026-12-14T10:09:00Z", "a", "S2", "updated", "f1"),
        at("2026-12-14T10:20:00Z", "b", "S3", "updated", "f1"),
        at("2026-12-14T10:30:00Z", "b", "S4", "no answer", "f2"),
        at("2026-12-14T11:10:00Z", "a", "S5", "cancelled", "f2"),
        at("2026-12-14T11:40:00Z", "a", "S4", "updated", "f2"), // S4's first pass was at b
    });
    std::string error;
    ASSERT_TRUE(Insert(*db, records, error)) << error;

    EXPECT_EQ(server->Query("SET TIME ZONE 'UTC'; SELECT host, to_char(hour, 'HH24'), done, failed, cancelled, "
                            "first_pass_yield FROM station_hourly ORDER BY hour, host"),
              (std::vector<std::vector<std::string>>{{"a", "10", "2", "1", "0", "0.500"},
                                                     {"b", "10", "1", "1", "0", "0.500"},
                                                     {"a", "11", "1", "0", "1", "0.000"}}));
    EXPECT_EQ(server->Query("SELECT sha256, devices_updated, done, failed FROM file_devices ORDER BY sha256"),
              (std::vector<std::vector<std::string>>{{"f1", "3", "3", "1"}, {"f2", "1", "1", "1"}}));
    EXPECT_EQ(server->Query("SELECT usb_serial, host, outcome FROM device_last_update ORDER BY usb_serial"),
              (std::vector<std::vector<std::string>>{{"S1", "a", "updated"},
                                                     {"S2", "a", "updated"},
                                                     {"S3", "b", "updated"},
                                                     {"S4", "a", "updated"},
                                                     {"S5", "a", "cancelled"}}));
}

// A record the server will not take for what it holds, whatever the class of
// its error: named, and the records around it go in, in a batch of any size.
struct RefusedCase {
    const char* name;
    std::function<std::string()> line;
    const char* reason; // a part of what the server says
};

class PlantRefusedRecord : public PlantTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(PlantRefusedRecord, IsNamedAndTheOthersGoIn)
{
    auto db = MustOpen(server->Url());
    const LogRecord bad = Parsed(GetParam().line());
    for (const size_t size : {1u, 2u, 7u, 600u}) {
        std::vector<LogRecord> batch = Records(std::vector<RecordFields>(size - 1));
        batch.insert(batch.begin() + static_cast<std::ptrdiff_t>(size / 2), bad);
        std::string error;
        const auto result = Insert(*db, batch, error);
        ASSERT_TRUE(result) << size << ": " << error;
        EXPECT_EQ(result->added, size - 1) << size;
        ASSERT_EQ(result->refused.size(), 1u) << size;
        EXPECT_EQ(result->refused[0].index, size / 2) << size;
        EXPECT_NE(result->refused[0].reason.find(GetParam().reason), std::string::npos) << result->refused[0].reason;
        EXPECT_EQ(result->refused[0].reason.find('\n'), std::string::npos) << result->refused[0].reason;
        EXPECT_LE(result->refused[0].reason.size(), 310u);
    }
    EXPECT_EQ(server->Value("SELECT count(*) FROM updates"), "606");
    EXPECT_EQ(server->Value("SELECT count(*) FROM updates WHERE id = '" + bad.id + "'"), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantRefusedRecord,
    testing::Values(
        RefusedCase{"NulInText", [] { RecordFields f; f.message = "a \\u0000 in it"; return RecordLine(f); },
                    "unsupported Unicode escape sequence"},
        // No updater-cli writes one (SafeComment writes the six characters).
        RefusedCase{"NulInSignatureComment",
                    [] {
                        return WithFields(RecordLine(RecordFields{}),
                                          ",\"signature\":{\"key_id\":\"6B65ACFA90BDA6B0\",\"comment\":\"a \\u0000\"}");
                    },
                    "unsupported Unicode escape sequence"},
        RefusedCase{"DayThatIsNot", [] { RecordFields f; f.start = "2026-02-31T00:00:00Z"; return RecordLine(f); },
                    "date/time field value out of range"},
        RefusedCase{"SizeOutOfRange",
                    [] { return Replaced(RecordLine(RecordFields{}), "\"file_size\":1234", "\"file_size\":9223372036854775808"); },
                    "out of range for type bigint"},
        // Class 54 (a limit of the server), not 22 or 23.
        RefusedCase{"IndexRowTooLong", [] { RecordFields f; f.usbSerial = RandomText(12000); return RecordLine(f); },
                    "index row requires 12016 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlantTest, AServerThatFailsAsAWholeRefusesNoRecord)
{
    MustOpen(server->Url()); // the owner made the tables
    server->Query("CREATE ROLE clerk LOGIN PASSWORD 'Clerk-pw-0815'; "
                  "GRANT SELECT, INSERT ON updater_schema, updates TO clerk");
    auto db = MustOpen(server->Url(PgServer::kDatabase, "clerk", "Clerk-pw-0815"));
    for (const size_t size : {1u, 5u}) {
        const auto records = Records(std::vector<RecordFields>(size));
        PlantDatabase::Result result;
        std::string error;
        EXPECT_FALSE(db->Insert(records, result, error));
        EXPECT_EQ(error, "permission denied for table update_targets");
        EXPECT_EQ(result.done, 0u);
        EXPECT_TRUE(result.refused.empty());
        EXPECT_FALSE(db->Lost());
    }
    EXPECT_EQ(server->Value("SELECT count(*) FROM updates"), "0");
}

TEST_F(PlantTest, ARecordWhoseIdHoldsAnotherIsNamedAndTheStoredOneStays)
{
    auto db = MustOpen(server->Url());
    RecordFields first;
    first.message = "as it was";
    std::string error;
    ASSERT_TRUE(Insert(*db, Records({first}), error)) << error;
    RecordFields changed = first;
    changed.message = "as it was not";
    // The same record again, one with another record under its id, a new one.
    const auto batch = Records({first, RecordFields{}, changed});
    const auto result = Insert(*db, batch, error);
    ASSERT_TRUE(result) << error;
    EXPECT_EQ(result->added, 1u);
    EXPECT_EQ(result->differing, std::vector<size_t>{2});
    EXPECT_EQ(server->Value("SELECT message FROM updates WHERE id = '" + first.id + "'"), "as it was");
}

TEST_F(PlantTest, TextIsSentAsUtf8ToADatabaseOfAnotherEncoding)
{
    server->Query("CREATE DATABASE latin ENCODING 'LATIN1' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'", "postgres");
    auto db = MustOpen(server->Url("latin"));
    RecordFields german, euro;
    german.host = "Prüfplatz-3";
    euro.host = "Prüfplatz-€"; // LATIN1 has no euro sign
    std::string error;
    const auto result = Insert(*db, Records({german, euro, RecordFields{}}), error);
    ASSERT_TRUE(result) << error;
    EXPECT_EQ(result->added, 2u);
    ASSERT_EQ(result->refused.size(), 1u);
    EXPECT_EQ(result->refused[0].index, 1u);
    EXPECT_NE(result->refused[0].reason.find("has no equivalent in encoding \"LATIN1\""), std::string::npos)
        << result->refused[0].reason;
    // Asked in terms of no encoding: U&'\00FC' is the u with umlaut in any.
    EXPECT_EQ(server->Value("SELECT id FROM updates WHERE host = U&'Pr\\00FCfplatz-3'", "latin"), german.id);
    EXPECT_EQ(server->Value("SELECT encode(convert_to(record->>'host', 'UTF8'), 'hex') FROM updates WHERE id = '"
                                + german.id + "'",
                            "latin"),
              "5072c3bc66706c61747a2d33"); // Prüfplatz-3 in UTF-8
}

TEST_F(PlantTest, TheServersNoticesGoToTheCallerAndHarmlessOnesNowhere)
{
    // Tables another station made while this one looked: "already exists,
    // skipping" for each. And a plant's trigger that says things.
    MustOpen(server->Url());
    server->Query("DROP TABLE updater_schema; "
                  "CREATE FUNCTION shout() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                  "RAISE WARNING E'\\x1b]0;owned\\x07\\x1b[2Jloud\\nsecond line'; RETURN NEW; END $$; "
                  "CREATE TRIGGER shout BEFORE INSERT ON updates FOR EACH ROW EXECUTE FUNCTION shout()");
    std::vector<std::string> notices;
    PlantDatabase::Limits limits;
    limits.notice = [&](const std::string& text) { notices.push_back(text); };
    testing::internal::CaptureStderr();
    auto db = MustOpen(server->Url(), limits);
    const auto afterOpen = notices;
    std::string error;
    const auto result = Insert(*db, Records({RecordFields{}}), error);
    const std::string stderrText = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << error;
    EXPECT_TRUE(afterOpen.empty()) << afterOpen[0];
    EXPECT_EQ(notices, (std::vector<std::string>{"the server says (WARNING): \x1b]0;owned\x07\x1b[2Jloud; second line"}));
    EXPECT_EQ(stderrText, "");
}

TEST_F(PlantTest, AForwarderGoesOnPastARecordTheServerRefuses)
{
    std::mutex lock;
    std::vector<std::string> notices;
    std::string error;
    auto forwarder = RecordForwarder::Start(
        server->Url(),
        [&](const std::string& text) {
            std::lock_guard guard(lock);
            notices.push_back(text);
        },
        error);
    ASSERT_TRUE(forwarder) << error;
    RecordFields tooLong;
    tooLong.usbSerial = RandomText(12000); // class 54
    const RecordFields before, after;
    forwarder->Submit(RecordLine(before));
    forwarder->Submit(RecordLine(tooLong));
    forwarder->Submit(RecordLine(after));
    EXPECT_EQ(forwarder->Finish(60s), 0u); // nothing waits: the refused one is in the log only
    EXPECT_EQ(forwarder->Refused(), 1u);
    EXPECT_EQ(server->Value("SELECT string_agg(id::text, ',' ORDER BY start_time, id) FROM updates"),
              std::min(before.id, after.id) + "," + std::max(before.id, after.id));
    EXPECT_EQ(forwarder->Problem(), "");
    EXPECT_NE(forwarder->FirstRefusal().find("the server refused one: index row requires"), std::string::npos)
        << forwarder->FirstRefusal();
    EXPECT_NE(FinishForwarding(*forwarder, "st.log").find(": 2 records sent; 1 refused (the server refused one: index row requires"),
              std::string::npos)
        << FinishForwarding(*forwarder, "st.log");
    std::lock_guard guard(lock);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].rfind("the server refused the record " + tooLong.id + " (index row requires", 0), 0u) << notices[0];
}

TEST_F(PlantTest, AServerThatNeverAnswersIsGivenUpSayingHowLongItWasWaitedFor)
{
    TempDir dir;
    SilentServer silent(dir.Path());
    std::atomic<bool> abort{false};
    std::thread end([&] {
        std::this_thread::sleep_for(2700ms);
        abort = true;
    });
    std::string error;
    const auto db = PlantDatabase::Open(silent.Url(), error, PlantDatabase::Limits{60s, &abort, {}});
    end.join();
    EXPECT_FALSE(db);
    EXPECT_EQ(error, "no answer from the server within 3 s; given up as the program ends");
}

TEST_F(PlantTest, AConnectionLostInTheMiddleOfABatchLosesNothing)
{
    auto db = MustOpen(server->Url());
    std::vector<RecordFields> fields(500);
    const auto records = Records(fields);
    std::string error;
    std::optional<PlantDatabase::Result> result;
    {
        TableLock lock(server->Url());
        std::thread insert([&] { result = Insert(*db, records, error); });
        const bool waits = InsertWaits(*server);
        server->Kill();
        insert.join();
        ASSERT_TRUE(waits);
    }
    ASSERT_FALSE(result);
    EXPECT_TRUE(db->Lost());
    EXPECT_NE(error.find("server closed the connection unexpectedly"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;

    server->Start();
    db = MustOpen(server->Url());
    result = Insert(*db, records, error);
    ASSERT_TRUE(result) << error;
    EXPECT_EQ(result->added, records.size());
    EXPECT_EQ(server->Value("SELECT count(*) FROM updates"), "500");
}

TEST_F(PlantTest, AServerThatStopsAnsweringIsGivenUpAtTheTimeLimit)
{
    auto db = MustOpen(server->Url(), PlantDatabase::Limits{2s, nullptr, {}});
    TableLock lock(server->Url());
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(Insert(*db, Records({RecordFields{}}), error));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(error, "no answer from the server within 2 s");
    EXPECT_TRUE(db->Lost());
}

struct RefusalCase {
    const char* name;
    // The URL to open, given the test's server.
    std::function<std::string(PgServer&)> url;
    const char* reason; // a part of the one line that says why
};

class PlantRefusal : public PlantTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(PlantRefusal, SaysWhyInOneLineWithoutThePassword)
{
    const std::string url = GetParam().url(*server);
    std::string error;
    EXPECT_FALSE(PlantDatabase::Open(url, error));
    EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    for (const char* password : {PgServer::kPassword, "Wrong-pw-4711", "Clerk-pw-0815"})
        EXPECT_EQ(error.find(password), std::string::npos) << error;
    EXPECT_EQ(MaskDatabaseUrl(url).find("-pw-"), std::string::npos) << MaskDatabaseUrl(url);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantRefusal,
    testing::Values(
        RefusalCase{"WrongPassword", [](PgServer& s) { return s.Url(PgServer::kDatabase, "Wrong-pw-4711"); },
                    "password authentication failed for user \"plant\""},
        RefusalCase{"MissingDatabase", [](PgServer& s) { return s.Url("nosuchdb"); }, "database \"nosuchdb\" does not exist"},
        RefusalCase{"UnknownHost",
                    [](PgServer&) { return std::string("postgresql://plant:Wrong-pw-4711@no-such-host.invalid/updates"); },
                    "could not translate host name \"no-such-host.invalid\""},
        RefusalCase{"RefusingServer",
                    [](PgServer&) { return std::string("postgresql://plant:Wrong-pw-4711@127.0.0.1:1/updates"); },
                    "Connection refused"},
        RefusalCase{"NoRightToMakeTheTables",
                    [](PgServer& s) {
                        s.Query("CREATE ROLE clerk LOGIN PASSWORD 'Clerk-pw-0815'");
                        return s.Url(PgServer::kDatabase, "clerk", "Clerk-pw-0815");
                    },
                    "this user may not make them (permission denied for schema public)"},
        RefusalCase{"NoRightToReadTheTables",
                    [](PgServer& s) {
                        MustOpen(s.Url()); // the owner made them
                        s.Query("CREATE ROLE clerk LOGIN PASSWORD 'Clerk-pw-0815'");
                        return s.Url(PgServer::kDatabase, "clerk", "Clerk-pw-0815");
                    },
                    "permission denied for table updater_schema"}),
    [](const auto& info) { return std::string(info.param.name); });
