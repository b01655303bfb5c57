// What updater-cli tells for a failure in the field: the trace of the line,
// a warning when another program reads the port too, and the second line
// that says why an update file cannot be read.

#include "CliTest.h"
#include "support/Pty.h"

#include <nlohmann/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

std::string TrimRight(std::string text)
{
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

struct TraceLine {
    double seconds = 0;
    std::string port, phase, text;
};

// Every event line of a trace, checked against the format as it is read:
// "  12.345678  PORT  PHASE  TEXT", times never going back.
std::vector<TraceLine> ParseTrace(const std::string& trace, const std::string& port)
{
    std::istringstream in(trace);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line.rfind("# updater-cli ", 0), 0u) << line;
    std::vector<TraceLine> lines;
    double last = 0;
    while (std::getline(in, line)) {
        // The time: 11 columns, six decimals.
        const std::string stamp = line.substr(0, 11);
        const std::string rest = line.size() > 11 ? line.substr(11) : "";
        const std::string portPart = "  " + port + "  ";
        char* end = nullptr;
        const double seconds = std::strtod(stamp.c_str(), &end);
        if (end != stamp.c_str() + stamp.size() || stamp.find('.') != 4 || rest.rfind(portPart, 0) != 0
            || rest.size() < portPart.size() + 13 || rest.compare(portPart.size() + 11, 2, "  ") != 0) {
            ADD_FAILURE() << "not a trace line: " << line;
            continue;
        }
        TraceLine t{seconds, port, TrimRight(rest.substr(portPart.size(), 11)), rest.substr(portPart.size() + 13)};
        EXPECT_GE(t.seconds, last) << line;
        last = t.seconds;
        lines.push_back(t);
    }
    return lines;
}

// The events from the first whose phase and text begin as given.
// The header and the lines of one port, of a trace of several.
std::string OnePort(const std::string& trace, const std::string& port)
{
    std::istringstream in(trace);
    std::string line, kept;
    for (bool header = true; std::getline(in, line); header = false)
        if (header || line.compare(11, port.size() + 4, "  " + port + "  ") == 0)
            kept += line + "\n";
    return kept;
}

size_t Find(const std::vector<TraceLine>& lines, size_t from, const std::string& phase, const std::string& text)
{
    for (size_t k = from; k < lines.size(); ++k)
        if (lines[k].phase == phase && lines[k].text.rfind(text, 0) == 0)
            return k;
    return lines.size();
}

std::string Shown(const std::vector<TraceLine>& lines)
{
    std::string text;
    for (const auto& l : lines)
        text += l.phase + " | " + l.text + "\n";
    return text;
}

// The bytes the W lines say were written, in order.
std::string WrittenBytes(const std::vector<TraceLine>& lines)
{
    std::string bytes;
    bool inWrite = false;
    for (const auto& l : lines) {
        std::string hex;
        if (l.text.rfind("W ", 0) == 0)
            hex = l.text.substr(2, 24);
        else if (inWrite && l.text.rfind("  ", 0) == 0)
            hex = l.text;
        inWrite = !hex.empty();
        std::istringstream tokens(hex);
        for (std::string t; tokens >> t;)
            bytes += static_cast<char>(std::stoi(t, nullptr, 16));
    }
    return bytes;
}

} // namespace

