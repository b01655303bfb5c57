// What lets a --json document or a log record stand alone: the program and
// format that wrote it, how the command ended as a code beside the message,
// and the update file by its absolute name.

#include "BuildInfo.h"
#include "CliTest.h"
#include "app/Files.h"
#include "runner/ErrorCodes.h"
#include "serial/SerialPort.h"
#include "support/Pty.h"

#include <filesystem>
#include <functional>
#include <grp.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Runs updater-cli as a child process and compares what it leaves behind: the exit status, the
// JSON document on standard output and the log record. Most endings come from one table, whose
// rows each describe an update file, a port and the expected code; the test body prepares both,
// runs one flash and, for some rows, a check of the same file. The tests after it cover what a row
// cannot: acting while the command runs, paths seen from another folder, help texts, several ports
// and refused command lines.
const std::string kProgram = std::string("updater-cli ") + kUpdaterVersion;

void ExpectStandsAlone(const nlohmann::json& document)
{
    EXPECT_EQ(document["format"], 1) << document;
    EXPECT_EQ(document["program"], kProgram) << document;
}

// The port a case flashes. NotSerialNamedBusy: a plain file whose name has
// the words an open failure of a port in use has.
enum class PortKind { Simulator, Missing, NotSerial, NotSerialNamedBusy, Busy, NoPermission };

struct EndingCase {
    const char* name;
    std::string fileText;                 // the update file's content; empty: examples/example.upd
    std::vector<std::string> simOptions;  // PortKind::Simulator
    PortKind port;
    std::vector<std::string> extra;       // more flash options
    std::string code;                     // the expected "error"; empty: null
    int status;
    // In a row, {} gives no value and skips the check run, while "" holds an empty string and
    // demands that check accepts the file. FewerBlocksThanTargets needs that difference: its flash
    // ends with status 1 and file_fewer_blocks, yet check ends with 0.
    std::optional<std::string> checkCode; // what check --json says of the file ("" null); none: not asked
};

// A few files that need no text: the case's fileText names them. kNamedLikeAMessage:
// not an update file, named with the words of the wrong-version message.
const std::string kNoFile = "<no file>", kFolder = "<folder>", kFifo = "<fifo>", kEmpty = "<empty>",
                  kNamedLikeAMessage = "<named like a message>";

std::string MakeFile(TempDir& dir, const std::string& text)
{
    // Empty text selects the shared example itself, not a copy, so no case may write to it; a file
    // of zero bytes has to be asked for with kEmpty.
    if (text.empty())
        return kExampleFile;
    // This name holds a line break as well as the misleading words, so a code picked out of the
    // message text would come out wrong; the row expects file_not_update_file all the same.
    if (text == kNamedLikeAMessage)
        return dir.Write("fw is wrong Version of Updatefile\nv2.upd", "hello\n");
    const std::string path = dir.Path() + "fw.upd";
    if (text == kNoFile)
        return path;
    if (text == kFolder)
        std::filesystem::create_directory(path);
    else if (text == kFifo)
        mkfifo(path.c_str(), 0600);
    else
        dir.Write("fw.upd", text == kEmpty ? std::string() : text);
    return path;
}

class Endings : public testing::TestWithParam<EndingCase> {};

