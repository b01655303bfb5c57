// updater-cli flash, run as a user runs it, against updater-sim or a bare
// pseudo-terminal that plays a device.

#include "CliTest.h"
#include "updatefile/Sha256.h"

#include <nlohmann/json.hpp>
#include "serial/SerialPort.h"
#include "support/Pty.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <cstring>
#include <fstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The length is passed because the literal begins with a zero byte: without it the string would
// end there and be empty.
const std::string kExampleBlock0("\x00\x08\x10\x20\x30\x40\x50\x60\x70\x80", 10);
const std::string kExampleBlock1("\x00\x01\xAA\x00\x02\xBB\xCC", 7);
// Tests that send a signal or hang up the line wait for this text first, so that the event falls
// into the sync phase and not into the program's start.
const std::string kSyncStatus = "status: Connect device, switch device off then on\n";

// What a finished run must leave behind on a line: exclusive mode off, the
// speed it had before.
struct LineState {
    bool exclusive = false;
    speed_t speed = 0;
};
// Reads the line through a descriptor of its own, which is closed again on failure as well, before
// the throw. Call it while no updater holds the line: exclusive mode would refuse the open to a
// user other than root.
LineState ReadLineState(const std::string& path)
{
    LineState state;
    // O_NOCTTY keeps the line from becoming the test's controlling terminal, O_NONBLOCK keeps open
    // from waiting for a carrier, and O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    int exclusive = 0;
    termios tio{};
    if (ioctl(fd, TIOCGEXCL, &exclusive) != 0 || tcgetattr(fd, &tio) != 0) {
        close(fd);
        throw std::runtime_error("cannot read the line state of " + path);
    }
    close(fd);
    state.exclusive = exclusive != 0;
    state.speed = cfgetospeed(&tio);
    return state;
}

} // namespace

// --- transfers that reach the end marker --------------------------------------

TEST(FlashTest, DeliversEveryBlockByPathOrByComName)
{
    struct Case {
        const char* name;
        bool byComName;
    };
    for (const Case c : {Case{"device path", false}, Case{"COM2 through UPDATER_COM2", true}}) {
        SCOPED_TRACE(c.name);
        // Each case gets a new simulator, so blocks stored by the first run cannot satisfy the
        // checks of the second.
        SimChild sim;
        ChildProcess::Env env;
        std::string port = sim.Path();
        if (c.byComName) {
            // The simulator's path reaches the updater through this variable alone, since the
            // command line then says just COM2.
            env["UPDATER_COM2"] = sim.Path();
            port = "COM2";
        }
        const RunResult r = Cli({"flash", kExampleFile, "--port", port}, env);
        ASSERT_TRUE(r.status) << "updater-cli did not end";
        EXPECT_EQ(*r.status, 0) << r.err;
        EXPECT_EQ(r.out, "2 of 2 Targets updated successfully.\n");
        EXPECT_TRUE(Contains(r.err, "status: running update\n")) << r.err;
        EXPECT_TRUE(Contains(r.err, "Appl 2: ID=2  Display firmware: 100%")) << r.err;

        // Waiting first means the device is done before its stored blocks are compared.
        EXPECT_EQ(sim.Wait(), 0) << "the device saw no CMD_FINISH: " << sim.Summary();
        EXPECT_EQ(sim.Stored("block00-id01.bin"), kExampleBlock0);
        EXPECT_EQ(sim.Stored("block01-id02.bin"), kExampleBlock1);
    }
}

TEST(FlashTest, LargeFileArrivesRecordForRecordWithJsonReport)
{
    SimChild sim({"--file", kLargeFile});
    const RunResult r = Cli({"flash", kLargeFile, "--port", sim.Path(), "--json"});
    ASSERT_TRUE(r.status);
    EXPECT_EQ(*r.status, 0) << r.out << r.err;
    ASSERT_EQ(sim.Wait(), 0) << sim.Summary();

    // What the device stored equals the file's blocks as check reads them.
    TempDir dump;
    // The reference comes from the check command, so the comparison shows that flash sends the
    // same bytes check reads from the file.
    const RunResult check = Cli({"check", "--dump-records", dump.Path(), kLargeFile});
    ASSERT_EQ(check.status, 0) << check.out;
    for (const char* name : {"block00-id11.bin", "block01-id22.bin", "block02-id33.bin", "block03-id44.bin"}) {
        SCOPED_TRACE(name);
        const std::string expected = dump.Read(name);
        // Without this, a block missing on both sides could compare as equal.
        EXPECT_FALSE(expected.empty());
        // Compared inside EXPECT_TRUE so that a mismatch does not print kilobytes of binary data.
        EXPECT_TRUE(sim.Stored(name) == expected) << "stored block differs from the file";
    }

    // Standard output is one JSON document, fit for jq.
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["file"], kLargeFile);
    EXPECT_EQ(json["sha256"], Sha256::Hex(ReadWholeFile(kLargeFile)));
    EXPECT_EQ(json["port"], sim.Path());
    EXPECT_EQ(json["device"], sim.Path());
    ASSERT_EQ(json["targets"].size(), 4u);
    // The JSON gives ids in decimal, the block file names in hex: 34 here is the id22 of
    // block01-id22.bin, 2 * 16 + 2. Equal acknowledged and total bytes go with the state
    // "updated".
    EXPECT_EQ(json["targets"][1], nlohmann::json::parse(R"({"id":34,"description":"Appl 2: ID=34  Controller firmware",
        "state":"updated","shown":"100%","bytes_acknowledged":24021,"bytes_total":24021})"));
    EXPECT_EQ(json["targets_updated"], 4);
    EXPECT_EQ(json["targets_declared"], 4);
    EXPECT_EQ(json["messages"], nlohmann::json::array({"4 of 4 Targets updated successfully."}));
    EXPECT_EQ(json["message"], "4 of 4 Targets updated successfully.");
    EXPECT_GT(json["elapsed_seconds"].get<double>(), 0.0);
    EXPECT_EQ(json["exit_status"], 0);
}

