// updater-sim run as a child process, the way scripts and the other programs' tests use it.

#include "BuildInfo.h"
#include "TestHost.h"
#include "support/Pty.h"
#include "support/TempDir.h"
#include "support/WorkedExample.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Handed to posix_spawn so that the child inherits the test's environment.
extern char** environ;

namespace {

// Starts updater-sim with its output and error streams on pipes and gathers both as text. Text
// moves out of the pipes only while FirstLine or Wait runs, so Stdout and Stderr show what had
// arrived by the last such call. A child that Wait has not reaped is killed on destruction.
class Child {
public:
    explicit Child(std::vector<std::string> args)
    {
        // By convention argv[0] is the program itself; here it also serves as the path to start.
        args.insert(args.begin(), UPDATER_SIM_PATH);
        int out[2], err[2];
        // Close-on-exec keeps the pipes' own descriptors out of the child. The copies that adddup2
        // makes on 1 and 2 do not carry the flag, so they survive.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // These pointers refer to the strings inside args, so args must not change between here
        // and the spawn. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // After a failed spawn the pid is unspecified; -1 makes the destructor skip the kill.
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        // The parent closes its write ends next. While it held them, the pipes would never report
        // end of file after the child exits.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        // Non-blocking, because Drain reads until nothing is left and would otherwise hang on a
        // pipe that is empty but still open.
        m_out = out[0];
        m_err = err[0];
        ::fcntl(m_out, F_SETFL, O_NONBLOCK);
        ::fcntl(m_err, F_SETFL, O_NONBLOCK);
    }
    ~Child()
    {
        // Once Wait has reaped the child its pid may be given to another process, so it must not
        // be signalled any more.
        if (m_pid > 0 && !m_exited) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
        ::close(m_err);
    }

    // The first line of standard output, without its LF; empty on time-out.
    std::string FirstLine(std::chrono::milliseconds timeout)
    {
        const auto end = Clock::now() + timeout;
        // The text gathered so far is searched first, so a line that has already arrived is
        // returned without waiting, and a second call gives the same line.
        while (m_stdout.find('\n') == std::string::npos && Clock::now() < end)
            Drain(20ms);
        const size_t lf = m_stdout.find('\n');
        return lf == std::string::npos ? "" : m_stdout.substr(0, lf);
    }

    // The exit status, or -1 when it did not exit in time (then it is killed).
    int Wait(std::chrono::milliseconds timeout)
    {
        const auto end = Clock::now() + timeout;
        while (Clock::now() < end) {
            int status = 0;
            // WNOHANG lets the loop go on emptying the pipes. A blocking wait could last forever
            // if the child were itself stuck writing to a full pipe.
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exited = true;
                // What the child wrote just before exiting can still be in the pipes; this last
                // pass collects it.
                Drain(0ms);
                // Death by a signal is reported the way a shell does it: SIGTERM, 15, gives 143. A
                // test can thus tell it from an exit the program chose.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            Drain(20ms);
        }
        // The child is still running at this point; it is the destructor that kills it.
        return -1;
    }

    void Signal(int sig) { ::kill(m_pid, sig); }
    const std::string& Stdout() const { return m_stdout; }
    const std::string& Stderr() const { return m_stderr; }

private:
    // Waits until either stream has something or the time is up, then empties both. A wait of 0 ms
    // takes just what is already there.
    void Drain(std::chrono::milliseconds wait)
    {
        pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        ::poll(fds, 2, static_cast<int>(wait.count()));
        char buffer[4096];
        ssize_t n;
        // Ends on 0, when the child has closed its end, and on -1, when the pipe is empty for now.
        while ((n = ::read(m_out, buffer, sizeof buffer)) > 0)
            m_stdout.append(buffer, static_cast<size_t>(n));
        while ((n = ::read(m_err, buffer, sizeof buffer)) > 0)
            m_stderr.append(buffer, static_cast<size_t>(n));
    }

