// The log under faults: a full disk, a file-size limit, a line left
// unfinished by a crash. A transfer that reached a device leaves one whole
// record, or the program refuses to touch the device; a record that does not
// fit is taken out again, never left in part.

#include "CliTest.h"
#include "record/Journal.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A file system of its own, `bytes` large, that a test can fill up: a tmpfs,
// which only root may mount. Null where it cannot be made.
class SmallDisk {
public:
    static std::unique_ptr<SmallDisk> Make(size_t bytes)
    {
        auto disk = std::unique_ptr<SmallDisk>(new SmallDisk());
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", disk->m_dir.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) != 0)
            return nullptr;
        disk->m_mounted = true;
        return disk;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(m_dir.Path().c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const std::string& Path() const { return m_dir.Path(); }

    // Takes every byte still free with a file of its own.
    void Fill() const
    {
        const int fd = ::open((Path() + "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const std::string chunk(4096, 'f');
        for (size_t size = chunk.size(); size > 0; size /= 2)
            while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
            }
        ::close(fd);
    }

private:
    SmallDisk() = default;
    TempDir m_dir;
    bool m_mounted = false;
};

// Whole lines of a log, `bytes` in all.
std::string WholeLines(size_t bytes)
{
    std::string text;
    while (text.size() + 100 <= bytes)
        text += "{\"n\":" + std::string(93, '1') + "}\n";
    if (text.size() < bytes)
        text += "{\"n\":" + std::string(bytes - text.size() - 7, '2') + "}\n";
    return text;
}

// A record as the program writes one: a JSON line of `bytes`.
std::string Record(size_t bytes)
{
    return "{\"record\":\"" + std::string(bytes - 14, 'r') + "\"}\n";
}

struct Result {
    bool ok = false;
    std::string error;
};

// Runs `action` in a child process (so a file-size limit stays there), with
// SIGXFSZ ignored as updater-cli ignores it.
Result InChild(std::optional<rlim_t> fileSizeLimit, const std::function<bool(std::string&)>& action)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        if (fileSizeLimit) {
            const rlimit limit{*fileSizeLimit, *fileSizeLimit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(3);
        }
        std::string error;
        const bool ok = action(error);
        const std::string report = (ok ? "1" : "0") + error;
        (void)!::write(pipeFds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.empty())
        throw std::runtime_error("the child ended with status " + std::to_string(status));
    return Result{report[0] == '1', report.substr(1)};
}

// --- appending a record, and the check for room before a device -------------

enum class Fixture { None, FullDisk, DiskWithRoom, FileSizeLimit };

struct LogCase {
    const char* name;
    Fixture fixture;
    std::string before;  // the log's content to begin with
    rlim_t limitBeyond;  // FileSizeLimit: the limit, in bytes past `before`
    bool checkRoom;      // CheckLogRoom instead of AppendLine(Record(300))
    bool ok;
    std::vector<std::string> errorParts;
};

class LogFailures : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogFailures, RecordGoesInWholeOrNotAtAll)
{
    const LogCase& c = GetParam();
    TempDir plain;
    std::unique_ptr<SmallDisk> disk;
    if (c.fixture == Fixture::FullDisk || c.fixture == Fixture::DiskWithRoom) {
        disk = SmallDisk::Make(64 * 1024);
        if (!disk)
            GTEST_SKIP() << "a tmpfs of its own needs root";
    }
    const std::string folder = disk ? disk->Path() : plain.Path();
    const std::string log = folder + "updates.log";
    std::ofstream(log, std::ios::binary) << c.before;
    if (c.fixture == Fixture::FullDisk)
        disk->Fill();
    std::optional<rlim_t> limit;
    if (c.fixture == Fixture::FileSizeLimit)
        limit = c.before.size() + c.limitBeyond;

    const std::string record = Record(300);
    const Result r = InChild(limit, [&](std::string& error) {
        return c.checkRoom ? CheckLogRoom(log, error) : AppendLine(log, record, error);
    });
    EXPECT_EQ(r.ok, c.ok) << r.error;
    for (const auto& part : c.errorParts)
        EXPECT_TRUE(Contains(r.error, part)) << r.error;
    const std::string after = ReadWholeFile(log);
    if (c.checkRoom || !c.ok)
        EXPECT_EQ(after, c.before) << "the log changed";
    else if (!c.before.empty() && c.before.back() != '\n')
        EXPECT_EQ(after, c.before + "\n" + record); // the unfinished line is ended first
    else
        EXPECT_EQ(after, c.before + record);
}

const std::string kFourKiB = WholeLines(4000);

INSTANTIATE_TEST_SUITE_P(
    Log, LogFailures,
    ::testing::Values(
        // A record that does not fit is cut back out: no half line for the
        // next one to be glued to. (The last page of the log has 96 bytes free.)
        LogCase{"FullDiskTakesTheRecordOutAgain", Fixture::FullDisk, kFourKiB, 0, false, false,
                {"No space left on device", "the record was not written"}},
        LogCase{"FileSizeLimitTakesTheRecordOutAgain", Fixture::FileSizeLimit, kFourKiB, 50, false, false,
                {"File too large", "the record was not written"}},
        LogCase{"LineLeftUnfinishedIsEndedBeforeTheRecord", Fixture::None, kFourKiB + "{\"start\":\"2026-", 0, false,
                true, {}},
        LogCase{"RecordThatFitsGoesIn", Fixture::DiskWithRoom, kFourKiB, 0, false, true, {}},
        // The check before a device fails as the record's write would.
        LogCase{"FullDiskHasNoRoom", Fixture::FullDisk, kFourKiB, 0, true, false, {"No space left on device"}},
        LogCase{"FileSizeLimitLeavesNoRoom", Fixture::FileSizeLimit, kFourKiB, kLogRecordRoom - 1, true, false,
                {"File too large", "ulimit -f"}},
        LogCase{"FileSizeLimitWithRoom", Fixture::FileSizeLimit, kFourKiB, kLogRecordRoom, true, true, {}},
        LogCase{"DiskWithRoomHasRoom", Fixture::DiskWithRoom, kFourKiB, 0, true, true, {}},
        LogCase{"EmptyLogOnAFullDiskHasNoRoom", Fixture::FullDisk, "", 0, true, false, {"No space left on device"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- flash with a log that cannot take the record ----------------------------

// updater-cli run by a shell with `ulimit -f` set and nothing else done.
RunResult CliUnderFileSizeLimit(unsigned blocks, const std::string& redirect, std::vector<std::string> args)
{
    args.insert(args.begin(),
                {"/bin/sh", "-c", "ulimit -f " + std::to_string(blocks) + " && exec \"$0\" \"$@\"" + redirect, kCli});
    return Run(args);
}

TEST(LogFailureTest, LogWithoutRoomForTheRecordStopsFlashBeforeTheDeviceIsTouched)
{
    struct Case {
        const char* name;
        bool fullDisk; // else a file-size limit just past the log's end
        const char* reason;
    };
    for (const Case c : {Case{"file-size limit", false, "File too large"}, Case{"full disk", true, "No space left on device"}}) {
        SCOPED_TRACE(c.name);
        TempDir plain;
        std::unique_ptr<SmallDisk> disk;
        if (c.fullDisk && !(disk = SmallDisk::Make(64 * 1024))) {
            std::cout << "skipped the full disk: a tmpfs of its own needs root\n";
            continue;
        }
        const std::string log = (disk ? disk->Path() : plain.Path()) + "updates.log";
        const std::string before = WholeLines(8 * 512 - 100);
        std::ofstream(log, std::ios::binary) << before;
        if (disk)
            disk->Fill();
        SimChild sim;
        const std::vector<std::string> args{"flash", kExampleFile, "--port", sim.Path(), "--log", log};
        const RunResult r = disk ? Cli(args) : CliUnderFileSizeLimit(8, "", args);
        ASSERT_TRUE(r.status);
        EXPECT_EQ(*r.status, 2) << r.err;
        EXPECT_TRUE(Contains(r.err, "cannot write the log")) << r.err;
        EXPECT_TRUE(Contains(r.err, c.reason)) << r.err;
        EXPECT_EQ(ReadWholeFile(log), before);
        sim.Stop();
        EXPECT_TRUE(Contains(sim.Summary(), " 0 byte(s) received")) << sim.Summary();
    }
}

TEST(LogFailureTest, OutputPastTheFileSizeLimitDoesNotEndTheTransfer)
{
    // Every write to the output file fails (EFBIG); the transfer goes on to
    // its end, where SIGXFSZ would have ended the program at its first line.
    TempDir dir;
    SimChild sim;
    const std::string out = dir.Path() + "output";
    const RunResult r = CliUnderFileSizeLimit(0, " >'" + out + "' 2>&1", {"flash", kExampleFile, "--port", sim.Path()});
    ASSERT_TRUE(r.status);
    EXPECT_EQ(*r.status, 0);
    ASSERT_EQ(sim.Wait(20s), 0) << sim.Summary();
    EXPECT_TRUE(Contains(sim.Summary(), "CMD_FINISH received")) << sim.Summary();
    EXPECT_EQ(ReadWholeFile(out), "");
}

// --- what goes in the record -----------------------------------------------

TEST(LogFailureTest, SeveralPortsRecordEachTransferAsItEnds)
{
    TempDir dir;
    const std::string log = dir.Path() + "updates.log";
    SimChild quick;
    SimChild silent({"--on-after", "600000"});
    ChildProcess cli({kCli, "flash", kExampleFile, "--port", quick.Path(), "--port", silent.Path(), "--log", log, "-q"});
    // The finished port's record is there while the other port still probes.
    ASSERT_TRUE(cli.WaitUntil([&] { return Contains(ReadWholeFile(log), "\n"); }, 30s)) << cli.Err();
    const auto first = LogLines(log);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["port"], quick.Path());
    EXPECT_EQ(first[0]["outcome"], "updated");

    cli.Signal(SIGINT);
    EXPECT_EQ(cli.Wait(20s), 130);
    const auto lines = LogLines(log);
    ASSERT_EQ(lines.size(), 2u) << ReadWholeFile(log);
    EXPECT_EQ(lines[1]["port"], silent.Path());
    EXPECT_EQ(lines[1]["outcome"], "cancelled");
}

TEST(LogFailureTest, MessageOfTheRecordHasNoLineEnd)
{
    TempDir dir;
    const std::string log = dir.Path() + "updates.log";
    const std::string missing = dir.Path() + "missing.upd";
    SimChild sim;
    const RunResult r = Cli({"flash", missing, "--port", sim.Path(), "--log", log, "--json"});
    EXPECT_EQ(r.status, 2);
    const auto lines = LogLines(log);
    ASSERT_EQ(lines.size(), 1u);
    // The dialog's words, then the reason; no line end after them.
    const std::string message = "Error: File '" + missing + "' not found.\n" + missing + ": No such file or directory";
    EXPECT_EQ(lines[0]["message"], message);
    EXPECT_EQ(nlohmann::json::parse(r.out)["message"], message);
}

} // namespace