TEST(FlashTest, DeclinedTargetEndsWithStatusOne)
{
    // The fault counts targets from 0, so id:0 declines the first one, whose ID is 1.
    SimChild sim({"--fault", "id:0=cancel"});
    const RunResult r = Cli({"flash", kExampleFile, "--port", sim.Path(), "--json"});
    ASSERT_TRUE(r.status);
    EXPECT_EQ(*r.status, 1) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["message"], "1 of 2 Targets updated successfully.");
    // A declined target has 0 bytes acknowledged and a null total, which tells it apart from a
    // target with a known size.
    EXPECT_EQ(json["targets"][0], nlohmann::json::parse(R"({"id":1,"description":"Appl 1: ID=1  Controller firmware",
        "state":"cancelled","shown":"cancelled","bytes_acknowledged":0,"bytes_total":null})"));
    EXPECT_EQ(json["targets"][1]["state"], "updated");
    EXPECT_EQ(json["targets_updated"], 1);
    EXPECT_EQ(json["targets_declared"], 2);
    EXPECT_EQ(json["exit_status"], 1);
    EXPECT_TRUE(Contains(r.err, "Appl 1: ID=1  Controller firmware: cancelled")) << r.err;

    // Declining one target does not break off the transfer: the second block is still delivered
    // and the device still sees the finish.
    ASSERT_EQ(sim.Wait(), 0) << sim.Summary();
    EXPECT_EQ(sim.Stored("block01-id02.bin"), kExampleBlock1);
}

// --- transfers that end early -----------------------------------------------

TEST(FlashTest, DeviceAndDataFailuresEndWithStatusTwoAndNoFinish)
{
    TempDir dir;
    // The second block's length is not hex: the first block goes out first.
    const std::string badSecondBlock = dir.Write("bad.upd",
        "Firmwareupdate-Fileformat-V1.00\n02\n01 One\n02 Two\n"
        "01 0000000A 00 08 10 20 30 40 50 60 70 80\n02 ZZ\n00\n");
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> simOptions;
        std::string message;
    };
    // The messages are compared whole, down to the full stop: a device silent after a record gives
    // "not responding" without one, a missing READY after the start gives it with one.
    const Case cases[] = {
        {"silent after a record", kExampleFile, {"--fault", "record:0:0=silent"}, "Failed: Target is not responding\n"},
        {"record rejected four times", kExampleFile, {"--fault", "record:1:0=garbage*4"}, "CRC error. File damaged.\n"},
        {"no READY after the start", kExampleFile, {"--fault", "start=silent"}, "Failed: Target is not responding.\n"},
        {"line hung up", kExampleFile, {"--fault", "record:0:0=hangup"}, "Failed: Target is not responding\n"},
        {"malformed second block", badSecondBlock, {}, "Update Cancelled - wrong fileformat in " + badSecondBlock + ".\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimChild sim(c.simOptions);
        const RunResult r = Cli({"flash", c.file, "--port", sim.Path()});
        ASSERT_TRUE(r.status);
        EXPECT_EQ(*r.status, 2) << r.err;
        EXPECT_EQ(r.out, c.message);
        // Stop rather than Wait, as these transfers must not reach the finish that ends a good
        // run. The summary is read after the simulator has been stopped.
        sim.Stop();
        EXPECT_FALSE(Contains(sim.Summary(), "CMD_FINISH received")) << sim.Summary();
    }
}

