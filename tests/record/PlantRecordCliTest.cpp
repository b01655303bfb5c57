// updater-cli with the plant database, run as a station runs it: flash and
// station feed the server from their log while it comes and goes, and log
// push sends a log afterwards.

#include "CliTest.h"
#include "PlantTest.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

using namespace std::chrono_literals;

namespace {

std::set<std::string> LogIds(const std::string& path)
{
    std::set<std::string> ids;
    for (const auto& line : LogLines(path))
        ids.insert(line["id"].get<std::string>());
    return ids;
}

std::set<std::string> DatabaseIds(const PgServer& server)
{
    std::set<std::string> ids;
    for (const auto& row : server.Query("SELECT id FROM updates"))
        ids.insert(row[0]);
    return ids;
}

bool WaitForRecords(const PgServer& server, size_t count)
{
    for (int k = 0; k < 1200; ++k) {
        try {
            if (server.Value("SELECT count(*) FROM updates") == std::to_string(count))
                return true;
        } catch (const std::runtime_error&) {
            // not made yet
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A device plugged in on the station's port.
std::unique_ptr<SimChild> PlugIn(const std::string& port)
{
    return std::make_unique<SimChild>(std::vector<std::string>{"--link", port});
}

// A station on one port, flashing the example file, fed to the database.
class StationRun {
public:
    StationRun(const TempDir& dir, const std::string& url)
        : port(dir.Path() + "ttyStation"), log(dir.Path() + "station.log"),
          station({kCli, "station", kExampleFile, "--port", port, "--log", log, "--db", url, "--gone-after", "1"})
    {
    }

    // Flashes one more device; true when the station is ready for the next.
    bool FlashOne()
    {
        const size_t waited = Count(station.Err(), port + ": waiting for an adapter\n");
        auto device = PlugIn(port);
        if (device->Wait(30s) != 0)
            return false;
        return station.WaitUntil([&] { return Count(station.Err(), port + ": waiting for an adapter\n") > waited; }, 30s);
    }

    const std::string port, log;
    ChildProcess station;
};

} // namespace

TEST_F(PlantTest, FlashSendsItsRecordWithEveryField)
{
    TempDir dir;
    SimChild device;
    const std::string log = dir.Path() + "flash.log";
    const RunResult r = Cli({"flash", kExampleFile, "--port", device.Path(), "--log", log, "--db", server->Url(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "password=***: 1 record sent")) << r.err;
    EXPECT_FALSE(Contains(r.out + r.err, PgServer::kPassword));
    const auto lines = LogLines(log);
    ASSERT_EQ(lines.size(), 1u);
    const auto& line = lines[0];
    EXPECT_EQ(nlohmann::json::parse(r.out)["id"], line["id"]); // the same record in JSON and in the log

    const auto row = server->Query("SELECT id, to_char(start_time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), "
                                   "to_char(end_time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), host, port, "
                                   "device, usb_serial, file, file_size, sha256, outcome, exit_status, message, record::text "
                                   "FROM updates")[0];
    const auto text = [](const nlohmann::json& v) {
        return v.is_null() ? std::string("NULL") : v.is_string() ? v.get<std::string>() : v.dump();
    };
    const char* fields[] = {"id", "start", "end", "host", "port", "device", "usb_serial", "file", "file_size",
                            "sha256", "outcome", "exit_status", "message"};
    for (size_t k = 0; k < std::size(fields); ++k)
        EXPECT_EQ(row[k], text(line[fields[k]])) << fields[k];
    EXPECT_EQ(nlohmann::json::parse(row[13]), line);
    const auto targets = server->Query("SELECT target_id, description, bytes, outcome FROM update_targets ORDER BY position");
    ASSERT_EQ(targets.size(), line["targets"].size());
    for (size_t k = 0; k < targets.size(); ++k)
        EXPECT_EQ(targets[k], (std::vector<std::string>{text(line["targets"][k]["id"]), text(line["targets"][k]["description"]),
                                                        text(line["targets"][k]["bytes"]),
                                                        text(line["targets"][k]["outcome"])}));
}

TEST_F(PlantTest, LogPushTwiceGivesEachRecordOnce)
{
    TempDir dir;
    std::string lines;
    for (int k = 0; k < 2500; ++k)
        lines += RecordLine(RecordFields{}) + "\n";
    const std::string log = dir.Write("station.log", lines);
    const RunResult first = Cli({"log", "push", log, "--db", server->Url(), "--batch", "1000"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, log + ": 2500 records new in the database, 0 there already\n");
    const RunResult second = Cli({"log", "push", log, "--db", server->Url()});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, log + ": 0 records new in the database, 2500 there already\n");
    EXPECT_EQ(server->Value("SELECT count(*) FROM updates"), "2500");
    EXPECT_EQ(server->Value("SELECT count(*) FROM update_targets"), "5000");
    EXPECT_EQ(DatabaseIds(*server), LogIds(log));
}

TEST_F(PlantTest, LogPushTakesRecordsWithAndWithoutFormatAndError)
{
    // A log begun by a release that wrote neither "format" nor "error",
    // continued by this one.
    TempDir dir;
    const std::string log = dir.Write("station.log", RecordLine(RecordFields{}) + "\n");
    const RunResult flash = Cli({"flash", kExampleFile, "--port", "/nonexistent/ttyX", "--log", log});
    ASSERT_EQ(flash.status, 2) << flash.err;
    const auto lines = LogLines(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_FALSE(lines[0].contains("format"));
    EXPECT_EQ(lines[1]["format"], 1);
    const RunResult r = Cli({"log", "push", log, "--db", server->Url()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, log + ": 2 records new in the database, 0 there already\n");
    // The new fields live in the stored record, where a query finds them.
    EXPECT_EQ(server->Value("SELECT string_agg(coalesce(record->>'error', '-') || ' ' || coalesce(record->>'format', '-'), ','"
                            " ORDER BY id) FROM updates"),
              lines[0]["id"] < lines[1]["id"] ? "- -,port_missing 1" : "port_missing 1,- -");
}

TEST_F(PlantTest, ATornLineIsNamedWithItsNumberAndSkipped)
{
    TempDir dir;
    const std::string whole = RecordLine(RecordFields{});
    const std::string log =
        dir.Write("station.log", RecordLine(RecordFields{}) + "\n" + whole.substr(0, whole.size() / 2) + "\n\n"
                                     + RecordLine(RecordFields{}) + "\n" + "{\"note\":\"edited by hand\"}\n");
    const RunResult r = Cli({"log", "push", log, "--db", server->Url()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, log + ": 2 records new in the database, 0 there already, 2 skipped\n");
    EXPECT_EQ(r.err, "updater-cli: " + log + ":2: not a record: not JSON (a torn or edited line); skipped\n"
                     "updater-cli: " + log + ":5: not a record: no \"id\"; skipped\n");
    EXPECT_EQ(server->Value("SELECT count(*) FROM updates"), "2");
    // Nothing of the torn record went in.
    EXPECT_EQ(server->Value("SELECT count(*) FROM updates WHERE id = '" + nlohmann::json::parse(whole)["id"].get<std::string>() + "'"), "0");
}

struct BadUrlCase {
    const char* name;
    std::function<std::string(PgServer&)> url;
    const char* reason;
};

class PlantBadUrl : public PlantTest, public testing::WithParamInterface<BadUrlCase> {};

TEST_P(PlantBadUrl, TheTransferStandsTheRecordWaitsAndThePasswordIsNotShown)
{
    TempDir dir;
    SimChild device;
    const std::string log = dir.Path() + "flash.log";
    const std::string url = GetParam().url(*server);
    const RunResult flash = Cli({"flash", kExampleFile, "--port", device.Path(), "--log", log, "--db", url});
    EXPECT_EQ(flash.status, 0) << flash.err; // the transfer's status
    const std::string said = ": 1 record of 1 is not yet in the database (";
    EXPECT_TRUE(Contains(flash.err, said)) << flash.err;
    EXPECT_TRUE(Contains(flash.err, GetParam().reason)) << flash.err;
    EXPECT_TRUE(Contains(flash.err, "updater-cli log push " + log + " --db URL sends it")) << flash.err;
    ASSERT_EQ(LogLines(log).size(), 1u);

    const RunResult push = Cli({"log", "push", log, "--db", url});
    EXPECT_EQ(push.status, 2);
    EXPECT_TRUE(Contains(push.err, GetParam().reason)) << push.err;
    EXPECT_EQ(Count(push.err, "\n"), 1u) << push.err;
    for (const RunResult* r : {&flash, &push})
        EXPECT_FALSE(Contains(r->out + r->err, "Wrong-pw-4711") || Contains(r->out + r->err, PgServer::kPassword))
            << r->out << r->err;

    // Nothing lost: with the right address the record goes in.
    const RunResult fixed = Cli({"log", "push", log, "--db", server->Url()});
    EXPECT_EQ(fixed.out, log + ": 1 record new in the database, 0 there already\n") << fixed.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantBadUrl,
    testing::Values(
        BadUrlCase{"WrongPassword",
                   [](PgServer& s) {
                       return "postgresql://" + std::string(PgServer::kUser) + ":Wrong-pw-4711@/" + PgServer::kDatabase
                              + "?host=" + s.Folder();
                   },
                   "password authentication failed for user \"plant\""},
        BadUrlCase{"MissingDatabase", [](PgServer& s) { return s.Url("nosuchdb"); }, "database \"nosuchdb\" does not exist"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlantTest, StationStartedWhileTheServerIsAwaySendsEveryRecordOnceItIsBack)
{
    server->Stop();
    TempDir dir;
    StationRun run(dir, server->Url());
    ASSERT_TRUE(run.station.WaitUntil([&] { return Contains(run.station.Err(), run.port + ": waiting for an adapter\n"); }, 20s))
        << run.station.Err();
    ASSERT_TRUE(run.FlashOne()) << run.station.Err();
    ASSERT_TRUE(run.FlashOne()) << run.station.Err();
    EXPECT_TRUE(run.station.WaitUntil([&] { return Contains(run.station.Out(), "; records wait in the log\n"); }, 20s))
        << run.station.Out();

    server->Start();
    ASSERT_TRUE(WaitForRecords(*server, 2)) << run.station.Out();
    EXPECT_TRUE(run.station.WaitUntil([&] { return Contains(run.station.Out(), " takes records again\n"); }, 20s))
        << run.station.Out();
    run.station.Signal(SIGINT);
    EXPECT_EQ(run.station.Wait(30s), 0);
    EXPECT_TRUE(Contains(run.station.Out(), "password=***: 2 records sent\n")) << run.station.Out();
    EXPECT_FALSE(Contains(run.station.Out() + run.station.Err(), PgServer::kPassword));
    EXPECT_EQ(DatabaseIds(*server), LogIds(run.log));
}

TEST_F(PlantTest, StationWhoseServerIsKilledAndRestartedSendsEveryRecordExactlyOnce)
{
    TempDir dir;
    StationRun run(dir, server->Url());
    ASSERT_TRUE(run.station.WaitUntil([&] { return Contains(run.station.Err(), run.port + ": waiting for an adapter\n"); }, 20s))
        << run.station.Err();
    ASSERT_TRUE(run.FlashOne()) << run.station.Err();
    ASSERT_TRUE(WaitForRecords(*server, 1));

    server->Kill();
    ASSERT_TRUE(run.FlashOne()) << run.station.Err();
    ASSERT_TRUE(run.FlashOne()) << run.station.Err();
    server->Start();
    ASSERT_TRUE(run.FlashOne()) << run.station.Err();
    ASSERT_TRUE(WaitForRecords(*server, 4)) << run.station.Out();

    run.station.Signal(SIGINT);
    EXPECT_EQ(run.station.Wait(30s), 0);
    EXPECT_TRUE(Contains(run.station.Out(), "password=***: 4 records sent\n")) << run.station.Out();
    const auto ids = LogIds(run.log);
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(DatabaseIds(*server), ids);
    EXPECT_EQ(server->Value("SELECT count(*) FROM update_targets"), "8");
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* error;
};

class PlantUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(PlantUsage, IsRefusedBeforeAnythingIsTouched)
{
    TempDir dir;
    std::vector<std::string> args = GetParam().args;
    for (auto& a : args)
        if (a == "LOG")
            a = dir.Path() + "station.log";
    const RunResult r = Cli(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Contains(r.err, GetParam().error)) << r.err;
    EXPECT_FALSE(Contains(r.err, "s3cret")) << r.err;
    EXPECT_TRUE(dir.Read("station.log").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantUsage,
    testing::Values(
        UsageCase{"FlashDbWithoutLog", {"flash", kExampleFile, "--port", "/dev/null", "--db", "dbname=updates"},
                  "--db needs --log: the database is fed from the log"},
        UsageCase{"StationDbWithoutLog", {"station", kExampleFile, "--port", "/dev/null", "--db", "dbname=updates"},
                  "--db needs --log: the database is fed from the log"},
        UsageCase{"UrlThatIsNone",
                  {"flash", kExampleFile, "--port", "/dev/null", "--log", "LOG", "--db", "host=db password=s3cret oops"},
                  "--db host=db password=*** oops: not a PostgreSQL connection string"},
        UsageCase{"PushWithoutDb", {"log", "push", "LOG"}, "log push needs --db URL"},
        UsageCase{"PushOfNoLog", {"log", "push", "LOG", "--db", "postgresql://u:s3cret@db.invalid/x"},
                  "cannot read the log '"},
        UsageCase{"PushBatchZero", {"log", "push", "LOG", "--db", "dbname=x", "--batch", "0"},
                  "--batch takes a number of records from 1 to 100000, not '0'"}),
    [](const auto& info) { return std::string(info.param.name); });
