// updater-cli station: devices come and go on one port (updater-sim with a
// link that stands for the adapter's by-id name), each is flashed once, and
// the log records every transfer.

#include "CliTest.h"
#include "updatefile/Sha256.h"

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A device plugged in on the station's port.
std::unique_ptr<SimChild> PlugIn(const std::string& port, std::vector<std::string> options = {})
{
    options.insert(options.end(), {"--link", port});
    return std::make_unique<SimChild>(options);
}

} // namespace

TEST(StationTest, FlashesEachDeviceOnceAndLogsEveryTransfer)
{
    TempDir dir;
    const std::string port = dir.Path() + "ttyStation";
    const std::string log = dir.Path() + "station.log";
    ChildProcess station({kCli, "station", kExampleFile, "--port", port, "--log", log, "--gone-after", "1"});
    const auto waitingCount = [&](size_t n) {
        return station.WaitUntil([&] { return Count(station.Err(), port + ": waiting for an adapter\n") >= n; }, 20s);
    };
    ASSERT_TRUE(waitingCount(1)) << station.Err();

    // Two good devices, one after the other: each ends its update and goes.
    for (size_t k = 1; k <= 2; ++k) {
        SCOPED_TRACE(k);
        auto device = PlugIn(port);
        ASSERT_EQ(device->Wait(20s), 0) << device->Summary();
        EXPECT_EQ(device->Stored("block01-id02.bin"), std::string("\x00\x01\xAA\x00\x02\xBB\xCC", 7));
        ASSERT_TRUE(waitingCount(k + 1)) << station.Err();
    }
    // A third one rejects a record: it stays, so the station waits for it to go.
    auto bad = PlugIn(port, {"--fault", "record:1:0=garbage*4"});
    ASSERT_TRUE(station.WaitUntil([&] { return Contains(station.Err(), port + ": failed: remove the device\n"); }, 20s))
        << station.Err();
    station.WaitUntil([] { return false; }, 1500ms); // longer than --gone-after: it still answers
    EXPECT_TRUE(Contains(station.Err(), port + ": failed: remove the device\n"));
    EXPECT_EQ(Count(station.Err(), port + ": waiting for an adapter\n"), 3u) << station.Err();
    bad.reset(); // unplugged
    ASSERT_TRUE(waitingCount(4)) << station.Err();

    station.Signal(SIGINT);
    const auto status = station.Wait(10s);
    ASSERT_TRUE(status) << "Ctrl-C did not end the station";
    EXPECT_EQ(*status, 2); // the failed device's status
    EXPECT_TRUE(Contains(station.Out(), "station ended: updated 2  failed 1  ")) << station.Out();
    // Each outcome on one line, the time of day first.
    EXPECT_EQ(Count(station.Out(), " " + port + ": updated in 0:0"), 2u) << station.Out();
    EXPECT_EQ(Count(station.Out(), " " + port + ": failed in 0:0"), 1u) << station.Out();
    EXPECT_TRUE(Contains(station.Out(), ": CRC error. File damaged.\n")) << station.Out();
    EXPECT_EQ(Count(station.Out(), "station ended"), 1u) << station.Out();
    EXPECT_FALSE(Contains(station.Out(), "\x1b[")) << "colour where no terminal shows it";

    const auto lines = LogLines(log);
    ASSERT_EQ(lines.size(), 3u) << ReadWholeFile(log);
    const std::string sha256 = Sha256::Hex(ReadWholeFile(kExampleFile));
    const char* outcomes[] = {"updated", "updated", "failed"};
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(lines[k]["port"], port);
        EXPECT_EQ(lines[k]["file"], kExampleFile);
        EXPECT_EQ(lines[k]["sha256"], sha256);
        EXPECT_EQ(lines[k]["outcome"], outcomes[k]);
        EXPECT_EQ(lines[k]["exit_status"], k < 2 ? 0 : 2);
        EXPECT_LE(lines[k]["start"].get<std::string>(), lines[k]["end"].get<std::string>());
    }
    EXPECT_EQ(lines[2]["targets"][0]["outcome"], "updated");
    EXPECT_EQ(lines[2]["targets"][1]["outcome"], "incomplete");
}

TEST(StationTest, BreakDuringATransferIsRecordedAsAUserBreak)
{
    TempDir dir;
    const std::string log = dir.Path() + "station.log";
    // Paced like a real line, so the break comes while records go out.
    auto device = std::make_unique<SimChild>(std::vector<std::string>{"--baud", "57600"});
    ChildProcess station({kCli, "station", kLargeFile, "--port", device->Path(), "--log", log});
    ASSERT_TRUE(station.WaitForStderr(device->Path() + ": 1/4 [", 20s)) << station.Err();

    station.Signal(SIGINT);
    const auto status = station.Wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 130);
    device->Stop();
    EXPECT_FALSE(Contains(device->Summary(), "CMD_FINISH received")) << device->Summary();
    const auto lines = LogLines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["outcome"], "cancelled");
    EXPECT_EQ(lines[0]["exit_status"], 130);
    EXPECT_EQ(lines[0]["message"], "Update Cancelled - User Break");
}

