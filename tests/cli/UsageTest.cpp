// What updater-cli says about itself, how it refuses wrong command lines,
// and the port list.

#include "BuildInfo.h"
#include "CliTest.h"
#include "support/Pty.h"
#include "updatefile/Sha256.h"

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

TEST(UsageTest, EveryHelpDocumentsItsOptionsAndExitStatuses)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> mentions;
    };
    const Case cases[] = {
        {{"--help"}, {"flash FILE --port PORT", "check FILE", "pack -o OUT", "ports", "Exit status", "130"}},
        {{"help", "pack"}, {"--output", "--record-size"}},
        {{"flash", "--help"}, {"--port", "--wait", "--json", "--quiet", "--help", "Exit status", "130", "Ctrl-C"}},
        {{"check", "-h"}, {"--dump-records", "--help", "Exit status", "offset"}},
        {{"pack", "--help"}, {"--output", "--record-size", "--help", "Exit status", "262144", "At most 10"}},
        {{"ports", "--help"}, {"--help", "UPDATER_COMn", "Exit status"}},
        {{"station", "--help"}, {"--port", "--gone-after", "--log", "--quiet", "Exit status", "130", "Ctrl-C"}},
        {{"help", "flash"}, {"--ports all", "usb:SERIAL", "ports: [one such"}},
        {{"--help"}, {"verify FILE"}},
        {{"verify", "--help"}, {"--trusted-key", "--json", "Exit status", "always required"}},
        {{"help", "station"}, {"--trusted-key", "--require-signature"}},
        {{"check", "--help"}, {"--trusted-key", "Signed by KEYID: comment"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const RunResult r = Cli(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        for (const auto& m : c.mentions)
            EXPECT_TRUE(Contains(r.out, m)) << "help does not mention " << m;
    }
}

TEST(UsageTest, WrongCommandLinesAreUsageErrors)
{
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{}, "Usage: updater-cli COMMAND"}, // the usage, on standard error
        {{"frobnicate"}, "no command 'frobnicate'"},
        {{"--verbose"}, "unknown option '--verbose'"},
        {{"flash", kExampleFile, "--port", "/dev/null", "--speed", "9600"}, "unknown option '--speed'"},
        {{"flash", kExampleFile, "--port"}, "option --port needs a value"},
        {{"flash", kExampleFile}, "no port given"},
        {{"flash", "--port", "COM1"}, "no update file given"},
        {{"flash", kExampleFile, kExampleFile, "--port", "COM1"}, "give one update file"},
        {{"flash", kExampleFile, "--port", "COM0"}, "'COM0' is not a COM port"},
        {{"flash", kExampleFile, "--port", "COM1", "--wait", "0"}, "--wait needs a number of seconds above 0"},
        {{"flash", kExampleFile, "--port", "COM1", "--wait", "soon"}, "--wait needs a number of seconds above 0"},
        {{"flash", kExampleFile, "--port", "COM1", "--json=yes"}, "option --json takes no value"},
        {{"flash", kExampleFile, "-p", "/dev/null", "-p", "/dev/../dev/null"}, "are the same device (/dev/null)"},
        {{"flash", kExampleFile, "--ports", "some"}, "--ports takes 'all'"},
        {{"flash", kExampleFile, "--ports", "all", "-p", "COM1"}, "not both"},
        {{"flash", kExampleFile, "-p", "COM1", "-p", "COM0"}, "'COM0' is not a COM port"},
        {{"flash", kExampleFile, "-p", "COM1", "--wait", "1", "--wait", "2"}, "option --wait is given more than once"},
        {{"station", kExampleFile}, "no port given"},
        {{"station", kExampleFile, "-p", "COM1", "--gone-after", "0"}, "--gone-after needs a number of seconds above 0"},
        {{"station", "/nonexistent.upd", "-p", "COM1"}, "cannot read the update file"},
        {{"station", kExampleFile, "-p", "COM1", "--wait", "3"}, "unknown option '--wait'"},
        {{"check"}, "no update file given"},
        {{"verify"}, "no update file given"},
        {{"verify", kExampleFile, "-p", "COM1"}, "unknown option '-p'"},
        {{"flash", kExampleFile, "-p", "COM1", "--trusted-key="}, "--trusted-key needs a key file's name"},
        {{"station", kExampleFile, "-p", "COM1", "-k", ""}, "--trusted-key needs a key file's name"},
        {{"check", kExampleFile, "-x"}, "unknown option '-x'"},
        {{"pack", "-o"}, "option -o needs a value"},
        {{"ports", "extra"}, "takes no arguments"},
        {{"flash", kExampleFile, "-jx", "-p", "COM1"}, "unknown option '-x'"},
        {{"flash", kExampleFile, "-qq", "-p", "COM1"}, "option --quiet is given more than once"},
        {{"flsh", kExampleFile}, "no command 'flsh'; did you mean 'flash'?"},
        {{"statoin"}, "no command 'statoin'; did you mean 'station'?"},
        {{"help", "prots"}, "no command 'prots'; did you mean 'ports'?"},
        {{"--verison"}, "unknown option '--verison'; did you mean '--version'?"},
        {{"flash", kExampleFile, "--prot", "COM1"}, "unknown option '--prot'; did you mean '--port'?"},
        {{"flash", kExampleFile, "-p", "COM1", "--jsno"}, "unknown option '--jsno'; did you mean '--json'?"},
        {{"station", kExampleFile, "-p", "COM1", "--gone"}, "unknown option '--gone'; did you mean '--gone-after'?"},
        {{"flash", kExampleFile, "-p", "/dev/console"}, "'/dev/console' is never flashed: it is the system console"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        const RunResult r = Cli(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(Contains(r.err, c.error)) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(UsageTest, PortsListsComNamesAndWhatTheyStandFor)
{
    Pty device;
    // COM3 stands for a device that exists, the pseudo-terminal, and COM4 for a path that does
    // not; the other names are left to whatever the machine has.
    const RunResult r = Cli({"ports"}, {{"UPDATER_COM3", device.SlavePath()}, {"UPDATER_COM4", "/nonexistent/ttyZ"}});
    ASSERT_EQ(r.status, 0) << r.err;
    // Every COM name has a line, or shares one with its neighbours that
    // stand for nothing either ("COM5-COM8").
    std::vector<int> covered;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // Both are reset for each line, so a heading or any other line that does not start with a
        // COM name leaves them at 0 and adds nothing to the list.
        int first = 0, last = 0;
        // The range has to be tried first, because the single pattern would also match "COM5-COM8"
        // and count only COM5. A plain "COM3" line converts just one number here and falls through
        // to the second pattern.
        if (std::sscanf(line.c_str(), "COM%d-COM%d", &first, &last) == 2)
            EXPECT_TRUE(Contains(line, " not present")) << line;
        else if (std::sscanf(line.c_str(), "COM%d", &first) == 1)
            last = first;
        for (int n = first; n >= 1 && n <= last; ++n)
            covered.push_back(n);
    }
    // Comparing the whole list finds a missing name, one listed twice and a wrong order alike.
    EXPECT_EQ(covered, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8})) << r.out;
    // The newline in front ties the match to the start of a line, so the "UPDATER_COM3" in the
    // source column is not found instead. The blank behind it excludes a range that begins with
    // COM3.
    const size_t com3 = r.out.find("\nCOM3 ");
    const std::string line3 = r.out.substr(com3 + 1, r.out.find('\n', com3 + 1) - com3 - 1);
    EXPECT_TRUE(Contains(line3, device.SlavePath())) << line3;
    EXPECT_TRUE(Contains(line3, " yes ")) << line3;
    EXPECT_TRUE(Contains(line3, "UPDATER_COM3")) << line3;
    const size_t com4 = r.out.find("\nCOM4 ");
    const std::string line4 = r.out.substr(com4 + 1, r.out.find('\n', com4 + 1) - com4 - 1);
    EXPECT_TRUE(Contains(line4, "/nonexistent/ttyZ")) << line4;
    EXPECT_TRUE(Contains(line4, " no ")) << line4;
    EXPECT_TRUE(Contains(r.out, "Other serial devices")) << r.out;
}

// Whether this user may open each port, told without opening it: another
// program's lock keeps us out, one without a lock lets us in but is named.
TEST(UsageTest, PortsTellWhetherEachPortMayBeOpened)
{
    Pty shared, locked;
    // With "sh -c" the argument after the script becomes $0, here the device. The shell opens it
    // as descriptor 3 and then execs sleep, which inherits the descriptor and keeps the process
    // id, so Pid() names the process that the listing should show.
    ChildProcess reader({"/bin/sh", "-c", "exec 3<>\"$0\" && exec sleep 60", shared.SlavePath()});
    // flock takes the lock and runs sleep as its own child, so the holder to be reported is flock
    // with this process id, not sleep.
    ChildProcess locker({"/usr/bin/flock", locked.SlavePath(), "sleep", "60"});
    // Waits until the process has become the named program, for up to 400 times 25 ms, about 10 s.
    // For the reader, seeing "sleep" also proves that the device is open, because the shell opens
    // it before the exec. Running out of time is no failure here; the checks of the listing then
    // show it.
    const auto started = [](const ChildProcess& child, const std::string& name) {
        const std::string comm = "/proc/" + std::to_string(child.Pid()) + "/comm";
        for (int k = 0; k < 400 && ReadWholeFile(comm) != name + "\n"; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    };
    started(reader, "sleep");
    started(locker, "flock");
    // The name "flock" shows only that the program has started, not that it holds its lock, so the
    // kernel's lock table is polled as well. The blanks around the process id keep 123 from
    // matching 1234.
    for (int k = 0; k < 400 && !Contains(ReadWholeFile("/proc/locks"), " " + std::to_string(locker.Pid()) + " "); ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));

    const ChildProcess::Env env{{"UPDATER_COM3", shared.SlavePath()}, {"UPDATER_COM4", locked.SlavePath()},
                                {"UPDATER_COM5", "/dev/console"}, {"UPDATER_COM6", "/nonexistent/ttyZ"}};
    const RunResult r = Cli({"ports"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    // Gives the listing's line for one COM name, without its newline, or an empty string if there
    // is none, which then fails the check that uses it.
    const auto line = [&](const std::string& name) {
        const size_t at = r.out.find("\n" + name + " ");
        return at == std::string::npos ? std::string() : r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
    };
    // The run of blanks is part of the expected text, so this also fixes the alignment of the
    // columns.
    EXPECT_TRUE(Contains(line("COM3"), "UPDATER_COM3    yes; also open in sleep (pid " + std::to_string(reader.Pid()) + ")"))
        << r.out;
    EXPECT_TRUE(Contains(line("COM4"), "UPDATER_COM4    no: in use, held by flock (pid " + std::to_string(locker.Pid()) + ")"))
        << r.out;
    EXPECT_TRUE(Contains(line("COM5"), "UPDATER_COM5    no: it is the system console")) << r.out;
    EXPECT_TRUE(Contains(line("COM6"), "/nonexistent/ttyZ           no       UPDATER_COM6")) << r.out;

    const auto j = nlohmann::json::parse(Cli({"ports", "--json"}, env).out);
    // The array starts with COM1, so index 2 is COM3.
    EXPECT_EQ(j["ports"][2]["access"], "yes");
    EXPECT_EQ(j["ports"][3]["access"], "busy");
    EXPECT_EQ(j["ports"][4]["access"], "console");
    EXPECT_EQ(j["ports"][5]["access"], nullptr); // not present: nothing to open
}

TEST(UsageTest, ShortFlagsCombineBehindOneDash)
{
    // -jq is -j -q; a value may follow the last letter directly (-p/dev/...).
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"flash", kExampleFile, "-jq", "-p", "/nonexistent/tty"},
          std::vector<std::string>{"flash", kExampleFile, "-qjp/nonexistent/tty"}}) {
        // The device does not exist, so the command fails with status 2, yet it still prints its
        // JSON result. The device named there proves that both spellings passed the same value to
        // -p.
        const RunResult r = Cli(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "") << "no progress with -q";
        EXPECT_EQ(nlohmann::json::parse(r.out)["device"], "/nonexistent/tty");
    }
}