TEST(FlashTest, WaitGivesUpOnASilentDeviceAndFreesThePort)
{
    SimChild sim({"--on-after", "600000"}); // never switched on while the test runs
    const auto started = std::chrono::steady_clock::now();
    const RunResult r = Cli({"flash", kExampleFile, "--port", sim.Path(), "--wait", "1", "--json"});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r.status);
    EXPECT_EQ(*r.status, 2);
    const std::string message = "No answer from the device on " + sim.Path()
                                + " within 1 s: check the cable and that the device was switched off and on.";
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["message"], message);
    EXPECT_EQ(json["exit_status"], 2);
    EXPECT_EQ(json["targets"][0]["state"], "not started");
    // Null rather than 0, as for a declined target: the device never answered for this one.
    EXPECT_EQ(json["targets"][0]["bytes_total"], nullptr);
    // The terminal says what happened, not that the user broke off.
    EXPECT_TRUE(Contains(r.err, "status: Update Cancelled - no answer from the device within 1 s\n")) << r.err;
    EXPECT_FALSE(Contains(r.err, "User Break")) << r.err;
    // The lower bound shows that the full second was waited out. The upper one is loose, to leave
    // room for a slow machine.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 30s);

    // Opening the port from this process shows that the updater has let go of it.
    CSerialPort again;
    EXPECT_TRUE(again.Open(sim.Path(), 57600, 100)) << again.LastError();
}

TEST(FlashTest, LineThatGoesAwayWhileProbingEndsAtOnceAndSaysSo)
{
    // Like an adapter pulled before the device answered: the node goes.
    Pty device;
    // updater-cli must not inherit the master, or the line never hangs up.
    ASSERT_EQ(fcntl(device.MasterFd(), F_SETFD, FD_CLOEXEC), 0);
    ChildProcess cli({kCli, "flash", kExampleFile, "--port", device.SlavePath(), "--wait", "60", "--json"});
    ASSERT_TRUE(cli.WaitForStderr(kSyncStatus, 10s)) << cli.Err();
    // Probe bytes on the master prove that the updater has the port open and is in its probing
    // loop before the line is taken away.
    ASSERT_FALSE(device.Read(3, 5s).empty()) << "no probes came";
    const auto pulled = std::chrono::steady_clock::now();
    // Closing the master side hangs up the slave, which the updater has open.
    device.CloseMaster();
    // 30 s is well below the --wait of 60 s, so a run that merely sat out its limit fails here.
    // The 10 s check below is stricter still.
    const auto status = cli.Wait(30s);
    ASSERT_TRUE(status) << "still probing a line that went away: " << cli.Err();
    EXPECT_LT(std::chrono::steady_clock::now() - pulled, 10s);
    EXPECT_EQ(*status, 2);
    const auto json = nlohmann::json::parse(cli.Out());
    EXPECT_EQ(json["message"], "The device on " + device.SlavePath()
                                   + " went away before it answered: its adapter was unplugged or its line hung up.");
    EXPECT_EQ(json["outcome"], "failed");
    // A code of its own lets a script tell a vanished device from one that stayed silent, though
    // both end with status 2.
    EXPECT_EQ(json["error"], "device_gone");
    EXPECT_TRUE(Contains(cli.Err(), "status: Update Cancelled - the device went away\n")) << cli.Err();
    EXPECT_FALSE(Contains(cli.Err(), "User Break")) << cli.Err();
}

TEST(FlashTest, BreakDuringSyncSendsNothingMoreAndFreesThePort)
{
    // All three signals must give the same status, the same text and the same clean-up.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        Pty device; // never answers: the updater keeps probing
        // Taken before the updater starts, as the reference for the speed it has to restore.
        const LineState before = ReadLineState(device.SlavePath());
        ChildProcess cli({kCli, "flash", kExampleFile, "--port", device.SlavePath()});
        ASSERT_TRUE(cli.WaitForStderr(kSyncStatus, 10s)) << cli.Err();
        ASSERT_FALSE(device.Read(3, 5s).empty()) << "no probes came";

        cli.Signal(signal);
        const auto status = cli.Wait(10s);
        ASSERT_TRUE(status) << "a break did not end updater-cli";
        // 130 is the shell's number for a program ended by SIGINT, 128 + 2. It is expected for
        // SIGTERM and SIGHUP too, where the shell's own numbers would be 143 and 129.
        EXPECT_EQ(*status, 130);
        EXPECT_EQ(cli.Out(), ""); // a user break shows no message
        EXPECT_TRUE(Contains(cli.Err(), "status: Update Cancelled - User Break\n")) << cli.Err();

        // Probes only, then silence: no START, no FINISH.
        for (uint8_t byte : device.Read(1 << 20, 300ms))
            ASSERT_EQ(byte, 0xA4);
        // Released and put back as it was found (root is not stopped by
        // exclusive mode, so ask for it rather than trying an open).
        const LineState after = ReadLineState(device.SlavePath());
        EXPECT_FALSE(after.exclusive);
        EXPECT_EQ(after.speed, before.speed);
        // Comes after the line state was read, so that the settings of this open cannot colour the
        // comparison.
        CSerialPort again;
        EXPECT_TRUE(again.Open(device.SlavePath(), 57600, 100)) << again.LastError();
    }
}