// A record answered with garbage is written again; a device that then goes
// silent is read 20 times before the transfer gives up. The trace tells
// both apart from a device that never answered, with every byte on the way.
TEST(DiagnosticsTest, TraceShowsEveryByteAResendAndASilentDevice)
{
    TempDir dir;
    const std::string tracePath = dir.Path() + "trace.txt";
    SimChild sim({"--fault", "id:1=garbage:0x5A", "--fault", "record:1:1=silent"});
    const RunResult r = Cli({"flash", kExampleFile, "--port", sim.Path(), "--trace", tracePath, "-q"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Contains(r.out, "Failed: Target is not responding")) << r.out;

    const auto lines = ParseTrace(ReadWholeFile(tracePath), sim.Path());
    SCOPED_TRACE(Shown(lines));
    const size_t open = Find(lines, 0, "open", sim.Path() + " at 57600 baud");
    ASSERT_LT(open, lines.size());
    EXPECT_TRUE(Contains(lines[open].text, "opened")) << lines[open].text;
    EXPECT_LT(Find(lines, open, "sync", "R 11                        REPLY_ACK (5 of 5 in a row)"), lines.size());
    const size_t ready = Find(lines, open, "start", "R 88                        REPLY_READY");
    ASSERT_LT(ready, lines.size());

    // The first block goes through whole, its bytes as the file holds them.
    size_t at = Find(lines, ready, "select 0x01", "W A0                        CMD_SELECT");
    ASSERT_LT(at, lines.size());
    EXPECT_EQ(lines[at + 1].text, "W 01 FE                     id frame of target 0x01");
    at = Find(lines, at, "block 0x01", "W 00 08 10 20 30 40 50 60   record, 8 data bytes (10 bytes in all)");
    ASSERT_LT(at, lines.size());
    EXPECT_EQ(lines[at + 1].text, "  70 80");
    EXPECT_TRUE(Contains(lines[at + 2].text, "R 11                        REPLY_ACK: accepted")) << lines[at + 2].text;

    // The garbage answer to the second id frame, and the frame written again.
    at = Find(lines, at, "select 0x02", "W 02 FD");
    ASSERT_LT(at, lines.size());
    EXPECT_TRUE(Contains(lines[at + 1].text, "R 5A                        not a reply byte (1 of 4): the id frame is "
                                             "written again")) << lines[at + 1].text;
    EXPECT_EQ(lines[at + 2].text, "W 02 FD                     id frame of target 0x02");

    // The silent device: twenty reads with nothing, the last one giving up.
    at = Find(lines, at, "block 0x02", "W 00 02 BB CC");
    ASSERT_LT(at, lines.size());
    for (int k = 1; k <= 20; ++k) {
        SCOPED_TRACE(k);
        ASSERT_LT(at + k, lines.size());
        EXPECT_EQ(lines[at + k].phase, "block 0x02");
        // "R nothing within 200.3 ms     no reply (k of 20 in a row): ..."
        const std::string& text = lines[at + k].text;
        double ms = 0;
        EXPECT_EQ(std::sscanf(text.c_str(), "R nothing within %lf ms", &ms), 1) << text;
        EXPECT_TRUE(Contains(text, "   no reply (" + std::to_string(k) + " of 20 in a row): ")) << text;
    }
    EXPECT_TRUE(Contains(lines[at + 20].text, "the transfer gives up: Failed: Target is not responding"));
    EXPECT_EQ(lines.back().phase, "close");
    EXPECT_EQ(Find(lines, 0, "finish", ""), lines.size()); // no CMD_FINISH went out
}

// A station asks a device it flashed whether it has gone, on the port opened
// anew: those probes are in the trace as well, and the trace holds every
// byte the device got.
TEST(DiagnosticsTest, StationTracesItsProbesOfAFlashedDevice)
{
    TempDir dir;
    const std::string tracePath = dir.Path() + "trace.txt";
    // It rejects a record and stays, answering the probes.
    SimChild sim({"--fault", "record:1:0=garbage*4"});
    ChildProcess station({kCli, "station", kExampleFile, "--port", sim.Path(), "--trace", tracePath});
    ASSERT_TRUE(station.WaitUntil(
        [&] { return Count(ReadWholeFile(tracePath), "REPLY_ACK: the device is still there") >= 2; }, 30s))
        << station.Err() << ReadWholeFile(tracePath);
    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(10s), 2);
    sim.Stop();

    const auto lines = ParseTrace(ReadWholeFile(tracePath), sim.Path());
    SCOPED_TRACE(Shown(lines));
    const size_t closed = Find(lines, 0, "close", "port closed");
    const size_t opened = Find(lines, closed, "gone?", sim.Path() + " at 57600 baud, read time-out 100 ms: opened");
    ASSERT_LT(opened, lines.size());
    const size_t probe = Find(lines, opened, "gone?", "W A4");
    ASSERT_LT(probe + 2, lines.size());
    EXPECT_TRUE(Contains(lines[probe].text, "CMD_SYNC: is the flashed device still there?")) << lines[probe].text;
    EXPECT_TRUE(Contains(lines[probe + 1].text, "R 11                        REPLY_ACK: the device is still there"))
        << lines[probe + 1].text;
    EXPECT_TRUE(Contains(lines[probe + 2].text, "R nothing within ")) << lines[probe + 2].text;
    EXPECT_TRUE(Contains(lines[probe + 2].text, "the line is quiet again")) << lines[probe + 2].text;
    EXPECT_EQ(lines.back().phase, "close");

    // A probe written as the break came may not have been read yet.
    const std::string written = WrittenBytes(lines);
    std::string received = sim.Stored("received.bin");
    if (received.size() + 1 == written.size() && written.back() == static_cast<char>(0xA4))
        received += written.back();
    EXPECT_EQ(received, written);
}