TEST(StationTest, ADeviceThatFallsQuietCountsAsGone)
{
    // It rejects a record and goes on answering probes: not gone.
    auto device = std::make_unique<SimChild>(std::vector<std::string>{"--fault", "record:1:0=garbage*4"});
    ChildProcess station({kCli, "station", kExampleFile, "--port", device->Path(), "--gone-after", "1"});
    const std::string failed = device->Path() + ": failed: remove the device\n";
    ASSERT_TRUE(station.WaitForStderr(failed, 30s)) << station.Err();
    const auto sinceFailure = [&] { return station.Err().substr(station.Err().find(failed)); };
    station.WaitUntil([] { return false; }, 1500ms);
    EXPECT_FALSE(Contains(sinceFailure(), ": waiting for the device")) << station.Err();

    // Switched off with its line still there: quiet for a second, so the
    // station takes the port for the next device.
    device->Signal(SIGSTOP);
    EXPECT_TRUE(station.WaitUntil([&] { return Contains(sinceFailure(), ": waiting for the device"); }, 10s))
        << station.Err();
    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(10s), 2);
    EXPECT_TRUE(Contains(station.Out(), "updated 0  failed 1")) << station.Out();
}

TEST(StationTest, PortThatCannotBeOpenedIsShownAndTriedAgainCalmly)
{
    ChildProcess station({kCli, "station", kExampleFile, "--port", "/dev/null"});
    ASSERT_TRUE(station.WaitForStderr("/dev/null: cannot use the port: ", 10s)) << station.Err();
    station.WaitUntil([] { return false; }, 3s);
    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(10s), 0); // no device came
    EXPECT_TRUE(Contains(station.Out(), "station ended: updated 0  failed 0")) << station.Out();
    // Not a device: nothing recorded, and no storm of attempts.
    EXPECT_EQ(station.Out().find("/dev/null: "), std::string::npos) << station.Out();
    // Tried again every 2 s: a tight loop would show the reason dozens of times.
    EXPECT_LE(Count(station.Err(), "cannot use the port"), 3u) << station.Err();
}

// Ports beyond the terminal's height are counted by what they do, whatever
// words their line holds: here the update file's name says "remove the
// device", and the ports cannot use the file.
TEST(StationTest, PortsBeyondTheScreenAreCountedByWhatTheyDo)
{
    if (access("/usr/bin/script", X_OK) != 0)
        GTEST_SKIP() << "needs script(1) for a terminal of its own";
    TempDir dir;
    const std::string file = dir.Write("remove the device.upd", "not an update file\n");
    // Five lines: the first port, the count of the others and the totals fit.
    const std::string command = "stty rows 5 cols 80 && exec '" + kCli + "' station '" + file
                                + "' --port /dev/null --port /dev/zero --port /dev/full --port /dev/random";
    ChildProcess station({"/usr/bin/script", "-qfec", command, "/dev/null"}, {{"NO_COLOR", "1"}, {"TERM", "xterm"}});
    EXPECT_TRUE(station.WaitForStdout("+ 2 more ports: 2 unusable", 30s)) << station.Out();
    EXPECT_FALSE(Contains(station.Out(), "to remove")) << station.Out();
}

// --- the log fails, the file is replaced --------------------------------------

TEST(StationTest, LogThatFailsStopsTheStationWhichThenEndsByItself)
{
    TempDir dir;
    const std::string empty = dir.Path() + "ttyEmpty"; // no adapter on it
    const std::string portA = dir.Path() + "ttyA";
    const std::string log = dir.Path() + "station.log";
    // An adapter whose device is switched on long after.
    SimChild late({"--on-after", "30000"});
    ChildProcess station(
        {kCli, "station", kExampleFile, "--port", portA, "--port", late.Path(), "--port", empty, "--log", log});
    ASSERT_TRUE(station.WaitForStderr(late.Path() + ": waiting for the device", 20s)) << station.Err();
    ASSERT_TRUE(station.WaitForStderr(portA + ": waiting for an adapter\n", 20s)) << station.Err();

    // The log turns into a folder; then a device comes on port A.
    std::filesystem::remove(log);
    std::filesystem::create_directory(log);
    auto device = PlugIn(portA);
    // Not touched, since its record could not be written; the station takes
    // no other device, and ends by itself though a port still waits.
    const auto status = station.Wait(20s);
    ASSERT_TRUE(status) << "the station did not end by itself\n" << station.Out() << station.Err();
    EXPECT_EQ(*status, 2);
    EXPECT_TRUE(Contains(station.Out(), portA + ": cannot record the update: cannot write the log '" + log + "'"))
        << station.Out();
    EXPECT_TRUE(Contains(station.Out(), "the device was not touched; the station stops")) << station.Out();
    EXPECT_TRUE(Contains(station.Out(), "station ended: updated 0  failed 0")) << station.Out();
    device->Stop();
    EXPECT_TRUE(Contains(device->Summary(), " 0 byte(s) received")) << device->Summary();
    late.Stop();
    EXPECT_TRUE(Contains(late.Summary(), " 0 start(s)")) << late.Summary();
}

