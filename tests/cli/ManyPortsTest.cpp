// updater-cli flash on several ports at once, against several updater-sim
// devices: what each device receives, the end table, the exit status and
// breaks.

#include "CliTest.h"
#include "support/Pty.h"
#include "updatefile/Sha256.h"

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Starts simulated devices, gives their paths to a single updater-cli run and compares what the
// two sides report. StartSims and PortArgs keep one order, so index k means the same port in the
// devices, the arguments and the JSON. The tests read the exit status, the end table through
// TableRow, and each simulator's own record of what arrived, which is asked for after Wait or
// Stop. Two tests give port names that must be refused before a byte goes out. The names here are
// those that check gives to dumped blocks and that Stored takes.
const char* const kLargeBlocks[] = {"block00-id11.bin", "block01-id22.bin", "block02-id33.bin", "block03-id44.bin"};

// The blocks of large.upd as check writes them: what each device must hold.
std::map<std::string, std::string> LargeFileBlocks()
{
    TempDir dump;
    const RunResult check = Cli({"check", "--dump-records", dump.Path(), kLargeFile});
    // A run without an exit status also differs from 0 and ends here. It throws because ASSERT
    // macros work only in functions that return void.
    if (check.status != 0)
        throw std::runtime_error("check failed: " + check.out);
    std::map<std::string, std::string> blocks;
    for (const char* name : kLargeBlocks)
        blocks[name] = dump.Read(name);
    return blocks;
}

// Each device gets the same options. Holding them by pointer lets a test insert an odd one in the
// middle without moving a SimChild.
std::vector<std::unique_ptr<SimChild>> StartSims(size_t count, const std::vector<std::string>& options = {})
{
    std::vector<std::unique_ptr<SimChild>> sims;
    for (size_t k = 0; k < count; ++k)
        sims.push_back(std::make_unique<SimChild>(options));
    return sims;
}

std::vector<std::string> PortArgs(const std::vector<std::unique_ptr<SimChild>>& sims)
{
    std::vector<std::string> args;
    for (const auto& sim : sims)
        args.insert(args.end(), {"--port", sim->Path()});
    return args;
}

// The end table's row for a port: its cells split at runs of blanks.
std::vector<std::string> TableRow(const std::string& out, const std::string& port)
{
    // The newline before and the blank after make this match a whole cell at a line's start:
    // /dev/pts/1 does not find the row of /dev/pts/10. A port without a row gives an empty list,
    // which the callers' size checks catch.
    const size_t at = out.find("\n" + port + " ");
    if (at == std::string::npos)
        return {};
    std::istringstream line(out.substr(at + 1, out.find('\n', at + 1) - at - 1));
    std::vector<std::string> cells;
    for (std::string cell; line >> cell;)
        cells.push_back(cell);
    return cells;
}

// Tells whether a terminal is still held exclusively. An ordinary user's open fails on such a
// terminal but a privileged one succeeds, so the flag itself is asked for too. O_NOCTTY keeps it
// from becoming the test's controlling terminal.
bool ExclusiveMode(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int exclusive = 0;
    const bool asked = fd >= 0 && ioctl(fd, TIOCGEXCL, &exclusive) == 0;
    if (fd >= 0)
        close(fd);
    // A path that cannot be opened or asked counts as held, so a failed look does not pass for a
    // released port.
    return !asked || exclusive != 0;
}

} // namespace

TEST(ManyPortsTest, FourPortsAtOnceAllGetEveryBlockByteForByte)
{
    const auto blocks = LargeFileBlocks();
    auto sims = StartSims(4, {"--file", kLargeFile});
    std::vector<std::string> args{"flash", kLargeFile};
    const auto ports = PortArgs(sims);
    args.insert(args.end(), ports.begin(), ports.end());

    const RunResult r = Cli(args);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(*r.status, 0) << r.out << r.err;
    for (const auto& sim : sims) {
        SCOPED_TRACE(sim->Path());
        // The device has to end by itself with status 0 before its stored blocks are compared.
        ASSERT_EQ(sim->Wait(), 0) << sim->Summary();
        // Comparing inside EXPECT_TRUE keeps whole binary blocks out of a failure message.
        for (const auto& [name, expected] : blocks)
            EXPECT_TRUE(sim->Stored(name) == expected) << name << " differs from the file";
        // Its table row says how it went, once (the device is the port:
        // no column for it).
        const auto row = TableRow(r.out, sim->Path());
        ASSERT_GE(row.size(), 5u) << r.out;
        EXPECT_EQ(row[1], "updated");
        EXPECT_EQ(row[2], "4/4");
        EXPECT_EQ(Count(r.out, "4 of 4 Targets updated successfully."), 4u) << r.out;
        // Progress lines name their port too.
        EXPECT_TRUE(Contains(r.err, sim->Path() + ": updated ")) << r.err;
    }
    EXPECT_TRUE(Contains(r.out, "\nPORT ")) << r.out;
}