TEST(FlashTest, BreakWhileTheLineNeverFallsQuietStillEndsPromptly)
{
    // The line never falls quiet: the drain must give up on its own and
    // reach the sync phase, where the break is seen.
    Pty device;
    // Written by the test and read by the flood thread, hence atomic.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const std::string noise(512, '\x55');
        while (flooding) {
            // The 20 ms limit on poll lets the loop look at flooding again even when the
            // pseudo-terminal's buffer stays full, so join below cannot hang on it.
            pollfd p{device.MasterFd(), POLLOUT, 0};
            // EAGAIN just means the buffer filled up in between, and the loop goes on. Other write
            // errors end the thread.
            if (poll(&p, 1, 20) > 0 && write(device.MasterFd(), noise.data(), noise.size()) < 0 && errno != EAGAIN)
                break;
        }
    });
    ChildProcess cli({kCli, "flash", kExampleFile, "--port", device.SlavePath()});
    // Kept in a variable, not asserted at once: a failing ASSERT returns from the test, and
    // destroying a std::thread that was not joined ends the whole test program.
    const bool probing = cli.WaitForStderr(kSyncStatus, 10s);
    // Sent even if the sync phase was not reached, to bring the updater to an end either way.
    cli.Signal(SIGINT);
    const auto status = cli.Wait(10s);
    flooding = false;
    // From here on the thread is gone and the ASSERTs may return early.
    flood.join();

    ASSERT_TRUE(probing) << "the drain never ended: " << cli.Err();
    ASSERT_TRUE(status) << "Ctrl-C did not end the transfer";
    EXPECT_EQ(*status, 130);
    EXPECT_TRUE(Contains(cli.Err(), "status: Update Cancelled - User Break\n")) << cli.Err();
}

// --- ports that cannot be opened ----------------------------------------------

TEST(FlashTest, PortThatCannotBeOpenedSaysWhyAndWhatToDo)
{
    Pty held;
    // Held by the test process itself, which is why the last case expects cli_tests and this
    // process's pid in the advice.
    CSerialPort holder; // another program that has the port
    ASSERT_TRUE(holder.Open(held.SlavePath(), 57600, 100)) << holder.LastError();

    struct Case {
        const char* name;
        std::string port;
        ChildProcess::Env env;
        std::string message;
        std::string advice;
    };
    // The first line of each message repeats the name the user typed, so the COM5 case must say
    // COM5 and not /nonexistent/ttyY.
    const Case cases[] = {
        {"missing device", "/nonexistent/ttyX", {}, "Error: /nonexistent/ttyX in use or does not exist.\n",
         "check the port name; updater-cli ports lists them"},
        {"COM name of a missing device", "COM5", {{"UPDATER_COM5", "/nonexistent/ttyY"}},
         "Error: COM5 in use or does not exist.\n", "check the port name; updater-cli ports lists them"},
        {"not a serial device", "/dev/null", {}, "Error: /dev/null in use or does not exist.\n", "not a serial device"},
        {"held by another program", held.SlavePath(), {}, "Error: " + held.SlavePath() + " in use or does not exist.\n",
         "held by cli_tests (pid " + std::to_string(getpid()) + "); close it and try again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = Cli({"flash", kExampleFile, "--port", c.port}, c.env);
        ASSERT_TRUE(r.status);
        EXPECT_EQ(*r.status, 2);
        // rfind with position 0 tests for a prefix. As an ASSERT it also guards the substr below,
        // which needs the message to be there in full.
        ASSERT_EQ(r.out.rfind(c.message, 0), 0u) << r.out;
        const std::string detail = r.out.substr(c.message.size());
        EXPECT_TRUE(Contains(detail, c.advice)) << detail;
        // The advice has to stay on a single line, ended by its newline.
        EXPECT_EQ(std::count(detail.begin(), detail.end(), '\n'), 1) << detail;
    }
}

TEST(FlashTest, PortWithoutPermissionSaysHowToGetIt)
{
    Pty device;
    std::vector<std::string> argv{kCli, "flash", kExampleFile, "--port", device.SlavePath()};
    std::string advice;
    // Permission bits do not stop root, so the two branches set up the refusal differently and
    // expect different advice.
    if (geteuid() == 0) {
        // Root opens every device: run as nobody against a device of the
        // dialout group, as a user's adapter usually is.
        const group* dialout = getgrnam("dialout");
        if (!dialout || access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "needs the dialout group and setpriv";
        ASSERT_EQ(chown(device.SlavePath().c_str(), 0, dialout->gr_gid), 0);
        // With owner root, group dialout and mode 0660, a process that is neither root nor in the
        // group is refused.
        ASSERT_EQ(chmod(device.SlavePath().c_str(), 0660), 0);
        // Put in front of updater-cli, these make one command line: setpriv drops to user and
        // group 65534, then runs env, which sets HOME and runs the updater. --clear-groups matters
        // because an inherited dialout membership would open the device after all.
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    // nobody cannot look into root's home for trusted keys
                                    "/usr/bin/env", "HOME=/nonexistent"});
        advice = ": Permission denied: add yourself to the dialout group: sudo usermod -aG dialout $USER, then log in again\n";
    } else {
        // Mode 0 refuses the owner as well, so an ordinary user running the tests is turned away
        // from his own pseudo-terminal.
        ASSERT_EQ(chmod(device.SlavePath().c_str(), 0), 0);
        advice = ": Permission denied: only its owner may use it";
    }
    // Started directly and not through Cli, because the command may begin with setpriv instead of
    // updater-cli.
    ChildProcess cli(argv);
    const auto status = cli.Wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 2);
    // A prefix test, since the advice for an ordinary user is given above without the end of its
    // line.
    EXPECT_EQ(cli.Out().rfind("Error: " + device.SlavePath() + " in use or does not exist.\n" + device.SlavePath() + advice, 0), 0u)
        << cli.Out();
}