// A break during a transfer, and then its record cannot be written: the
// loss is said and the station fails, though the break came first.
TEST(StationTest, RecordLostAfterABreakIsSaidAndFailsTheStation)
{
    TempDir dir;
    const std::string log = dir.Path() + "station.log";
    auto device = std::make_unique<SimChild>(std::vector<std::string>{"--baud", "57600"});
    ChildProcess station({kCli, "station", kLargeFile, "--port", device->Path(), "--log", log});
    ASSERT_TRUE(station.WaitForStderr(device->Path() + ": 1/4 [", 20s)) << station.Err();
    std::filesystem::remove(log);
    std::filesystem::create_directory(log);

    station.Signal(SIGINT);
    const auto status = station.Wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 2);
    EXPECT_TRUE(Contains(station.Out(), device->Path() + ": cancelled in ")) << station.Out();
    EXPECT_TRUE(Contains(station.Out(), device->Path() + ": cannot record the update: cannot write the log '" + log
                                            + "': Is a directory; the station stops"))
        << station.Out();
}

TEST(StationTest, EachRecordDescribesTheFileThatDeviceGot)
{
    TempDir dir;
    const std::string port = dir.Path() + "ttyStation";
    const std::string log = dir.Path() + "station.log";
    const std::string file = dir.Write("line.upd", ReadWholeFile(kExampleFile));
    ChildProcess station({kCli, "station", file, "--port", port, "--log", log, "--gone-after", "1"});
    const auto waitingCount = [&](size_t n) {
        return station.WaitUntil([&] { return Count(station.Err(), port + ": waiting for an adapter\n") >= n; }, 30s);
    };
    ASSERT_TRUE(waitingCount(1)) << station.Err();
    {
        auto device = PlugIn(port);
        ASSERT_EQ(device->Wait(20s), 0) << device->Summary();
    }
    ASSERT_TRUE(waitingCount(2)) << station.Err();

    // A new build put in place as build tools do: written beside, renamed over.
    std::filesystem::rename(dir.Write("line.upd.new", ReadWholeFile(kLargeFile)), file);
    {
        auto device = PlugIn(port);
        ASSERT_EQ(device->Wait(60s), 0) << device->Summary();
    }
    ASSERT_TRUE(waitingCount(3)) << station.Err();

    // The file taken away: the port is fine, the file is not.
    std::filesystem::remove(file);
    auto third = PlugIn(port);
    ASSERT_TRUE(station.WaitForStderr(port + ": cannot use the update file: Error: File '" + file + "' not found.", 20s))
        << station.Err();
    EXPECT_FALSE(Contains(station.Err(), "cannot use the port")) << station.Err();
    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(10s), 0);
    third->Stop();
    EXPECT_TRUE(Contains(third->Summary(), " 0 byte(s) received")) << third->Summary();

    const auto lines = LogLines(log);
    ASSERT_EQ(lines.size(), 2u) << ReadWholeFile(log);
    const std::string sources[] = {kExampleFile, kLargeFile};
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const std::string sent = ReadWholeFile(sources[k]);
        EXPECT_EQ(lines[k]["file"], file);
        EXPECT_EQ(lines[k]["sha256"], Sha256::Hex(sent));
        EXPECT_EQ(lines[k]["file_size"], sent.size());
        EXPECT_EQ(lines[k]["outcome"], "updated");
    }
    EXPECT_EQ(lines[0]["targets"].size(), 2u);
    EXPECT_EQ(lines[1]["targets"].size(), 4u);
}

// --- when a device counts as gone ---------------------------------------------

