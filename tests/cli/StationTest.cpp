// updater-cli station: devices come and go on one port (updater-sim with a
// link that stands for the adapter's by-id name), each is flashed once, and
// the log records every transfer.

#include "CliTest.h"
#include "updatefile/Sha256.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

using namespace std::chrono_literals;

namespace {

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::vector<nlohmann::json> LogLines(const std::string& path)
{
    std::vector<nlohmann::json> lines;
    std::istringstream in(ReadWholeFile(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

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