TEST(FlashTest, LoaderMessagesComeOutAsTheyStand)
{
    TempDir dir;
    // The small v in "v1.00" is the whole difference from a valid first line.
    const std::string wrongVersion = dir.Write("v.upd", "Firmwareupdate-Fileformat-v1.00\n00\n00\n");
    // Bytes of a file never reach the terminal as they stand.
    const std::string escapes = dir.Write("e.upd", "Firmwareupdate-Fileformat-\x1b]0;owned\x07\x1b[2J\n00\n00\n");
    // Just a name: the file is not created.
    const std::string missing = dir.Path() + "missing.upd";
    struct Case {
        std::string file;
        std::string out;
    };
    const Case cases[] = {
        {missing, "Error: File '" + missing + "' not found.\n" + missing + ": No such file or directory\n"},
        {wrongVersion, "Error: v1.00 is wrong Version of Updatefile\n" + wrongVersion + ".\nExpected V1.00 !\n"},
        {escapes, "Error: \\x1B]0;owned\\x07\\x1B[2J is wrong Version of Updatefile\n" + escapes + ".\nExpected V1.00 !\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The port does not exist either, yet the output must speak of the file alone, so the file
        // has to be judged before the port is opened.
        const RunResult r = Cli({"flash", c.file, "--port", "/nonexistent/tty"});
        ASSERT_TRUE(r.status);
        EXPECT_EQ(*r.status, 2);
        EXPECT_EQ(r.out, c.out);
    }
}

// --- careless callers, hostile surroundings ---------------------------------------

TEST(FlashTest, ClosedStandardDescriptorsNeverReachTheLine)
{
    // Started with 1 and 2 closed, the file and the port would take those
    // numbers, and every progress line would go onto the serial line.
    SimChild sim({"--file", kExampleFile});
    // The last argument lists the descriptors that are closed when the updater starts.
    ChildProcess cli({kCli, "flash", kExampleFile, "--port", sim.Path()}, {}, {STDOUT_FILENO, STDERR_FILENO});
    const auto status = cli.Wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    ASSERT_EQ(sim.Wait(), 0) << sim.Summary();
    // With both outputs closed, the exit status and the stored bytes are the evidence. A progress
    // line on the serial line would have disturbed the exchange with the device.
    EXPECT_EQ(sim.Stored("block00-id01.bin"), kExampleBlock0);
    EXPECT_EQ(sim.Stored("block01-id02.bin"), kExampleBlock1);
}

TEST(FlashTest, ReaderThatGoesAwayDoesNotStopTheTransfer)
{
    struct Case {
        const char* name; // as a shell would write it
        std::vector<std::string> options;
        // Standard output loses its reader in both cases. This adds standard error, which the
        // shell's 2>&1 sends into the same pipe.
        bool closeStderr;
    };
    const Case cases[] = {
        {"flash --json | head -1", {"--json"}, false},
        {"flash 2>&1 | head -20", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimChild sim({"--file", kLargeFile});
        std::vector<std::string> argv{kCli, "flash", kLargeFile, "--port", sim.Path()};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ChildProcess cli(argv);
        // Writing to a pipe without a reader raises SIGPIPE, which by default kills the writer.
        // The updater has to survive that and carry on with the device.
        cli.CloseStdoutReader();
        if (c.closeStderr)
            cli.CloseStderrReader();
        const auto status = cli.Wait(120s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0) << "the exit status is the transfer's";
        ASSERT_EQ(sim.Wait(), 0) << "the device saw no CMD_FINISH: " << sim.Summary();
    }
}

TEST(FlashTest, FirstBreakEndsEvenWhileProgressOutputIsStuck)
{
    // Standard error goes to a reader that stopped reading: the updater sits
    // in a write when Ctrl-C comes. That write must give way.
    SimChild sim({"--baud", "57600"});
    ChildProcess cli({kCli, "flash", kLargeFile, "--port", sim.Path()});
    cli.StallStderr(); // the first progress line of a row blocks
    // On Linux this file names the kernel function a process is sleeping in, which shows from
    // outside that the updater really sits in a write.
    const std::string wchan = "/proc/" + std::to_string(cli.Pid()) + "/wchan";
    const bool stuck = cli.WaitUntil(
        [&] {
            std::string where;
            std::ifstream(wchan) >> where;
            // A search within the name, so that kernels where pipe_write is part of a longer name
            // pass too.
            return where.find("pipe_write") != std::string::npos;
        },
        30s);
    // Without this the signal might come while the updater is elsewhere, and the test would pass
    // without trying the stuck write.
    ASSERT_TRUE(stuck) << "the updater never blocked on its progress output";

    cli.Signal(SIGINT);
    const auto status = cli.Wait(10s);
    ASSERT_TRUE(status) << "the first Ctrl-C did not end the transfer";
    EXPECT_EQ(*status, 130);
    sim.Stop();
    EXPECT_FALSE(Contains(sim.Summary(), "FINISH received")) << sim.Summary();
}

TEST(FlashTest, UpdateFileThatIsNotARegularFileIsRefusedAtOnce)
{
    TempDir dir;
    const std::string fifo = dir.Path() + "pipe.upd";
    // Nobody opens the other end, so a plain blocking open for reading would wait for ever.
    // /dev/zero is the opposite case: it opens at once but has no end.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* command;
    };
    for (const Case& c : {Case{fifo, "flash"}, Case{fifo, "check"}, Case{"/dev/zero", "flash"}}) {
        SCOPED_TRACE(c.path + " " + c.command);
        std::vector<std::string> args{c.command, c.path};
        // check is run without a port, flash with one that does not exist, which must not be what
        // the message is about.
        if (std::string(c.command) == "flash")
            args.insert(args.end(), {"--port", "/nonexistent/tty"});
        // The 10 s limit turns a hang into a result without a status, which the ASSERT below
        // reports.
        const RunResult r = Cli(args, {}, 10s);
        ASSERT_TRUE(r.status) << "updater-cli waited on the file";
        EXPECT_EQ(*r.status, 2);
        EXPECT_EQ(r.out.rfind("Error: File '" + c.path + "' not found.\n", 0), 0u) << r.out;
    }
}

TEST(FlashTest, FileRewrittenDuringTheTransferSendsAndRecordsTheVersionRead)
{
    // Four blocks of about 6 KB on a paced line, about a second each.
    TempDir dir;
    std::vector<std::string> packArgs{"pack", "-o", dir.Path() + "a.upd"};
    // The images are 6000 times 'b', 'c', 'd' and 'e'. In hex these are 62 to 65, so the digit 6
    // that is replaced further down is sure to occur in the data.
    for (int t = 1; t <= 4; ++t) {
        std::string image(6000, static_cast<char>('a' + t));
        packArgs.push_back(std::to_string(t) + ":t" + std::to_string(t) + ":"
                           + dir.Write("image" + std::to_string(t), image));
    }
    ASSERT_EQ(Cli(packArgs).status, 0);
    const std::string file = dir.Path() + "a.upd";
    const std::string oldText = ReadWholeFile(file);
    // The same size, other data bytes: what a rebuild writing over the file gives.
    std::string newText = oldText;
    // Starts on the line after the one naming t4, the last target, so the header with its version,
    // count and names stays as it was. Changing 6 to 7 turns a data byte 62 into 72 and leaves the
    // file's size alone.
    for (size_t i = newText.find("\n", newText.find(" t4")) + 1; i < newText.size(); ++i)
        if (newText[i] == '6')
            newText[i] = '7';
    ASSERT_NE(newText, oldText);
    TempDir expected;
    // The reference is made from a copy of the old text, so the later overwrite cannot reach it.
    ASSERT_EQ(Cli({"check", "--dump-records", expected.Path(), dir.Write("copy.upd", oldText)}).status, 0);

    SimChild sim({"--baud", "57600", "--file", file});
    const std::string log = dir.Path() + "updates.log";
    ChildProcess cli({kCli, "flash", file, "--port", sim.Path(), "--log", log});
    // The first target is complete and three are still to come, so an updater that went back to
    // the file for them would send the new bytes.
    ASSERT_TRUE(cli.WaitForStderr("t1: 100%", 60s)) << cli.Err();
    // Opening with in and out overwrites the file in place without truncating it, so a descriptor
    // the updater might still hold would see the new data. The temporary stream is closed, and so
    // flushed, at the end of the statement.
    std::fstream(file, std::ios::binary | std::ios::in | std::ios::out).write(newText.data(), static_cast<std::streamsize>(newText.size()));

    const auto status = cli.Wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << cli.Out() << cli.Err();
    EXPECT_EQ(cli.Out(), "4 of 4 Targets updated successfully.\n");
    // The record names the bytes that went out, not the file now on disk.
    const std::string record = ReadWholeFile(log);
    // Both versions have the same size, so the hash is what tells them apart in the record.
    EXPECT_TRUE(Contains(record, "\"sha256\":\"" + Sha256::Hex(oldText) + "\"")) << record;
    sim.Stop();
    EXPECT_TRUE(Contains(sim.Summary(), "FINISH received")) << sim.Summary();
    // Block t4 counts most here: it was sent last, long after the overwrite.
    for (const char* block : {"block00-id01.bin", "block01-id02.bin", "block02-id03.bin", "block03-id04.bin"})
        EXPECT_EQ(sim.Stored(block), expected.Read(block)) << block;
}

TEST(FlashTest, ComNamesFollowOneRuleInAnyCase)
{
    // The JSON names the device that was opened, whatever name led to it.
    for (const char* name : {"COM9", "Com9", "com2", "cOm12"}) {
        SCOPED_TRACE(name);
        SimChild sim;
        const std::string number = std::string(name).substr(3);
        // Only the digits are taken from the name: "cOm12" gives UPDATER_COM12, always with
        // capitals, whatever case the user typed.
        const RunResult r = Cli({"flash", kExampleFile, "--port", name, "--json"}, {{"UPDATER_COM" + number, sim.Path()}});
        ASSERT_TRUE(r.status);
        EXPECT_EQ(*r.status, 0) << r.out << r.err;
        const auto json = nlohmann::json::parse(r.out);
        // The report gives the name in capitals too, so "com2" comes back as COM2.
        EXPECT_EQ(json["port"], "COM" + number);
        EXPECT_EQ(json["device"], sim.Path());
    }
    // No variable is set for it: the number 0 is refused by rule, with an explanation of how COM
    // names count.
    const RunResult zero = Cli({"flash", kExampleFile, "--port", "com0"});
    EXPECT_EQ(zero.status, 2);
    EXPECT_TRUE(Contains(zero.err, "COM names count from COM1")) << zero.err;
}

// --- the record of every update -----------------------------------------------

TEST(FlashTest, LogGetsOneWholeJsonLinePerTransferFromSeveralProcesses)
{
    TempDir dir;
    const std::string log = dir.Path() + "updates.log";
    SimChild first, second;
    SimChild silent({"--on-after", "600000"});
    // Two transfers at the same time into one log, and one that fails.
    ChildProcess a({kCli, "flash", kLargeFile, "--port", first.Path(), "--log", log, "-q"});
    ChildProcess b({kCli, "flash", kExampleFile, "--port", second.Path(), "--log", log, "-q"});
    const RunResult c = Cli({"flash", kExampleFile, "--port", silent.Path(), "--wait", "1", "--log", log, "-q"});
    // All three have to be finished before the log is read, or a line could still be missing.
    ASSERT_EQ(a.Wait(60s), 0) << a.Out();
    ASSERT_EQ(b.Wait(60s), 0) << b.Out();
    ASSERT_EQ(c.status, 2);

    std::istringstream lines(ReadWholeFile(log));
    std::map<std::string, nlohmann::json> byPort;
    // Which transfer finishes first is not fixed, so the records are looked up by port. Lines
    // mixed together by two writers would fail to parse, and the exception would fail the test.
    for (std::string line; std::getline(lines, line);)
        byPort[nlohmann::json::parse(line).at("port")] = nlohmann::json::parse(line);
    ASSERT_EQ(byPort.size(), 3u) << ReadWholeFile(log);

    const auto& large = byPort.at(first.Path());
    EXPECT_EQ(large["sha256"], Sha256::Hex(ReadWholeFile(kLargeFile)));
    EXPECT_EQ(large["file_size"], ReadWholeFile(kLargeFile).size());
    EXPECT_EQ(large["exit_status"], 0);
    EXPECT_EQ(large["targets"].size(), 4u);
    // The log uses other keys than --json: outcome where that has state, and bytes where that has
    // bytes_acknowledged.
    for (const auto& t : large["targets"])
        EXPECT_EQ(t["outcome"], "updated");
    EXPECT_EQ(large["targets"][1]["id"], 34);
    EXPECT_EQ(large["targets"][1]["bytes"], 24021);
    // The times are compared as text, and the Z at the end marks them as UTC.
    EXPECT_LE(large["start"].get<std::string>(), large["end"].get<std::string>());
    EXPECT_EQ(large["start"].get<std::string>().back(), 'Z');

    EXPECT_EQ(byPort.at(second.Path())["message"], "2 of 2 Targets updated successfully.");
    const auto& failed = byPort.at(silent.Path());
    EXPECT_EQ(failed["exit_status"], 2);
    EXPECT_EQ(failed["targets"][0]["outcome"], "not started");
    EXPECT_TRUE(Contains(failed["message"].get<std::string>(), "No answer from the device")) << failed;
}

TEST(FlashTest, LogThatCannotBeWrittenStopsBeforeTheDeviceIsTouched)
{
    TempDir dir;
    SimChild sim;
    // The log path is a directory, which cannot be opened for writing even by root, so the test
    // also works there.
    const RunResult r = Cli({"flash", kExampleFile, "--port", sim.Path(), "--log", dir.Path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Contains(r.err, "cannot write the log")) << r.err;
    sim.Stop();
    // The space before the 0 matters: without it "10 byte(s) received" would match as well.
    EXPECT_TRUE(Contains(sim.Summary(), " 0 byte(s) received")) << sim.Summary();
}

// A device with native USB has no port while it is off: with --wait, flash
// waits for the name to stand for a device, within the same limit.
TEST(FlashTest, WaitCoversAPortThatAppearsLater)
{
    TempDir dir;
    const std::string link = dir.Path() + "ttyACM-later";
    ChildProcess cli({kCli, "flash", kExampleFile, "--port", link, "--wait", "30"});
    // The simulator is started after this message, so the updater is sure to have found no port at
    // first.
    ASSERT_TRUE(cli.WaitForStderr("Waiting for " + link + " to appear", 30s)) << cli.Err();
    // Creates the awaited name as a link to the simulator's terminal.
    SimChild sim({"--link", link});
    const auto status = cli.Wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << cli.Out() << cli.Err();
    EXPECT_EQ(cli.Out(), "2 of 2 Targets updated successfully.\n");

    // Ctrl-C while waiting is a user break, recorded as one, not a missing port.
    const std::string log = dir.Path() + "log.jsonl";
    ChildProcess broken({kCli, "flash", kExampleFile, "--port", dir.Path() + "off", "--wait", "60", "--log", log});
    ASSERT_TRUE(broken.WaitForStderr("Waiting for " + dir.Path() + "off to appear", 30s)) << broken.Err();
    broken.Signal(SIGINT);
    const auto breakStatus = broken.Wait(10s);
    ASSERT_TRUE(breakStatus) << "a break did not end the wait";
    EXPECT_EQ(*breakStatus, 130) << broken.Out() << broken.Err();
    EXPECT_EQ(broken.Out(), "");
    std::ifstream logFile(log);
    std::string line;
    ASSERT_TRUE(std::getline(logFile, line));
    const auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record["error"], "cancelled") << line;
    // Both targets are in the record although no port was ever opened: the file had been read
    // before the wait began.
    EXPECT_EQ(record["targets"].size(), 2u) << line;

    // A file that will be refused is refused at once, not after the wait.
    const std::string junk = dir.Path() + "junk.upd";
    std::ofstream(junk) << "not an update file\n";
    // One file that is no update file at all, and one that loads in the other tests but is refused
    // once a signature is required.
    for (const std::vector<std::string>& file :
         {std::vector<std::string> {junk}, {kExampleFile, "--require-signature"}}) {
        std::vector<std::string> args {"flash"};
        args.insert(args.end(), file.begin(), file.end());
        args.insert(args.end(), {"--port", dir.Path() + "off", "--wait", "600"});
        // The 60 s limit is far below the --wait of 600 s, so an updater that waited for the port
        // first would come back without a status.
        const RunResult refused = Cli(args, {}, 60s);
        ASSERT_TRUE(refused.status) << "waited for the port first";
        EXPECT_EQ(*refused.status, 2);
        EXPECT_FALSE(Contains(refused.err, "Waiting for")) << refused.err;
    }

    // One that never comes: the limit ends the wait, the name stands for nothing.
    const RunResult never = Cli({"flash", kExampleFile, "--port", dir.Path() + "never", "--wait", "0.5", "--json"});
    ASSERT_TRUE(never.status);
    EXPECT_EQ(*never.status, 2);
    EXPECT_EQ(nlohmann::json::parse(never.out)["error"], "port_missing") << never.out;
}
