// A log renamed while a station writes it and its records wait for the
// database: the end line names every file that holds them.

#include "CliTest.h"

#include <csignal>
#include <filesystem>

using namespace std::chrono_literals;

namespace {

// Nothing listens there: every record waits in the log.
const std::string kAwayServer = "host=127.0.0.1 port=1 dbname=updates user=plant";

} // namespace

TEST(LogRenamed, TheEndLineNamesEveryFileThatHoldsWaitingRecords)
{
    TempDir dir;
    const std::string port = dir.Path() + "ttyStation", log = dir.Path() + "st.log";
    ChildProcess station({kCli, "station", kExampleFile, "--port", port, "--log", log, "--db", kAwayServer,
                          "--gone-after", "1"});
    const auto flashOne = [&](ChildProcess& by) {
        const std::string waiting = port + ": waiting for an adapter\n";
        const size_t before = Count(by.Err(), waiting);
        SimChild device(std::vector<std::string>{"--link", port});
        ASSERT_EQ(device.Wait(30s), 0);
        ASSERT_TRUE(by.WaitUntil([&] { return Count(by.Err(), waiting) > before; }, 30s)) << by.Err();
    };
    flashOne(station);
    flashOne(station);
    std::filesystem::rename(log, log + ".1"); // a rotation
    flashOne(station);
    station.Signal(SIGINT);
    ASSERT_TRUE(station.Wait(30s)) << station.Err();
    EXPECT_EQ(LogLines(log + ".1").size(), 2u);
    EXPECT_EQ(LogLines(log).size(), 1u);
    EXPECT_TRUE(Contains(station.Out(), "3 records of 3 are not yet in the database")) << station.Out();
    EXPECT_TRUE(Contains(station.Out(), "they wait in " + log + ".1 (2) and " + log + " (1): updater-cli log push FILE --db URL sends them, for each of these files"))
        << station.Out();

    // One more rotation with the file moved out of its folder: no name is
    // made up for it.
    std::filesystem::rename(log, dir.Path() + "elsewhere.log");
    std::filesystem::create_directory(dir.Path() + "old");
    ChildProcess second({kCli, "station", kExampleFile, "--port", port, "--log", log, "--db", kAwayServer,
                         "--gone-after", "1"});
    flashOne(second);
    std::filesystem::rename(log, dir.Path() + "old/st.log");
    second.Signal(SIGINT);
    ASSERT_TRUE(second.Wait(30s)) << second.Err();
    EXPECT_TRUE(Contains(second.Out(), "it waits in a file that was " + log + " and has been moved, removed or cut since"))
        << second.Out();
}

// A copy-and-truncate rotation keeps the file's number; so may a file made
// anew at once after the old one was removed. Neither holds the records
// written before, and the end line does not say it does.
TEST(LogRenamed, AFileCutBackOrMadeAnewIsNotTakenForTheOneWritten)
{
    TempDir dir;
    const std::string port = dir.Path() + "ttyStation", log = dir.Path() + "my up.log";
    ChildProcess station({kCli, "station", kExampleFile, "--port", port, "--log", log, "--db", kAwayServer,
                          "--gone-after", "1"});
    const auto flashOne = [&] {
        const std::string waiting = port + ": waiting for an adapter\n";
        const size_t before = Count(station.Err(), waiting);
        SimChild device(std::vector<std::string>{"--link", port});
        ASSERT_EQ(device.Wait(30s), 0);
        ASSERT_TRUE(station.WaitUntil([&] { return Count(station.Err(), waiting) > before; }, 30s)) << station.Err();
    };
    flashOne();
    flashOne();
    std::filesystem::copy_file(log, log + ".1");
    std::filesystem::resize_file(log, 0);
    flashOne();
    station.Signal(SIGINT);
    ASSERT_TRUE(station.Wait(30s)) << station.Err();
    EXPECT_TRUE(Contains(station.Out(), "they wait in a file that was " + log + " and has been moved, removed or cut since (2) and "
                                            + log + " (1): updater-cli log push FILE --db URL sends them"))
        << station.Out();
}