    pid_t m_pid = -1;
    int m_out = -1, m_err = -1;
    // Set when Wait has reaped the child.
    bool m_exited = false;
    std::string m_stdout, m_stderr;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Two serial lines joined as two adapters are by a null-modem cable: what is
// written on one pseudo-terminal's slave is read on the other's.
class NullModem {
public:
    NullModem() : m_thread([this] { Run(); }) {}
    ~NullModem()
    {
        // Must come before the join, since Run loops until it sees the flag.
        m_stop = true;
        m_thread.join();
    }
    const std::string& DeviceEnd() const { return m_device.SlavePath(); }
    const std::string& HostEnd() const { return m_host.SlavePath(); }

private:
    void Run()
    {
        while (!m_stop) {
            pollfd fds[2] = {{m_device.MasterFd(), POLLIN, 0}, {m_host.MasterFd(), POLLIN, 0}};
            // The 5 ms limit lets the loop look at m_stop again even when the line is quiet.
            if (::poll(fds, 2, 5) <= 0)
                continue;
            // What arrives from one end's slave is written to the other end's master, from where
            // the other slave reads it.
            Pass(fds[0], m_host);
            Pass(fds[1], m_device);
        }
    }
    static void Pass(const pollfd& from, Pty& to)
    {
        // Input is tested before hang-up, so bytes still waiting on a closed end are passed on.
        // With hang-up alone, poll returns at once each time, and the pause keeps the thread from
        // spinning.
        if (from.revents & POLLIN) {
            uint8_t buffer[4096];
            const ssize_t n = ::read(from.fd, buffer, sizeof buffer);
            if (n > 0)
                to.Write(buffer, static_cast<size_t>(n));
        } else if (from.revents & POLLHUP) {
            std::this_thread::sleep_for(2ms); // that end is not open yet
        }
    }