// A device that is not there: the probes go on, and the trace does not grow
// by a pair of lines for each of them.
TEST(DiagnosticsTest, TraceCountsUnansweredProbesInsteadOfListingThem)
{
    Pty pty;
    const RunResult r = Cli({"flash", kExampleFile, "--port", pty.SlavePath(), "--wait", "1.5", "--trace", "-"});
    EXPECT_EQ(r.status, 2);
    // Standard error holds the trace and nothing else: no progress display.
    const auto lines = ParseTrace(r.err, pty.SlavePath());
    SCOPED_TRACE(Shown(lines));
    size_t probes = 0, counted = 0;
    for (const auto& l : lines) {
        if (l.phase == "sync" && l.text.rfind("W A4", 0) == 0)
            ++probes;
        unsigned n = 0;
        if (std::sscanf(l.text.c_str(), "... %u more CMD_SYNC probes, none answered, over ", &n) == 1)
            counted += n;
    }
    EXPECT_EQ(probes, 3u);
    EXPECT_GT(counted, 20u); // a probe every few ms for 1.5 s
    EXPECT_LT(lines.size(), 20u);
}

// Another program that reads the port without taking its lock would get
// some of the device's replies: named at the open. The simulator holding its
// own line is the far end, not a rival, and is not named.
TEST(DiagnosticsTest, AProgramReadingThePortTooIsNamed)
{
    SimChild sim({"--on-after", "60000"});
    const RunResult alone = Cli({"flash", kExampleFile, "--port", sim.Path(), "--wait", "0.3", "--json", "-q"});
    EXPECT_FALSE(Contains(alone.out + alone.err, "warning:")) << alone.out << alone.err;
    EXPECT_EQ(nlohmann::json::parse(alone.out)["warnings"], nlohmann::json::array());

    // A program that holds the line open, as a terminal program would.
    ChildProcess holder({"/bin/sh", "-c", "exec 3<>\"$0\" && exec sleep 60", sim.Path()});
    const std::string comm = "/proc/" + std::to_string(holder.Pid()) + "/comm";
    for (int k = 0; k < 400 && ReadWholeFile(comm) != "sleep\n"; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const std::string expected = "warning: " + sim.Path() + " is also open in sleep (pid " + std::to_string(holder.Pid())
                                 + "), which took no lock and may read the device's replies before the updater does";
    const RunResult shared = Cli({"flash", kExampleFile, "--port", sim.Path(), "--wait", "0.3", "-q"});
    EXPECT_EQ(shared.out.rfind(expected, 0), 0u) << shared.out;

    const RunResult json = Cli({"flash", kExampleFile, "--port", sim.Path(), "--wait", "0.3", "--json", "-q"});
    const auto warnings = nlohmann::json::parse(json.out)["warnings"];
    ASSERT_EQ(warnings.size(), 1u) << json.out;
    EXPECT_EQ(warnings[0].get<std::string>().rfind(expected, 0), 0u);

    // Ports opened together share one look at who has what open: each is
    // told of its own readers only.
    SimChild before({"--on-after", "60000"}), after({"--on-after", "60000"});
    const RunResult many = Cli({"flash", kExampleFile, "--port", before.Path(), "--port", sim.Path(), "--port",
                                after.Path(), "--wait", "0.3", "--json", "-q"});
    const auto ports = nlohmann::json::parse(many.out)["ports"];
    ASSERT_EQ(ports.size(), 3u) << many.out;
    EXPECT_EQ(ports[0]["warnings"], nlohmann::json::array()) << many.out;
    ASSERT_EQ(ports[1]["warnings"].size(), 1u) << many.out;
    EXPECT_EQ(ports[1]["warnings"][0].get<std::string>().rfind(expected, 0), 0u) << many.out;
    EXPECT_EQ(ports[2]["warnings"], nlohmann::json::array()) << many.out;

    // Without --json a port's warning is said once, as it comes, under its name.
    const RunResult lines = Cli({"flash", kExampleFile, "--port", before.Path(), "--port", sim.Path(), "--wait", "0.3", "-q"});
    const size_t at = lines.out.find(sim.Path() + ": " + expected);
    EXPECT_NE(at, std::string::npos) << lines.out;
    EXPECT_EQ(lines.out.find("warning:"), lines.out.find(expected)) << lines.out;
    EXPECT_EQ(lines.out.find("warning:", at + expected.size()), std::string::npos) << lines.out;
}

namespace {

// A program that opens `path` as ModemManager does (no lock) and keeps it
// for `seconds`; returns once it has it open.
// `program` is a copy of sleep, to give the holder a name of its own.
std::unique_ptr<ChildProcess> HoldLine(const std::string& path, const std::string& seconds,
                                       const std::string& program = "sleep")
{
    auto holder = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "exec 3<>\"$0\" && exec \"$2\" \"$1\"", path, seconds, program});
    const std::string comm = "/proc/" + std::to_string(holder->Pid()) + "/comm";
    const std::string name = std::filesystem::path(program).filename().string() + "\n";
    for (int k = 0; k < 400 && ReadWholeFile(comm) != name; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return holder;
}

} // namespace