// One flash writes both the JSON and the log, so the two can be compared field by field, and the
// id shows that they speak of the same run. The switch prepares the port before the command line
// is completed, because NoPermission has to put a wrapper in front of the program.
TEST_P(Endings, JsonAndLogCarryTheSameCode)
{
    const EndingCase& c = GetParam();
    TempDir dir;
    const std::string file = MakeFile(dir, c.fileText);
    const std::string log = dir.Path() + "updates.log";
    std::unique_ptr<SimChild> sim;
    Pty line;
    CSerialPort holder;
    std::vector<std::string> argv{kCli};
    std::string port;
    switch (c.port) {
    case PortKind::Simulator:
        sim = std::make_unique<SimChild>(c.simOptions);
        port = sim->Path();
        break;
    case PortKind::Missing:
        port = "/nonexistent/ttyX";
        break;
    case PortKind::NotSerial:
        port = "/dev/null";
        break;
    case PortKind::NotSerialNamedBusy:
        port = dir.Write("port busy, in use", "");
        break;
    case PortKind::Busy:
        // The test itself keeps the terminal open through holder until the end of the body, so the
        // command's own open finds it in use.
        ASSERT_TRUE(holder.Open(line.SlavePath(), 57600, 100)) << holder.LastError();
        port = line.SlavePath();
        break;
    case PortKind::NoPermission:
        port = line.SlavePath();
        if (geteuid() == 0) {
            // Root opens every device: run as nobody, as FlashTest does.
            const group* dialout = getgrnam("dialout");
            if (!dialout || access("/usr/bin/setpriv", X_OK) != 0)
                GTEST_SKIP() << "needs the dialout group and setpriv";
            // Owner root and group dialout with mode 0660 leave nothing for others, and
            // --clear-groups below keeps the new user out of dialout, so neither the owner's nor
            // the group's bits let it in.
            ASSERT_EQ(chown(port.c_str(), 0, dialout->gr_gid), 0);
            ASSERT_EQ(chmod(port.c_str(), 0660), 0);
            ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0); // nobody writes the log
            // Inserted in front of the program: setpriv drops the rights and starts env, which
            // sets HOME and starts updater-cli with the arguments appended later.
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    // nobody cannot look into root's home for trusted keys
                                    "/usr/bin/env", "HOME=/nonexistent"});
        } else {
            ASSERT_EQ(chmod(port.c_str(), 0), 0);
        }
        break;
    }
    argv.insert(argv.end(), {"flash", file, "--port", port, "--json", "-q", "--log", log});
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    ChildProcess cli(argv);
    const auto status = cli.Wait(90s);
    ASSERT_TRUE(status) << "updater-cli did not end";
    EXPECT_EQ(*status, c.status) << cli.Out() << cli.Err();

    // parse throws on anything but one JSON text, so stray words on standard output fail the case
    // here.
    const auto json = nlohmann::json::parse(cli.Out());
    ExpectStandsAlone(json);
    EXPECT_EQ(json["exit_status"], c.status);
    if (c.code.empty())
        EXPECT_TRUE(json.contains("error") && json["error"].is_null()) << json;
    else
        EXPECT_EQ(json["error"], c.code) << json["message"];
    if (c.port == PortKind::NotSerialNamedBusy) { // the advice follows the failure, not the name's words
        EXPECT_FALSE(Contains(json["message"].get<std::string>(), "another program")) << json["message"];
    }

    const auto lines = LogLines(log);
    // Failures are recorded as well: each row, updated or refused, must leave exactly one record.
    // The ASSERT also guards the access to lines[0].
    ASSERT_EQ(lines.size(), 1u) << ReadWholeFile(log);
    ExpectStandsAlone(lines[0]);
    EXPECT_EQ(lines[0]["error"], json["error"]);
    EXPECT_EQ(lines[0]["id"], json["id"]);
    EXPECT_EQ(lines[0]["message"], json["message"]);

    if (c.checkCode) {
        const RunResult check = Cli({"check", "--json", file});
        const auto report = nlohmann::json::parse(check.out);
        ExpectStandsAlone(report);
        if (c.checkCode->empty()) {
            EXPECT_EQ(check.status, 0) << check.out;
            EXPECT_TRUE(report["error"].is_null() && report["message"].is_null()) << report;
        } else {
            EXPECT_EQ(check.status, 2);
            EXPECT_EQ(report["error"], *c.checkCode) << report;
            EXPECT_FALSE(report["message"].get<std::string>().empty()) << report;
        }
    }
}

const std::string kHeader = "Firmwareupdate-Fileformat-V1.00\n";
// The hexadecimal length in each block line matches the bytes behind it: 0000000A is followed by
// ten, 00000003 by three. Two blocks against a count of 03 make the FewerBlocksThanTargets row.
const std::string kTwoBlocks = "01 0000000A 00 08 10 20 30 40 50 60 70 80\n02 00000003 00 01 AA\n00\n";

