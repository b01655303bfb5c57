// What updater-cli says about itself, how it refuses wrong command lines,
// and the port list.

#include "BuildInfo.h"
#include "CliTest.h"
#include "support/Pty.h"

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
        {{}, ""},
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
        {{"flash", kExampleFile, "-p", "COM1", "-p", "COM2"}, "option --port is given more than once"},
        {{"check"}, "no update file given"},
        {{"check", kExampleFile, "-x"}, "unknown option '-x'"},
        {{"pack", "-o"}, "option -o needs a value"},
        {{"ports", "extra"}, "takes no arguments"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        const RunResult r = Cli(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(Contains(r.err, c.error)) << r.err;
        if (!c.args.empty()) {
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST(UsageTest, PortsListsComNamesAndWhatTheyStandFor)
{
    Pty device;
    const RunResult r = Cli({"ports"}, {{"UPDATER_COM3", device.SlavePath()}, {"UPDATER_COM4", "/nonexistent/ttyZ"}});
    ASSERT_EQ(r.status, 0) << r.err;
    for (int n = 1; n <= 8; ++n)
        EXPECT_TRUE(Contains(r.out, "\nCOM" + std::to_string(n) + " ")) << r.out;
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

TEST(UsageTest, VersionIsTheBuildsOwn)
{
    for (const char* option : {"--version", "-V"}) {
        const RunResult r = Cli({option});
        EXPECT_EQ(r.status, 0) << option;
        EXPECT_EQ(r.out, std::string("updater-cli ") + kUpdaterVersion + "\n") << option;
        EXPECT_EQ(r.err, "") << option;
    }
}