    // Members are built in this order. The thread comes last because Run uses both terminals and
    // the flag as soon as it starts.
    Pty m_device, m_host;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(UpdaterSim, HelpDocumentsEveryOption)
{
    Child child({"--help"});
    ASSERT_EQ(child.Wait(10s), 0);
    for (const char* option : {"--serial", "--link", "--on-after", "--baud", "--latency", "--fault", "--file", "--out",
                               "--silence", "--timeout", "--quiet", "--help", "record:K:R", "garbage", "hangup"})
        EXPECT_TRUE(Contains(child.Stdout(), option)) << option;
}

TEST(UpdaterSim, VersionIsTheBuildsOwn)
{
    for (const char* option : {"--version", "-V"}) {
        Child child({option});
        ASSERT_EQ(child.Wait(10s), 0) << option;
        // Compared whole, so an extra line or a missing LF fails too.
        EXPECT_EQ(child.Stdout(), std::string("updater-sim ") + kUpdaterVersion + "\n") << option;
        EXPECT_EQ(child.Stderr(), "") << option;
    }
}

TEST(UpdaterSim, RejectsBadUsageWithAReason)
{
    // Each case pairs arguments with a piece of the reason expected on standard error.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--nope"}, "unknown option --nope"},
        {{"--baud", "fast"}, "--baud"},
        {{"--latency", "256"}, "--latency takes milliseconds"},
        {{"--timeout", "0"}, "--timeout"},
        {{"--on-after"}, "needs a value"},
        {{"--fault", "record:0=wait"}, "unknown point"},
        {{"--fault", "id:0=explode"}, "unknown action"},
        {{"--fault", "record:0:last=wait"}, "give --file"},
        {{"--file", "/nonexistent/x.upd"}, "cannot open"},
        {{"stray"}, "unexpected argument"},
    };
    for (const auto& [args, reason] : cases) {
        Child child(args);
        // Status 2 means the run was refused; runs that start but end without CMD_FINISH give 1.
        EXPECT_EQ(child.Wait(10s), 2) << args[0];
        EXPECT_TRUE(Contains(child.Stderr(), reason)) << args[0] << ": " << child.Stderr();
        EXPECT_TRUE(child.Stdout().empty()) << args[0];
    }
}

TEST(UpdaterSim, WholeSessionWritesWhatArrived)
{
    TempDir dir;
    const std::string file = dir.Write("example.upd", worked_example::Text());
    const std::string link = dir.Path() + "ttySIM";
    const std::string out = dir.Path() + "out";
    // The faults ask for two waits at the last record of block 1 and one garbage reply, 0x00, to
    // that block's id frame. The session must still finish.
    Child child({"--link", link, "--out", out, "--file", file, "--fault", "record:1:last=wait*2",
                 "--fault", "id:1=garbage:0x00*1", "--timeout", "60"});
    // The path is printed on the first line, so the host waits for it before opening anything.
    const std::string path = child.FirstLine(10s);
    ASSERT_TRUE(path.starts_with("/dev/")) << "first line: \"" << path << "\"\n" << child.Stderr();
    EXPECT_EQ(std::filesystem::read_symlink(link), path);

    std::string error;
    const auto blocks = sim::ReadFileBlocks(file, &error);
    ASSERT_TRUE(blocks) << error;
    test_host::RawLinePort port;
    test_host::ProtocolHost host(port);
    const auto outcome = host.Run(link, *blocks);
    EXPECT_TRUE(outcome.finished) << outcome.failure;
    // Two id frames and three records make 5 writes, and the garbage reply makes the host send
    // block 1's id frame again: 6. The waits add none, as the host answers them by reading again.
    EXPECT_EQ(outcome.frameWrites, 6);

    ASSERT_EQ(child.Wait(20s), 0) << child.Stderr();
    // Taken after Wait, which collects the child's last output.
    const std::string s = child.Stderr();
    EXPECT_TRUE(Contains(s, "finished")) << s;
    EXPECT_TRUE(Contains(s, "block 0 id 0x01: 1 record(s) accepted, 10 byte(s)")) << s;
    EXPECT_TRUE(Contains(s, "block 1 id 0x02: 2 record(s) accepted, 7 byte(s)")) << s;
    EXPECT_TRUE(Contains(s, "block 1 equals the file's block")) << s;
    EXPECT_TRUE(Contains(s, "CMD_FINISH received")) << s;
    // Scripts can read the path from standard output because nothing else is written there; the
    // reports go to standard error.
    EXPECT_EQ(child.Stdout(), path + "\n");

    auto bytes = [](const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); };
    EXPECT_EQ(dir.Read("out/block00-id01.bin"), bytes((*blocks)[0].data));
    EXPECT_EQ(dir.Read("out/block01-id02.bin"), bytes((*blocks)[1].data));
    EXPECT_FALSE(dir.Read("out/received.bin").empty());
    // symlink_status looks at the link itself. Following it would report a leftover link as absent
    // once its terminal is gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << "link left behind";
}

TEST(UpdaterSim, EndsWithoutFinishOnSignalOrTimeLimit)
{
    {
        Child child({"--timeout", "60"});
        // Waiting for the path makes sure the simulator is up before the signal is sent.
        ASSERT_TRUE(child.FirstLine(10s).starts_with("/dev/"));
        child.Signal(SIGTERM);
        // Status 1, not 143, shows that the program caught the signal and ended by itself.
        EXPECT_EQ(child.Wait(10s), 1);
        EXPECT_TRUE(Contains(child.Stderr(), "stopped by a signal")) << child.Stderr();
        EXPECT_TRUE(Contains(child.Stderr(), "no CMD_FINISH")) << child.Stderr();
    }
    Child child({"--timeout", "1", "--quiet"});
    ASSERT_TRUE(child.FirstLine(10s).starts_with("/dev/"));
    EXPECT_EQ(child.Wait(20s), 1);
    // With --quiet even the end by time limit leaves standard error empty.
    EXPECT_EQ(child.Stderr(), "");
}

// The loop test a user runs with two adapters: the simulator on one end of
// the cable, a transfer on the other.
TEST(UpdaterSim, PlaysTheDeviceOnAnExistingSerialDevice)
{
    TempDir dir;
    const std::string file = dir.Write("example.upd", worked_example::Text());
    NullModem cable;
    Child child({"--serial", cable.DeviceEnd(), "--out", dir.Path() + "out", "--file", file, "--timeout", "60"});
    // With --serial the first line repeats the device that was given.
    ASSERT_EQ(child.FirstLine(10s), cable.DeviceEnd()) << child.Stderr();

    // Held as a port is: a second device on the same line is refused.
    Child second({"--serial", cable.DeviceEnd(), "--timeout", "60"});
    EXPECT_EQ(second.Wait(10s), 2);
    EXPECT_TRUE(Contains(second.Stderr(), "cannot use " + cable.DeviceEnd() + ": in use")) << second.Stderr();

    std::string error;
    const auto blocks = sim::ReadFileBlocks(file, &error);
    ASSERT_TRUE(blocks) << error;
    // The real port class this time, where the pseudo-terminal session above uses RawLinePort.
    CSerialPort port;
    test_host::ProtocolHost host(port);
    const auto outcome = host.Run(cable.HostEnd(), *blocks);
    EXPECT_TRUE(outcome.finished) << outcome.failure;
    ASSERT_EQ(child.Wait(20s), 0) << child.Stderr();
    EXPECT_TRUE(Contains(child.Stderr(), "block 1 equals the file's block")) << child.Stderr();
    EXPECT_EQ(dir.Read("out/block01-id02.bin"), std::string((*blocks)[1].data.begin(), (*blocks)[1].data.end()));

    // The first exists but is not a terminal, the second does not exist. Both must be refused with
    // nothing on standard output, so a script never takes them for a usable line.
    for (const char* device : {"/dev/null", "/nonexistent/ttyX"}) {
        Child refused({"--serial", device});
        EXPECT_EQ(refused.Wait(10s), 2) << device;
        EXPECT_TRUE(Contains(refused.Stderr(), std::string("cannot use ") + device)) << refused.Stderr();
        EXPECT_EQ(refused.Stdout(), "") << device;
    }
}

// A gadget unbound, an adapter pulled: the driver hangs the line up, and the
// simulator ends at once rather than waiting out its time limit.
TEST(UpdaterSim, SerialDeviceThatGoesAwayEndsTheRun)
{
    // Held directly rather than through NullModem, because the test has to close the master
    // itself.
    Pty line;
    Child child({"--serial", line.SlavePath(), "--timeout", "60"});
    ASSERT_EQ(child.FirstLine(10s), line.SlavePath()) << child.Stderr();
    // One answered sync byte proves that the simulator is serving the line before it is taken
    // away.
    ASSERT_TRUE(line.Write(std::string(1, static_cast<char>(CMD_SYNC))));
    EXPECT_EQ(line.Read(1, 5000ms), std::vector<uint8_t>{REPLY_ACK});
    line.CloseMaster();
    // The 10 s wait is well below the 60 s limit, so the exit has to come from the hang-up.
    EXPECT_EQ(child.Wait(10s), 1);
    EXPECT_TRUE(Contains(child.Stderr(), "hung up")) << child.Stderr();
}

TEST(UpdaterSim, HangUpFaultEndsTheProgramAndTheLine)
{
    Child child({"--fault", "start=hangup", "--timeout", "60"});
    const std::string path = child.FirstLine(10s);
    ASSERT_TRUE(path.starts_with("/dev/"));
    test_host::RawLinePort port;
    test_host::ProtocolHost host(port);
    // No blocks are needed, as the line drops at the start command. The failure "start" shows that
    // open and sync had succeeded; otherwise it would read "open: ..." or "no sync".
    const auto outcome = host.Run(path, {});
    EXPECT_EQ(outcome.failure, "start");
    EXPECT_EQ(child.Wait(10s), 1);
    EXPECT_TRUE(Contains(child.Stderr(), "hung up")) << child.Stderr();
}

} // namespace
