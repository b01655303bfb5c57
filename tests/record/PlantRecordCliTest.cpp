// updater-cli with the plant database, run as a station runs it: flash and
// station feed the server from their log while it comes and goes, and log
// push sends a log afterwards.

#include "CliTest.h"
#include "PlantTest.h"
#include "record/DatabaseUrl.h"

#include <algorithm>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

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

// updater-cli run with `args`, and the most memory it held at once.
struct MeasuredRun {
    int status = -1;
    std::string out, err;
    long maxResidentKiB = 0;
};

MeasuredRun RunMeasured(const std::vector<std::string>& args, const TempDir& dir)
{
    const std::string outPath = dir.Path() + "measured.out", errPath = dir.Path() + "measured.err";
    std::vector<std::string> argv{kCli};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c;
    for (auto& a : argv)
        c.push_back(a.data());
    c.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        execv(c[0], c.data());
        _exit(127);
    }
    MeasuredRun run;
    int status = 0;
    rusage usage{};
    // wait4 tells this child's own peak, not that of every child so far.
    for (int k = 0; wait4(pid, &status, WNOHANG, &usage) != pid; ++k) {
        if (k == 1200) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadWholeFile(outPath);
    run.err = ReadWholeFile(errPath);
    run.maxResidentKiB = usage.ru_maxrss;
    return run;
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
    ASSERT_EQ(r.status, 1) << r.err; // lines skipped
    EXPECT_EQ(r.out, log + ": 2 records new in the database, 0 there already, 2 skipped\n");
    EXPECT_EQ(r.err, "updater-cli: " + log + ":2: not a record: not JSON (a torn or edited line); skipped\n"
                     "updater-cli: " + log + ":5: not a record: no \"id\"; skipped\n");
    EXPECT_EQ(server->Value("SELECT count(*) FROM updates"), "2");
    // Nothing of the torn record went in.
    EXPECT_EQ(server->Value("SELECT count(*) FROM updates WHERE id = '" + nlohmann::json::parse(whole)["id"].get<std::string>() + "'"), "0");
}

// A line whose id an earlier line of the log has: a copy is there already;
// another record under that id (in any letter case) can never go in.
TEST_F(PlantTest, ALaterLineWithAnEarlierLinesIdIsACopyOrSkipped)
{
    TempDir dir;
    RecordFields first;
    first.outcome = "failed";
    first.exitStatus = 2;
    RecordFields other = first;
    other.id = first.id;
    std::transform(other.id.begin(), other.id.end(), other.id.begin(), [](unsigned char c) { return std::toupper(c); });
    other.outcome = "updated";
    other.exitStatus = 0;
    const std::string log = dir.Write("station.log", RecordLine(first) + "\n" + RecordLine(first) + "\n" + RecordLine(other) + "\n");
    for (int push = 0; push < 2; ++push) {
        const RunResult r = Cli({"log", "push", log, "--db", server->Url()});
        EXPECT_EQ(r.status, 1) << r.err; // the same on every push
        EXPECT_EQ(r.out, log + (push ? ": 0 records new in the database, 2 there already, 1 skipped\n"
                                     : ": 1 record new in the database, 1 there already, 1 skipped\n"));
        EXPECT_EQ(r.err, "updater-cli: " + log + ":2: a copy of line 1; skipped\n"
                         "updater-cli: " + log + ":3: the same id as line 1 with other content; skipped (line 1 is the one sent)\n");
    }
    EXPECT_EQ(server->Value("SELECT outcome FROM updates"), "failed");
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
                  "--db (connection string not shown: libpq cannot read it): not a PostgreSQL connection string"},
        UsageCase{"PushWithoutDb", {"log", "push", "LOG"}, "log push needs --db URL"},
        UsageCase{"PushOfNoLog", {"log", "push", "LOG", "--db", "postgresql://u:s3cret@db.invalid/x"},
                  "cannot read the log '"},
        UsageCase{"PushBatchZero", {"log", "push", "LOG", "--db", "dbname=x", "--batch", "0"},
                  "--batch takes a number of records from 1 to 100000, not '0'"}),
    [](const auto& info) { return std::string(info.param.name); });