TEST(UsageTest, CheckAndPortsSpeakJson)
{
    const auto check = nlohmann::json::parse(Cli({"check", "--json", kExampleFile}).out);
    // The hash covers the file's bytes as they are on disk, not the parsed content.
    EXPECT_EQ(check["sha256"], Sha256::Hex(ReadWholeFile(kExampleFile)));
    // Both sides are compared as parsed JSON, so blanks and the order of keys do not matter.
    EXPECT_EQ(check["targets"], nlohmann::json::parse(R"([{"id":1,"description":"Appl 1: ID=1  Controller firmware"},
        {"id":2,"description":"Appl 2: ID=2  Display firmware"}])"));
    EXPECT_EQ(check["blocks"], nlohmann::json::parse(R"([{"id":1,"length":10,"records":1},{"id":2,"length":7,"records":2}])"));
    EXPECT_EQ(check["ok"], true);
    EXPECT_EQ(check["error"], nullptr);

    TempDir dir;
    // A malformed file still gives a complete JSON object on standard output: a fixed code in
    // "error" for programs and a message for people that names the block.
    const RunResult bad = Cli({"check", "-j", dir.Write("bad.upd", "Firmwareupdate-Fileformat-V1.00\n01\n01 a\n01 00000003 00 01\n")});
    EXPECT_EQ(bad.status, 2);
    const auto badJson = nlohmann::json::parse(bad.out);
    EXPECT_EQ(badJson["ok"], false);
    EXPECT_EQ(badJson["error"], "file_malformed");
    EXPECT_TRUE(Contains(badJson["message"].get<std::string>(), "block 1")) << bad.out;

    Pty device;
    const auto ports = nlohmann::json::parse(Cli({"ports", "--json"}, {{"UPDATER_COM3", device.SlavePath()}}).out);
    // This has to stop the test on failure, since the next check reads index 2.
    ASSERT_EQ(ports["ports"].size(), 8u);
    // A pseudo-terminal is no adapter: nothing more is known of it.
    EXPECT_EQ(ports["ports"][2], nlohmann::json({{"name", "COM3"}, {"device", device.SlavePath()}, {"present", true},
                                                 {"source", "UPDATER_COM3"}, {"description", nullptr}, {"by_id", nullptr},
                                                 {"by_path", nullptr}, {"vendor_id", nullptr}, {"product_id", nullptr},
                                                 {"serial", nullptr}, {"manufacturer", nullptr}, {"product", nullptr},
                                                 {"driver", nullptr}, {"latency_timer_ms", nullptr}, {"access", "yes"},
                                                 {"access_detail", nullptr}}));
    // What these hold depends on the machine running the test, so only their type is checked.
    EXPECT_TRUE(ports["other_devices"].is_array());
    EXPECT_TRUE(ports["skipped"].is_array());
}

TEST(UsageTest, VersionIsTheBuildsOwn)
{
    for (const char* option : {"--version", "-V"}) {
        const RunResult r = Cli({option});
        EXPECT_EQ(r.status, 0) << option;
        // The comparison is exact, including the single newline at the end, so nothing else may be
        // printed with the version.
        EXPECT_EQ(r.out, std::string("updater-cli ") + kUpdaterVersion + "\n") << option;
        EXPECT_EQ(r.err, "") << option;
    }
}