// A port that has just appeared and is held by another program (ModemManager
// probing it): no probe goes out until that program lets go, the status
// line and the trace say who holds it, and the device is flashed as if
// it had been alone. A --wait limit that runs out meanwhile is not "no answer".
TEST(DiagnosticsTest, AProgramHoldingANewPortIsWaitedForBeforeTheFirstProbe)
{
    TempDir dir;
    const std::string tracePath = dir.Path() + "trace.txt";
    SimChild sim;
    const auto holder = HoldLine(sim.Path(), "2");
    const std::string held = "held by sleep (pid " + std::to_string(holder->Pid()) + "), waiting";
    const RunResult r = Cli({"flash", kExampleFile, "--port", sim.Path(), "--wait", "60", "--trace", tracePath});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "status: " + held)) << r.err;

    const auto lines = ParseTrace(ReadWholeFile(tracePath), sim.Path());
    SCOPED_TRACE(Shown(lines));
    const size_t waiting = Find(lines, 0, "sync", held);
    ASSERT_LT(waiting, lines.size());
    // Nothing was written before the holder let go; the probing came after.
    EXPECT_EQ(WrittenBytes({lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(waiting)}), "");
    EXPECT_LT(Find(lines, waiting, "sync", "W A4"), lines.size());

    // Held longer than --wait: said as the holder, with the code of a busy port.
    SimChild later;
    const auto stays = HoldLine(later.Path(), "30");
    const RunResult limited = Cli({"flash", kExampleFile, "--port", later.Path(), "--wait", "1", "--json", "-q"});
    EXPECT_EQ(limited.status, 2);
    const auto report = nlohmann::json::parse(limited.out);
    EXPECT_EQ(report["error"], "port_busy") << limited.out;
    EXPECT_TRUE(Contains(report["message"].get<std::string>(), "another program held the port")) << limited.out;
    EXPECT_EQ(later.Stored("received.bin"), "");
}