TEST(ManyPortsTest, JsonHasOneEntryPerPortAndTheWorstStatus)
{
    auto sims = StartSims(2);
    // The odd device comes last, so the statuses 0, 0 and 1 must give 1 for the whole run.
    sims.push_back(std::make_unique<SimChild>(std::vector<std::string>{"--fault", "id:1=cancel"}));
    const RunResult r = Cli({"flash", kExampleFile, "--json", "-q", "-p", sims[0]->Path(), "-p", sims[1]->Path(), "-p",
                             sims[2]->Path()});
    ASSERT_TRUE(r.status);
    EXPECT_EQ(*r.status, 1) << r.out << r.err;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["file"], kExampleFile);
    EXPECT_EQ(json["sha256"], Sha256::Hex(ReadWholeFile(kExampleFile)));
    EXPECT_EQ(json["exit_status"], 1);
    ASSERT_EQ(json["ports"].size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const auto& port = json["ports"][k];
        EXPECT_EQ(port["port"], sims[k]->Path()); // in the order given
        EXPECT_EQ(port["device"], sims[k]->Path());
        EXPECT_EQ(port["exit_status"], k < 2 ? 0 : 1);
        EXPECT_EQ(port["outcome"], k < 2 ? "updated" : "partial");
        EXPECT_EQ(port["targets"].size(), 2u);
    }
    EXPECT_EQ(json["ports"][2]["targets"][1]["state"], "cancelled");
}

TEST(ManyPortsTest, OneSilentDeviceOfFourFailsWhileTheOthersComplete)
{
    auto sims = StartSims(3);
    // The silent device goes in as the second of four, so ports both before and after it have to
    // complete despite it.
    sims.insert(sims.begin() + 1, std::make_unique<SimChild>(std::vector<std::string>{"--on-after", "600000"}));
    std::vector<std::string> args{"flash", kExampleFile, "--wait", "2"};
    const auto ports = PortArgs(sims);
    args.insert(args.end(), ports.begin(), ports.end());

    const RunResult r = Cli(args);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(*r.status, 2) << r.out << r.err;
    for (size_t k = 0; k < sims.size(); ++k) {
        SCOPED_TRACE(sims[k]->Path());
        const auto row = TableRow(r.out, sims[k]->Path());
        ASSERT_GE(row.size(), 5u) << r.out;
        if (k == 1) {
            // TableRow splits at blanks, so this outcome fills two cells and moves the target
            // count from row[2] to row[3].
            EXPECT_EQ(row[1] + " " + row[2], "no answer");
            EXPECT_EQ(row[3], "0/2");
            EXPECT_TRUE(Contains(r.out, "No answer from the device on " + sims[k]->Path())) << r.out;
        } else {
            EXPECT_EQ(row[1], "updated");
            EXPECT_EQ(row[2], "2/2");
            EXPECT_EQ(sims[k]->Wait(), 0) << sims[k]->Summary();
        }
    }
}

TEST(ManyPortsTest, BreakStopsEveryTransferAndReleasesEveryPort)
{
    // Paced like real lines, so the transfers are all under way at the break.
    auto sims = StartSims(4, {"--baud", "57600"});
    std::vector<std::string> args{kCli, "flash", kLargeFile};
    const auto ports = PortArgs(sims);
    args.insert(args.end(), ports.begin(), ports.end());
    // Started as a child rather than through Cli, because the signal must arrive while the
    // transfers run.
    ChildProcess cli(args);
    // The break waits until every port has shown progress on its first target; otherwise a port
    // not yet opened could pass as released.
    for (const auto& sim : sims)
        ASSERT_TRUE(cli.WaitForStderr(sim->Path() + ": 1/4 [", 20s)) << cli.Err();

    cli.Signal(SIGINT);
    const auto status = cli.Wait(10s);
    ASSERT_TRUE(status) << "a break did not end updater-cli";
    // 130 is 128 plus 2, the number of SIGINT, as shells report a command ended by a break.
    EXPECT_EQ(*status, 130);
    for (const auto& sim : sims) {
        SCOPED_TRACE(sim->Path());
        // Asked before Stop: once the path can no longer be opened, ExclusiveMode would report it
        // as held.
        EXPECT_FALSE(ExclusiveMode(sim->Path())) << "the port was not released";
        const auto row = TableRow(cli.Out(), sim->Path());
        ASSERT_GE(row.size(), 3u) << cli.Out();
        EXPECT_EQ(row[1], "cancelled");
        sim->Stop();
        EXPECT_FALSE(Contains(sim->Summary(), "CMD_FINISH received")) << sim->Summary();
    }
}

// A wrong name among several ports stops the command before any of them is
// opened: no device gets half a set of updates.
TEST(ManyPortsTest, ANameThatStandsForNoDeviceIsRefusedBeforeAnyPortIsTouched)
{
    Pty pty;
    // The good port stands first, so a command that opened ports while still checking names would
    // already have touched it.
    const RunResult r = Cli({"flash", kExampleFile, "-p", pty.SlavePath(), "-p", "/dev/no-such-port", "-q"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Contains(r.err, "'/dev/no-such-port' stands for no device (/dev/no-such-port: no such file); no port was touched"))
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(pty.Read(1, std::chrono::milliseconds(300)).empty()); // not a probe went out
}

TEST(ManyPortsTest, OneDeviceUnderTwoNamesIsRefusedWhateverUdevKnows)
{
    // A link of one's own to a pseudo-terminal, which udev does not list.
    TempDir dir;
    // One simulator serves both commands, since neither may send it anything.
    SimChild sim;
    const std::string link = dir.Path() + "ttyLink";
    std::filesystem::create_symlink(sim.Path(), link);
    for (const char* command : {"flash", "station"}) {
        SCOPED_TRACE(command);
        const RunResult r = Cli({command, kExampleFile, "--port", link, "--port", sim.Path()}, {}, 20s);
        ASSERT_TRUE(r.status) << "it ran on";
        EXPECT_EQ(*r.status, 2);
        EXPECT_TRUE(Contains(r.err, "'" + link + "' and '" + sim.Path() + "' are the same device")) << r.err;
    }
    sim.Stop();
    // The blank before the 0 matters: without it, 10 bytes received would match as well.
    EXPECT_TRUE(Contains(sim.Summary(), " 0 byte(s) received")) << sim.Summary();
}