// A line between two good records that the server refuses, or that no
// updater-cli writes: named by its line, skipped, the others sent, and an exit
// status of its own; in batches of one record and of many.
struct HostileCase {
    const char* name;
    std::function<std::string()> line;
    const char* said; // what stderr says after "LOG:2: "
};

class PlantHostileLine : public PlantTest, public testing::WithParamInterface<HostileCase> {};

TEST_P(PlantHostileLine, IsNamedSkippedAndTheRestSent)
{
    TempDir dir;
    for (const char* batch : {"1", "1000"}) {
        const RecordFields before, after;
        const std::string log = dir.Write(std::string("station-") + batch + ".log", RecordLine(before) + "\n"
                                                                                   + GetParam().line() + "\n"
                                                                                   + RecordLine(after) + "\n");
        const RunResult r = Cli({"log", "push", log, "--db", server->Url(), "--batch", batch});
        EXPECT_EQ(r.status, 1) << batch << ": " << r.err;
        EXPECT_EQ(r.out, log + ": 2 records new in the database, 0 there already, 1 skipped\n") << batch << ": " << r.err;
        EXPECT_TRUE(Contains(r.err, "updater-cli: " + log + ":2: " + GetParam().said)) << batch << ": " << r.err;
        EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
        EXPECT_LT(r.err.size(), 600u);
        for (const auto& id : {before.id, after.id})
            EXPECT_EQ(server->Value("SELECT count(*) FROM updates WHERE id = '" + id + "'"), "1");
    }
    EXPECT_EQ(server->Value("SELECT count(*) FROM updates"), "4");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantHostileLine,
    testing::Values(
        HostileCase{"NestedThirtyThousandLevels", [] { return NestedRecord(30000); },
                    "not a record: nested deeper than 8 levels (a record has 3); skipped"},
        HostileCase{"LongerThanAnyRecord",
                    [] { RecordFields f; f.message = std::string(300 * 1024, 'm'); return RecordLine(f); },
                    "not a record: longer than 262144 bytes (no record is); skipped"},
        HostileCase{"IndexRowTooLong", [] { RecordFields f; f.usbSerial = RandomText(12000); return RecordLine(f); },
                    "the database refused it (index row requires 12016 bytes, maximum size is 8191); skipped"},
        HostileCase{"DayThatIsNot", [] { RecordFields f; f.start = "2026-02-31T00:00:00Z"; return RecordLine(f); },
                    "the database refused it (date/time field value out of range: \"2026-02-31T00:00:00Z\"); skipped"},
        HostileCase{"NulInText", [] { RecordFields f; f.message = "a \\u0000 in it"; return RecordLine(f); },
                    "the database refused it (unsupported Unicode escape sequence); skipped"},
        HostileCase{"SizeOutOfRange",
                    [] { return Replaced(RecordLine(RecordFields{}), "\"file_size\":1234", "\"file_size\":9223372036854775808"); },
                    "the database refused it (value \"9223372036854775808\" is out of range for type bigint); skipped"},
        HostileCase{"ByteOrderMark", [] { return "\xEF\xBB\xBF" + RecordLine(RecordFields{}); },
                    "not a record: it begins with a byte-order mark (an editor's; no updater-cli writes one); skipped"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlantTest, LogPushKeepsRecordsWaitingWhenTheServerFailsAsAWhole)
{
    TempDir dir;
    ASSERT_EQ(Cli({"log", "push", dir.Write("empty.log", ""), "--db", server->Url()}).status, 0); // the owner makes the tables
    server->Query("CREATE ROLE clerk LOGIN PASSWORD 'Clerk-pw-0815'; "
                  "GRANT SELECT, INSERT ON updater_schema, updates TO clerk");
    const std::string log = dir.Write("station.log", RecordLine(RecordFields{}) + "\n" + RecordLine(RecordFields{}) + "\n");
    for (const char* batch : {"1", "1000"}) {
        const RunResult r = Cli({"log", "push", log, "--db", server->Url(PgServer::kDatabase, "clerk", "Clerk-pw-0815"),
                                 "--batch", batch});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(Contains(r.err, ": permission denied for table update_targets\n")) << r.err;
        EXPECT_FALSE(Contains(r.err, "skipped")) << r.err;
        EXPECT_EQ(r.out, "");
    }
    server->Query("GRANT INSERT ON update_targets TO clerk");
    const RunResult r = Cli({"log", "push", log, "--db", server->Url(PgServer::kDatabase, "clerk", "Clerk-pw-0815")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, log + ": 2 records new in the database, 0 there already\n");
}

TEST_F(PlantTest, LogPushToALatin1DatabaseStoresTheTextAndRefusesWhatItCannotHold)
{
    server->Query("CREATE DATABASE latin ENCODING 'LATIN1' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'", "postgres");
    TempDir dir;
    RecordFields german, euro;
    german.host = "Prüfplatz-3";
    euro.host = "Prüfplatz-€";
    const std::string log = dir.Write("station.log", RecordLine(german) + "\n" + RecordLine(euro) + "\n");
    const RunResult r = Cli({"log", "push", log, "--db", server->Url("latin")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, log + ": 1 record new in the database, 0 there already, 1 skipped\n");
    EXPECT_TRUE(Contains(r.err, log + ":2: the database refused it (character with byte sequence 0xe2 0x82 0xac in encoding "
                                      "\"UTF8\" has no equivalent in encoding \"LATIN1\"); skipped\n"))
        << r.err;
    // Asked in terms of no encoding: U&'\00FC' is the u with umlaut in any.
    EXPECT_EQ(server->Value("SELECT id FROM updates WHERE host = U&'Pr\\00FCfplatz-3'", "latin"), german.id);
    EXPECT_EQ(server->Value("SELECT count(*) FROM updates", "latin"), "1");
}

TEST_F(PlantTest, LogPushShowsTheServersNoticesMadeSafeAndNoneThatIsHarmless)
{
    TempDir dir;
    ASSERT_EQ(Cli({"log", "push", dir.Write("empty.log", ""), "--db", server->Url()}).status, 0);
    // Tables that another station made while this one looked, and a plant's
    // trigger that writes to the terminal.
    server->Query("DROP TABLE updater_schema; "
                  "CREATE FUNCTION shout() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                  "RAISE WARNING E'\\x1b]0;owned\\x07\\x1b[2Jloud'; RETURN NEW; END $$; "
                  "CREATE TRIGGER shout BEFORE INSERT ON updates FOR EACH ROW EXECUTE FUNCTION shout()");
    const std::string log = dir.Write("station.log", RecordLine(RecordFields{}) + "\n");
    const RunResult r = Cli({"log", "push", log, "--db", server->Url()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, log + ": 1 record new in the database, 0 there already\n");
    EXPECT_EQ(r.err, "updater-cli: database " + MaskDatabaseUrl(server->Url())
                         + ": the server says (WARNING): \\x1B]0;owned\\x07\\x1B[2Jloud\n");
}

TEST_F(PlantTest, EightPushersAtOnceMakeTheTablesOnceAndSayNothingOfIt)
{
    TempDir dir;
    std::vector<std::string> logs;
    std::vector<std::unique_ptr<ChildProcess>> pushers;
    for (int k = 0; k < 8; ++k) {
        std::string lines;
        for (int n = 0; n < 50; ++n)
            lines += RecordLine(RecordFields{}) + "\n";
        logs.push_back(dir.Write("station-" + std::to_string(k) + ".log", lines));
    }
    for (const auto& log : logs)
        pushers.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{kCli, "log", "push", log, "--db", server->Url()}));
    for (size_t k = 0; k < pushers.size(); ++k) {
        EXPECT_EQ(pushers[k]->Wait(120s), 0) << pushers[k]->Err();
        EXPECT_EQ(pushers[k]->Err(), "");
        EXPECT_EQ(pushers[k]->Out(), logs[k] + ": 50 records new in the database, 0 there already\n");
    }
    EXPECT_EQ(server->Value("SELECT count(*) FROM updates"), "400");
    EXPECT_EQ(server->Value("SELECT string_agg(version::text, ',') FROM updater_schema"), "1");
}

TEST_F(PlantTest, SqlInEveryTextFieldIsStoredAsText)
{
    TempDir dir;
    const std::string sql = "x'); DROP TABLE updates; --";
    RecordFields f;
    f.host = f.usbSerial = f.sha256 = f.message = sql;
    const std::string line = Replaced(Replaced(Replaced(RecordLine(f), "\"COM1\"", "\"" + sql + "\""), "\"fw.upd\"",
                                               "\"" + sql + "\""),
                                      "\"Appl 1\"", "\"" + sql + "\"");
    const std::string log = dir.Write("station.log", line + "\n");
    const RunResult r = Cli({"log", "push", log, "--db", server->Url()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server->Query("SELECT host, port, usb_serial, file, sha256, message FROM updates"),
              (std::vector<std::vector<std::string>>{{sql, sql, sql, sql, sql, sql}}));
    EXPECT_EQ(server->Value("SELECT description FROM update_targets WHERE position = 1"), sql);
}

TEST_F(PlantTest, LogPushSaysOnceWhichRecordsTheDatabaseHoldsOtherwise)
{
    TempDir dir;
    std::vector<RecordFields> fields(4);
    std::string first, second;
    for (const auto& f : fields)
        first += RecordLine(f) + "\n";
    ASSERT_EQ(Cli({"log", "push", dir.Write("first.log", first), "--db", server->Url()}).status, 0);
    // The same ids, three of them with other content; and a new record.
    for (size_t k = 0; k < fields.size(); ++k) {
        RecordFields f = fields[k];
        if (k > 0)
            f.message = "edited " + std::to_string(k);
        second += RecordLine(f) + "\n";
    }
    second += RecordLine(RecordFields{}) + "\n";
    const std::string log = dir.Write("second.log", second);
    const RunResult r = Cli({"log", "push", log, "--db", server->Url(), "--batch", "2"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, log + ": 1 record new in the database, 4 there already (3 of them different)\n");
    EXPECT_EQ(r.err, "updater-cli: " + log + ":2 and 2 more: the database holds other records under these ids; "
                                           "the stored ones stay as they are\n");
    EXPECT_EQ(server->Value("SELECT count(*) FROM updates WHERE message LIKE 'edited%'"), "0");
}

TEST_F(PlantTest, LogPushReadsAFifoOnceAsAStream)
{
    TempDir dir;
    const std::string fifo = dir.Path() + "station.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string lines = RecordLine(RecordFields{}) + "\n" + RecordLine(RecordFields{}) + "\n";
    // A reader that goes away fails the write, never this test.
    struct IgnorePipe {
        IgnorePipe() : before(signal(SIGPIPE, SIG_IGN)) {}
        ~IgnorePipe() { signal(SIGPIPE, before); }
        void (*before)(int);
    } ignore;
    // A writer that is there first, as `cat station.log > fifo &` is.
    {
        std::thread writer([&] {
            const int fd = open(fifo.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
            close(fd);
        });
        const RunResult r = Cli({"log", "push", fifo, "--db", server->Url()}, {}, 60s);
        writer.join();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, fifo + ": 2 records new in the database, 0 there already\n");
    }
    // A writer that is not there yet: said, then waited for.
    ChildProcess push({kCli, "log", "push", fifo, "--db", server->Url()});
    EXPECT_TRUE(push.WaitForStderr("is a pipe and nothing came yet: waiting for its writer", 20s)) << push.Err();
    const int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string more = RecordLine(RecordFields{}) + "\n";
    EXPECT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    close(fd);
    EXPECT_EQ(push.Wait(60s), 0) << push.Err();
    EXPECT_EQ(push.Out(), fifo + ": 1 record new in the database, 0 there already\n");
    EXPECT_EQ(server->Value("SELECT count(*) FROM updates"), "3");
}

TEST_F(PlantTest, LogPushRefusesALogThatIsNoFileAtOnce)
{
    TempDir dir;
    for (const auto& [path, kind] : {std::pair<std::string, std::string>{"/dev/zero", "a character device"},
                                     {dir.Path(), "a folder"}}) {
        const auto started = std::chrono::steady_clock::now();
        const RunResult r = Cli({"log", "push", path, "--db", server->Url()}, {}, 20s);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err, "updater-cli: the log '" + path + "' is " + kind + ": give the log's file (or a pipe)\n");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
}

TEST_F(PlantTest, LogPushOfAHugeLineHoldsLittleMemory)
{
    TempDir dir;
    const std::string log = dir.Path() + "station.log";
    {
        std::ofstream out(log, std::ios::binary);
        out << RecordLine(RecordFields{}) << "\n{\"id\":\"";
        const std::string chunk(1 << 20, 'a');
        for (int k = 0; k < 100; ++k)
            out << chunk;
        out << "\"}\n" << RecordLine(RecordFields{}) << "\n";
    }
    // 100 MB in one line: never held (the program held four times as much).
    const MeasuredRun r = RunMeasured({"log", "push", log, "--db", server->Url()}, dir);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, log + ": 2 records new in the database, 0 there already, 1 skipped\n");
    EXPECT_EQ(r.err, "updater-cli: " + log + ":2: not a record: longer than 262144 bytes (no record is); skipped\n");
    EXPECT_LT(r.maxResidentKiB, 80 * 1024);
}

TEST_F(PlantTest, LogPushBoundsItsStatementsInBytes)
{
    TempDir dir;
    std::string lines;
    for (int k = 0; k < 40; ++k) {
        RecordFields f;
        f.message = std::string(250 * 1024, 'm');
        lines += RecordLine(f) + "\n";
    }
    const std::string log = dir.Write("station.log", lines);
    const RunResult r = Cli({"log", "push", log, "--db", server->Url(), "--batch", "1000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, log + ": 40 records new in the database, 0 there already\n");
    // Each statement is a transaction of its own, and now() its start: 10 MB
    // of records took two statements at least.
    EXPECT_GE(std::stoi(server->Value("SELECT count(DISTINCT received) FROM updates")), 2);
}

TEST(PlantSilentServer, FlashSaysTheServerDidNotAnswerAndHowLongItWaited)
{
    TempDir dir;
    SilentServer silent(dir.Path());
    const std::string log = dir.Path() + "flash.log";
    const RunResult r = Cli({"flash", kExampleFile, "--port", "/nonexistent/ttyX", "--log", log, "--db", silent.Url()});
    EXPECT_EQ(r.status, 2) << r.err; // the transfer's
    EXPECT_TRUE(Contains(r.err, ": 1 record of 1 is not yet in the database (no answer from the server within 1")) << r.err;
    EXPECT_TRUE(Contains(r.err, " s; given up as the program ends); it waits in " + log)) << r.err;
}

TEST(PlantHelp, LogHelpSaysTheBoundsAndEachExitStatus)
{
    const RunResult r = Cli({"log", "--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* part : {"longer than 262144 bytes", "nested\ndeeper than 8 levels", "at most 8 MiB",
                             "\n  0    every record of LOG is in the database\n",
                             "\n  1    every record the database could take is in, but some line was skipped\n",
                             "\n  2    the database or LOG could not be reached"})
        EXPECT_TRUE(Contains(r.out, part)) << part;
    const RunResult main = Cli({"--help"});
    EXPECT_TRUE(Contains(main.out, "log push: some lines of the log were skipped")) << main.out;
}