// A program that opens a new port while it is being probed is noticed as
// well (the look after an open, not only the first), and waited for; of two
// ports probed together, only the one it opened.
TEST(DiagnosticsTest, AProgramThatOpensANewPortWhileItIsProbedIsWaitedFor)
{
    TempDir dir;
    const std::string tracePath = dir.Path() + "trace.txt";
    SimChild free({"--on-after", "8000"});
    SimChild taken({"--on-after", "8000"});
    ChildProcess flash({kCli, "flash", kExampleFile, "--port", free.Path(), "--port", taken.Path(), "--wait", "60",
                        "--trace", tracePath, "-q"});
    ASSERT_TRUE(flash.WaitUntil([&] { return Contains(ReadWholeFile(tracePath), "W A4"); }, 30s)) << flash.Err();
    // Past the first looks, which take every process's descriptors anyway.
    std::this_thread::sleep_for(2s);
    const auto holder = HoldLine(taken.Path(), "3");
    const std::string held = "held by sleep (pid " + std::to_string(holder->Pid()) + "), waiting";
    EXPECT_EQ(flash.Wait(60s), 0) << flash.Err();
    const auto trace = ReadWholeFile(tracePath);
    const auto takenLines = ParseTrace(OnePort(trace, taken.Path()), taken.Path());
    const auto freeLines = ParseTrace(OnePort(trace, free.Path()), free.Path());
    SCOPED_TRACE(trace);
    const size_t heldAt = Find(takenLines, 0, "sync", held);
    ASSERT_LT(heldAt, takenLines.size());
    EXPECT_LT(Find(takenLines, 0, "sync", "W A4"), heldAt);
    EXPECT_LT(Find(takenLines, heldAt, "finish", "W A2"), takenLines.size());
    EXPECT_EQ(Find(freeLines, 0, "sync", "held by"), freeLines.size());
    EXPECT_LT(Find(freeLines, 0, "finish", "W A2"), freeLines.size());
}