// The file rows with PortKind::Missing expect a file code although the port does not exist either,
// so they also prove that the file is judged before the port. The port rows use the example file,
// which leaves the port as the only cause. Row names become test names, so they must be unique and
// use only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Flash, Endings,
    testing::Values(
        EndingCase{"Updated", "", {}, PortKind::Simulator, {}, "", 0, ""},
        EndingCase{"DeviceSilentAfterARecord", "", {"--fault", "record:0:0=silent"}, PortKind::Simulator, {},
                   "device_not_responding", 2, {}},
        EndingCase{"NoReadyAfterTheStart", "", {"--fault", "start=silent"}, PortKind::Simulator, {},
                   "device_not_responding", 2, {}},
        EndingCase{"LineHungUpDuringTheRecords", "", {"--fault", "record:0:0=hangup"}, PortKind::Simulator, {},
                   "device_not_responding", 2, {}},
        EndingCase{"RecordRejectedFourTimes", "", {"--fault", "record:1:0=garbage*4"}, PortKind::Simulator, {},
                   "device_rejected", 2, {}},
        EndingCase{"TargetDeclined", "", {"--fault", "id:0=cancel"}, PortKind::Simulator, {}, "device_declined_target",
                   1, {}},
        EndingCase{"NoAnswerWithinWait", "", {"--on-after", "600000"}, PortKind::Simulator, {"--wait", "1"},
                   "device_no_answer", 2, {}},
        EndingCase{"FewerBlocksThanTargets", kHeader + "03\n01 One\n02 Two\n03 Three\n" + kTwoBlocks, {},
                   PortKind::Simulator, {}, "file_fewer_blocks", 1, ""},
        EndingCase{"MalformedSecondBlock", kHeader + "02\n01 One\n02 Two\n01 0000000A 00 08 10 20 30 40 50 60 70 80\n02 ZZ\n00\n",
                   {}, PortKind::Simulator, {}, "file_malformed", 2, "file_malformed"},
        EndingCase{"FileMissing", kNoFile, {}, PortKind::Missing, {}, "file_missing", 2, "file_missing"},
        EndingCase{"FileIsAFolder", kFolder, {}, PortKind::Missing, {}, "file_is_folder", 2, "file_is_folder"},
        EndingCase{"FileIsAFifo", kFifo, {}, PortKind::Missing, {}, "file_unreadable", 2, "file_unreadable"},
        EndingCase{"NotAnUpdateFile", "hello\n", {}, PortKind::Missing, {}, "file_not_update_file", 2,
                   "file_not_update_file"},
        EndingCase{"NotAnUpdateFileNamedLikeAMessage", kNamedLikeAMessage, {}, PortKind::Missing, {},
                   "file_not_update_file", 2, "file_not_update_file"},
        EndingCase{"EmptyFile", kEmpty, {}, PortKind::Missing, {}, "file_not_update_file", 2, "file_not_update_file"},
        EndingCase{"WrongVersion", "Firmwareupdate-Fileformat-V2.00\n02\n01 One\n02 Two\n" + kTwoBlocks, {},
                   PortKind::Missing, {}, "file_wrong_version", 2, "file_wrong_version"},
        EndingCase{"TooManyTargets", kHeader + "0B\n", {}, PortKind::Missing, {}, "file_too_many_targets", 2,
                   "file_too_many_targets"},
        EndingCase{"TargetCountUnreadable", kHeader + "ZZ\n", {}, PortKind::Missing, {}, "file_malformed", 2,
                   "file_malformed"},
        EndingCase{"PortMissing", "", {}, PortKind::Missing, {}, "port_missing", 2, {}},
        EndingCase{"PortNotSerial", "", {}, PortKind::NotSerial, {}, "port_not_serial", 2, {}},
        EndingCase{"PortNotSerialNamedBusy", "", {}, PortKind::NotSerialNamedBusy, {}, "port_not_serial", 2, {}},
        EndingCase{"PortBusy", "", {}, PortKind::Busy, {}, "port_busy", 2, {}},
        EndingCase{"PortWithoutPermission", "", {}, PortKind::NoPermission, {}, "port_permission", 2, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The signal goes out only after the status line, when the command is known to be waiting for the
// device; sent earlier, it could hit the program while it is still starting. There is no -q here
// because the test reads that line.
TEST(RecordFieldsTest, BreakIsCancelledInJsonAndLog)
{
    TempDir dir;
    const std::string log = dir.Path() + "updates.log";
    Pty device; // never answers
    ChildProcess cli({kCli, "flash", kExampleFile, "--port", device.SlavePath(), "--json", "--log", log});
    ASSERT_TRUE(cli.WaitForStderr("status: Connect device, switch device off then on\n", 10s)) << cli.Err();
    cli.Signal(SIGINT);
    // 130 is 128 plus 2, the number of SIGINT, the way shells report a process ended by that
    // signal.
    ASSERT_EQ(cli.Wait(20s), 130);
    EXPECT_EQ(nlohmann::json::parse(cli.Out())["error"], "cancelled");
    const auto lines = LogLines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["error"], "cancelled");
}

// The log is replaced while the command is already running, and the delayed start of the simulated
// device leaves the time for it. The failure therefore comes only when the record is due, after
// the transfer, and outcome and error differ: the device is updated, the record is lost and the
// exit status is 2.
TEST(RecordFieldsTest, ARecordThatCannotBeWrittenFailsTheUpdateInJson)
{
    TempDir dir;
    const std::string log = dir.Path() + "updates.log";
    SimChild sim({"--on-after", "1500"});
    ChildProcess cli({kCli, "flash", kExampleFile, "--port", sim.Path(), "--json", "--log", log});
    ASSERT_TRUE(cli.WaitForStderr("status: Connect device, switch device off then on\n", 10s)) << cli.Err();
    // The log was fine at the start; by the end a folder has its name.
    std::filesystem::remove(log);
    // A folder cannot be opened for writing, not even by root, so this fails the same way for
    // every user.
    std::filesystem::create_directory(log);
    ASSERT_EQ(cli.Wait(60s), 2) << cli.Err();
    const auto json = nlohmann::json::parse(cli.Out());
    EXPECT_EQ(json["outcome"], "updated"); // the device has it all the same
    EXPECT_EQ(json["error"], "log_failed");
    EXPECT_EQ(json["exit_status"], 2);
    ASSERT_FALSE(json["warnings"].empty());
    EXPECT_TRUE(Contains(json["warnings"].back().get<std::string>(), "cannot record the update")) << json["warnings"];
}

TEST(RecordFieldsTest, TheLogNamesTheFileByItsAbsolutePathLinksKept)
{
    TempDir dir;
    std::filesystem::create_directory(dir.Path() + "sub");
    std::filesystem::copy_file(kExampleFile, dir.Path() + "fw.upd");
    std::filesystem::create_symlink(dir.Path() + "fw.upd", dir.Path() + "current.upd");
    const std::string log = dir.Path() + "updates.log";
    struct Case {
        const char* cwd;
        const char* given;
        std::string logged;
    };
    // From sub, a leading ../ is resolved against the current folder, giving the fw.upd above it.
    // In the third row only the leading ./ goes and sub/.. stays, because sub could be a link
    // whose parent is elsewhere.
    const Case cases[] = {
        {"", "fw.upd", dir.Path() + "fw.upd"},
        {"sub", "../fw.upd", dir.Path() + "fw.upd"},
        {"", "./sub/../current.upd", dir.Path() + "sub/../current.upd"},
        {"", "current.upd", dir.Path() + "current.upd"}, // the link, not what it leads to
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        SimChild sim;
        // The shell takes the folder as $0 and the command as $@, so no path needs quoting, and
        // exec makes the status updater-cli's own. The test process keeps its current folder.
        const RunResult r = ::Run({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.Path() + c.cwd, kCli, "flash", c.given,
                                 "--port", sim.Path(), "--log", log, "--json", "-q"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out)["file"], c.given); // the JSON names it as given
        EXPECT_EQ(LogLines(log).back()["file"], c.logged);
    }
}

TEST(RecordFieldsTest, AbsolutePathKeepsWhatALinkCouldChange)
{
    const std::string cwd = std::filesystem::current_path().string();
    const std::string parent = std::filesystem::current_path().parent_path().string();
    EXPECT_EQ(AbsolutePath("fw.upd"), cwd + "/fw.upd");
    EXPECT_EQ(AbsolutePath("./a//fw.upd"), cwd + "/a/fw.upd");
    // The parent of a folder directly under the root is "/"; it is replaced by an empty string so
    // that the expected result is "/fw.upd" and not "//fw.upd".
    EXPECT_EQ(AbsolutePath("../fw.upd"), (parent == "/" ? "" : parent) + "/fw.upd");
    EXPECT_EQ(AbsolutePath("a/../fw.upd"), cwd + "/a/../fw.upd"); // a may be a link
    EXPECT_EQ(AbsolutePath("/x/./y.upd"), "/x/./y.upd");
    EXPECT_EQ(AbsolutePath(""), "");
}

// The program's own list is the source: a code added there without a mention in one of the two
// help texts fails here.
TEST(RecordFieldsTest, EveryCodeIsNamedInTheHelpAndOnlyOnce)
{
    const RunResult flash = Cli({"flash", "--help"});
    const RunResult check = Cli({"check", "--help"});
    std::set<std::string> seen;
    for (const ErrorCode& e : AllErrorCodes()) {
        SCOPED_TRACE(e.code);
        EXPECT_TRUE(seen.insert(e.code).second) << "twice in the list";
        // The comma or full stop after the code keeps a longer code that begins with the same
        // letters from passing for it in the flash help.
        EXPECT_TRUE(Contains(flash.out, std::string(e.code) + ",") || Contains(flash.out, std::string(e.code) + ".")
                    || Contains(check.out, e.code));
        for (const char* c = e.code; *c; ++c)
            EXPECT_TRUE((*c >= 'a' && *c <= 'z') || *c == '_') << "not snake_case";
    }
}

TEST(RecordFieldsTest, PortsAndManyPortsDocumentsStandAlone)
{
    const auto ports = nlohmann::json::parse(Cli({"ports", "--json"}).out);
    ExpectStandsAlone(ports);
    EXPECT_TRUE(ports.contains("error") && ports["error"].is_null());

    SimChild a;
    SimChild b({"--fault", "record:0:0=garbage*4"});
    const RunResult r = Cli({"flash", kExampleFile, "--json", "-q", "-p", a.Path(), "-p", b.Path()});
    // One failed port is enough for status 2, although the other was updated. The entries in ports
    // follow the order of the -p options.
    EXPECT_EQ(r.status, 2);
    const auto json = nlohmann::json::parse(r.out);
    ExpectStandsAlone(json);
    ASSERT_EQ(json["ports"].size(), 2u);
    EXPECT_TRUE(json["ports"][0]["error"].is_null());
    EXPECT_EQ(json["ports"][1]["error"], "device_rejected");
    // Said once, at the top.
    EXPECT_FALSE(json["ports"][0].contains("format"));
    EXPECT_FALSE(json["ports"][0].contains("program"));
}

// A command line refused before any port was touched still gives a script its
// one document, and the device hears nothing.
TEST(RecordFieldsTest, RefusedCommandLinesGiveADocumentWithTheirCode)
{
    TempDir dir;
    // One simulator serves all four rows and both runs of each, so its summary at the end speaks
    // for eight command lines.
    SimChild sim;
    const std::string folder = dir.Path() + "logs";
    std::filesystem::create_directory(folder);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string code;
    } cases[] = {
        {"a port among several stands for nothing", {"-p", sim.Path(), "-p", "/dev/no-such-port"}, "port_missing"},
        {"two names for one device", {"-p", sim.Path(), "-p", sim.Path()}, "usage"},
        {"a bad --wait", {"-p", sim.Path(), "--wait", "0"}, "usage"},
        {"a log that is a folder", {"-p", sim.Path(), "--log", folder}, "log_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"flash", kExampleFile, "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult plain = Cli(args);
        EXPECT_EQ(plain.status, 2);
        EXPECT_EQ(plain.out, "");
        EXPECT_TRUE(Contains(plain.err, "Try 'updater-cli flash --help'.")) << plain.err;

        args.push_back("--json");
        const RunResult r = Cli(args);
        EXPECT_EQ(r.status, 2);
        const auto json = nlohmann::json::parse(r.out);
        ExpectStandsAlone(json);
        EXPECT_EQ(json["error"], c.code);
        EXPECT_EQ(json["file"], kExampleFile);
        EXPECT_EQ(json["exit_status"], 2);
        EXPECT_EQ(json["outcome"], "failed");
        EXPECT_TRUE(Contains(r.err, json["message"].get<std::string>())) << r.err;
    }
    // The simulator is stopped before its summary is read. The space in front of the 0 keeps "10
    // byte(s) received" from matching.
    sim.Stop();
    EXPECT_TRUE(Contains(sim.Summary(), " 0 byte(s) received")) << sim.Summary();
}

} // namespace