TEST(StationTest, NewDeviceWithinTheSettleTimeIsANewDevice)
{
    TempDir dir;
    const std::string port = dir.Path() + "ttyStation";
    ChildProcess station({kCli, "station", kExampleFile, "--port", port, "--gone-after", "1"});
    ASSERT_TRUE(station.WaitForStderr(port + ": waiting for an adapter\n", 20s)) << station.Err();
    auto first = PlugIn(port);
    // The next device is ready before the first is done, and takes the
    // port's name the moment the first has gone: well within the time the
    // station gives a finished device before probing it.
    SimChild second;
    ASSERT_EQ(first->Wait(20s), 0) << first->Summary();
    std::filesystem::create_symlink(second.Path(), port + ".new");
    std::filesystem::rename(port + ".new", port);

    ASSERT_EQ(second.Wait(30s), 0) << "the second device was not flashed\n" << second.Summary() << station.Err();
    EXPECT_EQ(second.Stored("block01-id02.bin"), std::string("\x00\x01\xAA\x00\x02\xBB\xCC", 7));
    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(10s), 0);
    EXPECT_TRUE(Contains(station.Out(), "station ended: updated 2  failed 0")) << station.Out();
}

TEST(StationTest, GoneAfterBelowWhatProbingSeesIsRefused)
{
    for (const char* value : {"0.2", "0.49"}) {
        SCOPED_TRACE(value);
        const RunResult r = Cli({"station", kExampleFile, "--port", "/dev/null", "--gone-after", value}, {}, 20s);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(Contains(r.err, "--gone-after must be at least 0.5 seconds")) << r.err;
        EXPECT_TRUE(Contains(r.err, std::string("not '") + value + "'")) << r.err;
    }

    // At the smallest value, a failed device that stays and answers is not
    // taken for gone, so never flashed twice.
    TempDir dir;
    const std::string log = dir.Path() + "station.log";
    SimChild device({"--fault", "record:1:0=garbage*4"});
    ChildProcess station({kCli, "station", kExampleFile, "--port", device.Path(), "--gone-after", "0.5", "--log", log});
    ASSERT_TRUE(station.WaitForStderr(device.Path() + ": failed: remove the device\n", 30s)) << station.Err();
    station.WaitUntil([] { return false; }, 4s);
    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(10s), 2);
    EXPECT_EQ(Count(station.Err(), ": failed: remove the device\n"), 1u) << station.Err();
    EXPECT_EQ(LogLines(log).size(), 1u) << ReadWholeFile(log);
    device.Stop();
    EXPECT_TRUE(Contains(device.Summary(), " 1 start(s)")) << device.Summary();
}

// The cases the page's device-after-device mode is tested with too
// (web/test/page-station.test.mjs): the same devices, one after another on
// one port, get the same outcomes and records.
TEST(StationTest, TheStationCasesGetTheirOutcomes)
{
    const auto cases = nlohmann::json::parse(
        ReadWholeFile(std::string(UPDATER_EXAMPLES_DIR) + "/../tests/fixtures/station/cases.json"))["cases"];
    ASSERT_FALSE(cases.empty());
    // The outcomes' lines so far (a warning may come between them).
    const auto outcomes = [](const std::string& out, const std::string& port) {
        size_t n = 0;
        for (const char* word : {"updated", "partial", "failed", "cancelled", "no answer"})
            n += Count(out, " " + port + ": " + word + " in ");
        return n;
    };
    TempDir dir;
    const std::string port = dir.Path() + "ttyStation";
    const std::string log = dir.Path() + "station.log";
    ChildProcess station({kCli, "station", kExampleFile, "--port", port, "--log", log, "--gone-after", "1"});
    ASSERT_TRUE(station.WaitUntil([&] { return Contains(station.Err(), port + ": waiting for an adapter\n"); }, 20s))
        << station.Err();
    for (size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(c["name"].get<std::string>());
        std::vector<std::string> options{"--file", kExampleFile};
        for (const auto& option : c["sim"])
            options.push_back(option.get<std::string>());
        auto device = PlugIn(port, options);
        ASSERT_TRUE(station.WaitUntil([&] { return outcomes(station.Out(), port) >= k + 1; }, 60s))
            << station.Out() << station.Err();
        EXPECT_TRUE(Contains(station.Out(), " " + port + ": " + c["shown"].get<std::string>())) << station.Out();
        device.reset(); // unplugged
        ASSERT_TRUE(
            station.WaitUntil([&] { return Count(station.Err(), port + ": waiting for an adapter\n") >= k + 2; }, 20s))
            << station.Err();
    }
    station.Signal(SIGINT);
    ASSERT_TRUE(station.Wait(10s));
    const auto lines = LogLines(log);
    ASSERT_EQ(lines.size(), cases.size()) << ReadWholeFile(log);
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k]["name"].get<std::string>());
        EXPECT_EQ(lines[k]["outcome"], cases[k]["outcome"]);
        EXPECT_EQ(lines[k]["error"], cases[k]["error"]);
    }
}