// A program that held the new port with a lock (left alone, as the lock
// keeps it out of the way) and lets go of the lock but not of the port is
// waited for from then on: no open or close of the node tells of it.
TEST(DiagnosticsTest, AProgramThatKeepsANewPortButDropsItsLockIsWaitedFor)
{
    TempDir dir;
    const std::string tracePath = dir.Path() + "trace.txt";
    SimChild sim({"--on-after", "8000"});
    // This test is the holder: a lock of its own (fcntl), which leaves our flock be.
    const int fd = open(sim.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
    ChildProcess flash({kCli, "flash", kExampleFile, "--port", sim.Path(), "--wait", "60", "--trace", tracePath, "-q"});
    ASSERT_TRUE(flash.WaitUntil([&] { return Contains(ReadWholeFile(tracePath), "W A4"); }, 30s)) << flash.Err();
    std::this_thread::sleep_for(2s);
    lock.l_type = F_UNLCK;
    ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
    std::string comm = ReadWholeFile("/proc/self/comm");
    comm.erase(comm.find_last_not_of('\n') + 1);
    const std::string held = "held by " + comm + " (pid " + std::to_string(getpid()) + "), waiting";
    const bool waited = flash.WaitUntil([&] { return Contains(ReadWholeFile(tracePath), held); }, 5s);
    close(fd);
    EXPECT_EQ(flash.Wait(60s), 0) << flash.Err();
    const auto lines = ParseTrace(ReadWholeFile(tracePath), sim.Path());
    SCOPED_TRACE(Shown(lines));
    EXPECT_TRUE(waited);
    EXPECT_LT(Find(lines, 0, "finish", "W A2"), lines.size());
}

// The holder's name is another program's choice: on the terminal and in the
// trace (which may be a terminal too, --trace -) it cannot move the cursor or
// set the window's title, and it is shown whole; the JSON document keeps it
// as it is.
TEST(DiagnosticsTest, AHolderIsNamedWholeAndSafely)
{
    struct Case {
        std::string name, shown;
    };
    const Case cases[] = {
        {"e\x1b[2Jx\x1b]0;P\x07", "e\\x1B[2Jx\\x1B]0;P\\x07"},
        {"my holder", "my holder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        TempDir dir;
        const std::string program = dir.Path() + c.name;
        std::filesystem::copy_file("/bin/sleep", program);
        const std::string tracePath = dir.Path() + "trace.txt";
        SimChild sim;
        const auto holder = HoldLine(sim.Path(), "30", program);
        const std::string shown = c.shown + " (pid " + std::to_string(holder->Pid()) + ")";
        const RunResult r = Cli({"flash", kExampleFile, "--port", sim.Path(), "--wait", "1", "--trace", tracePath});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        const std::string trace = ReadWholeFile(tracePath);
        for (const std::string* text : {&r.out, &r.err, &trace}) {
            EXPECT_EQ(text->find_first_of("\x1b\x07"), std::string::npos) << *text;
            EXPECT_TRUE(Contains(*text, shown)) << *text;
        }

        const RunResult json = Cli({"flash", kExampleFile, "--port", sim.Path(), "--wait", "1", "--json", "-q"});
        const auto warnings = nlohmann::json::parse(json.out)["warnings"];
        ASSERT_EQ(warnings.size(), 1u) << json.out;
        EXPECT_TRUE(Contains(warnings[0].get<std::string>(), " is also open in " + c.name + " (pid ")) << json.out;
    }
}

// ModemManager probes USB ports only: running, it does not hold up a
// transfer on a pseudo-terminal that has just appeared.
TEST(DiagnosticsTest, ModemManagerIsNotWaitedForOnAPseudoTerminal)
{
    TempDir dir;
    std::filesystem::copy_file("/bin/sleep", dir.Path() + "ModemManager");
    ChildProcess modemManager({dir.Path() + "ModemManager", "30"});
    SimChild sim;
    const RunResult r = Cli({"flash", kExampleFile, "--port", sim.Path()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(Contains(r.err, "ModemManager")) << r.err;
}

// A station probing a device it flashed sends nothing while another program
// has the line open: that program would read the answers, and the device
// would be taken for gone while still there. The probes go on once it has
// let go.
TEST(DiagnosticsTest, StationDoesNotProbeALineAnotherProgramHolds)
{
    TempDir dir;
    const std::string tracePath = dir.Path() + "trace.txt";
    // It rejects a record and stays, answering the probes.
    SimChild sim({"--fault", "record:1:0=garbage*4"});
    ChildProcess station(
        {kCli, "station", kExampleFile, "--port", sim.Path(), "--gone-after", "1", "--trace", tracePath});
    const auto probes = [&] { return Count(ReadWholeFile(tracePath), "CMD_SYNC: is the flashed device still there?"); };
    ASSERT_TRUE(station.WaitUntil([&] { return probes() >= 2; }, 30s)) << station.Err() << ReadWholeFile(tracePath);

    auto holder = HoldLine(sim.Path(), "30");
    // A probe under way as the holder came may still be written.
    std::this_thread::sleep_for(1s);
    const size_t whileHeld = probes();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(probes(), whileHeld) << ReadWholeFile(tracePath);
    EXPECT_EQ(Count(ReadWholeFile(tracePath), "CMD_START"), 1u);

    holder.reset();
    EXPECT_TRUE(station.WaitUntil([&] { return probes() > whileHeld; }, 20s)) << ReadWholeFile(tracePath);
    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(10s), 2);
    EXPECT_EQ(Count(ReadWholeFile(tracePath), "CMD_START"), 1u);
}

// The loader's one word for every file it cannot open stays; a second line
// says what is wrong with this one.
TEST(DiagnosticsTest, AnUpdateFileThatCannotBeReadIsSaidWhy)
{
    TempDir dir;
    struct Case {
        std::string file;
        std::string reason;
    };
    const Case cases[] = {
        {dir.Path() + "folder.upd", "it is a folder, not a regular file"},
        {dir.Path() + "missing.upd", "No such file or directory"},
    };
    std::filesystem::create_directory(cases[0].file);
    for (const Case& c : cases) {
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"flash", c.file, "--port", "/dev/null", "-q"}, {"check", c.file}}) {
            SCOPED_TRACE(command[0] + " " + c.file);
            const RunResult r = Cli(command);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "Error: File '" + c.file + "' not found.\n" + c.file + ": " + c.reason + "\n");
        }
    }
}
