// The plant database through PlantDatabase against a real server: the
// tables it makes, what a record becomes, the views, and every way the
// server can fail it.

#include "PlantTest.h"
#include "record/PlantDatabase.h"

#include <atomic>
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
    EXPECT_EQ(server->Value("SELECT string_agg(version::text, ',') FROM updater_schema"), "1");
    const std::string indexes = server->Value("SELECT string_agg(indexdef, '; ') FROM pg_indexes WHERE tablename = 'updates'");
    for (const char* column : {"(usb_serial)", "(sha256)", "(start_time)", "(id)"})
        EXPECT_NE(indexes.find(column), std::string::npos) << column << " in " << indexes;
    EXPECT_EQ(server->Value("SELECT count(*) FROM pg_views WHERE viewname IN "
                            "('station_hourly', 'file_devices', 'device_last_update')"),
              "3");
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
    auto result = db->Insert(records, error);
    ASSERT_TRUE(result) << error;
    EXPECT_EQ(result->added, 2u);
    // Again, with a new one behind: only that one is new.
    auto more = records;
    more.push_back(Records({RecordFields{}})[0]);
    result = db->Insert(more, error);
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
    ASSERT_TRUE(db->Insert(records, error)) << error;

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

TEST_F(PlantTest, ARecordTheServerRefusesIsNamedAndTheOthersGoIn)
{
    auto db = MustOpen(server->Url());
    RecordFields nul;
    nul.message = "a \\u0000 in it"; // JSON allows it; PostgreSQL's jsonb does not
    RecordFields lateFebruary;
    lateFebruary.start = "2026-02-30T10:00:00Z";
    const auto records = Records({RecordFields{}, nul, RecordFields{}, lateFebruary});
    std::string error;
    const auto result = db->Insert(records, error);
    ASSERT_TRUE(result) << error;
    EXPECT_EQ(result->added, 2u);
    ASSERT_EQ(result->refused.size(), 2u);
    EXPECT_EQ(result->refused[0].index, 1u);
    EXPECT_EQ(result->refused[1].index, 3u);
    for (const auto& refused : result->refused)
        EXPECT_EQ(refused.reason.find('\n'), std::string::npos) << refused.reason;
    EXPECT_EQ(server->Value("SELECT count(*) FROM updates"), "2");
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
        std::thread insert([&] { result = db->Insert(records, error); });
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
    result = db->Insert(records, error);
    ASSERT_TRUE(result) << error;
    EXPECT_EQ(result->added, records.size());
    EXPECT_EQ(server->Value("SELECT count(*) FROM updates"), "500");
}

TEST_F(PlantTest, AServerThatStopsAnsweringIsGivenUpAtTheTimeLimit)
{
    auto db = MustOpen(server->Url(), PlantDatabase::Limits{2s, nullptr});
    TableLock lock(server->Url());
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(db->Insert(Records({RecordFields{}}), error));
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
