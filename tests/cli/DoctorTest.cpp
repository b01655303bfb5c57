// updater-cli doctor on pseudo-terminals: a healthy port, one another program
// holds (with and without a lock), and users the port's group keeps out.

#include "CliTest.h"
#include "support/Pty.h"

#include <climits>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The findings' codes of a doctor --json run on one port.
std::vector<std::string> Codes(const nlohmann::json& j)
{
    std::vector<std::string> codes;
    for (const auto& f : j["ports"][0]["findings"])
        codes.push_back(f["code"]);
    return codes;
}

bool HasOpen(pid_t pid, const std::string& path)
{
    for (int fd = 0; fd < 16; ++fd) {
        char link[PATH_MAX];
        const std::string at = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        const ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<size_t>(n)) == path)
            return true;
    }
    return false;
}

bool HoldsLock(pid_t pid)
{
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (Contains(line, " " + std::to_string(pid) + " "))
            return true;
    return false;
}

// Runs `argv` under setpriv as another user with only its primary group.
std::vector<std::string> As(uid_t uid, gid_t gid, std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                  "--clear-groups", "/usr/bin/env", "HOME=/nonexistent"});
    return argv;
}

} // namespace

TEST(DoctorTest, HealthyPortHasNothingToSay)
{
    Pty line;
    const RunResult text = Cli({"doctor", "--port", line.SlavePath()});
    ASSERT_TRUE(text.status);
    EXPECT_EQ(*text.status, 0) << text.out << text.err;
    EXPECT_EQ(text.out, line.SlavePath() + ": no problem found\n");

    const RunResult json = Cli({"doctor", "--port", line.SlavePath(), "--json"});
    ASSERT_TRUE(json.status);
    EXPECT_EQ(*json.status, 0);
    const auto j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["ports"], nlohmann::json::parse(R"([{"port":")" + line.SlavePath() + R"(","device":")"
                                                + line.SlavePath() + R"(","findings":[]}])"));
    EXPECT_EQ(j["problems_found"], false);
}

TEST(DoctorTest, MissingPortAndUsageErrors)
{
    const RunResult missing = Cli({"doctor", "--port", "/nonexistent/ttyX", "--json"});
    ASSERT_TRUE(missing.status);
    EXPECT_EQ(*missing.status, 1);
    const auto j = nlohmann::json::parse(missing.out);
    EXPECT_EQ(j["ports"][0]["device"], nullptr);
    EXPECT_EQ(j["ports"][0]["findings"][0]["code"], "port_missing");
    EXPECT_EQ(j["ports"][0]["findings"][0]["next_actions"], nlohmann::json::array({"updater-cli ports"}));

    for (const std::vector<std::string>& args : {std::vector<std::string> {"doctor", "COM1"}, {"doctor", "--port"},
             {"doctor", "--fix"}, {"doctor", "--probe", "2"}, {"doctor", "--port", "/dev/null", "--probe", "0"}}) {
        const RunResult r = Cli(args);
        ASSERT_TRUE(r.status);
        EXPECT_EQ(*r.status, 2) << args.back();
        EXPECT_TRUE(Contains(r.err, "Try 'updater-cli doctor --help'.")) << r.err;
    }
}

// A name that leads to something no port is behind: flash would refuse it,
// so doctor must not call it healthy (nor probe it).
TEST(DoctorTest, NameThatIsNoSerialPort)
{
    const TempDir dir;
    const std::string file = dir.Path() + "file", fifo = dir.Path() + "fifo";
    std::ofstream(file) << "x";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& name : {dir.Path(), file, fifo, std::string("/dev/null"), std::string("/dev/zero")}) {
        SCOPED_TRACE(name);
        for (const std::vector<std::string>& probe : {std::vector<std::string> {}, {"--probe", "1"}}) {
            std::vector<std::string> args {"doctor", "--port", name, "--json"};
            args.insert(args.end(), probe.begin(), probe.end());
            const RunResult r = Cli(args);
            ASSERT_TRUE(r.status);
            EXPECT_EQ(*r.status, 1);
            EXPECT_EQ(Codes(nlohmann::json::parse(r.out)), std::vector<std::string> {"port_not_serial"}) << r.out;
        }
    }
}

// Another program has the port: named with its pid, and whether it took the
// lock (then we cannot open it) or not (then it would read the replies).
TEST(DoctorTest, PortHeldByAnotherProgramNamesIt)
{
    struct Case {
        const char* name;
        std::vector<std::string> holder; // {PATH} stands for the port
        bool locks;
        std::string code;
        std::string says;
    };
    const Case cases[] = {
        // flock --no-fork: the program that locks is the one that stays.
        {"with a lock", {"/usr/bin/flock", "--no-fork", "{PATH}", "/bin/sleep", "60"}, true, "port_busy",
            "held by sleep (pid "},
        {"without a lock", {"/bin/sh", "-c", "exec /bin/sleep 60 <>\"$0\"", "{PATH}"}, false, "port_open_elsewhere",
            "also open in sleep (pid "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (access(c.holder[0].c_str(), X_OK) != 0)
            GTEST_SKIP() << "needs " << c.holder[0];
        Pty line;
        std::vector<std::string> argv = c.holder;
        for (auto& a : argv)
            if (a == "{PATH}")
                a = line.SlavePath();
        ChildProcess holder(argv);
        ASSERT_TRUE(holder.WaitUntil(
            [&] { return HasOpen(holder.Pid(), line.SlavePath()) && (!c.locks || HoldsLock(holder.Pid())); }, 20s))
            << holder.Err();
        const std::string pid = std::to_string(holder.Pid());

        const RunResult r = Cli({"doctor", "--port", line.SlavePath(), "--json"});
        holder.Signal(SIGTERM);
        ASSERT_TRUE(r.status);
        EXPECT_EQ(*r.status, 1);
        const auto j = nlohmann::json::parse(r.out);
        ASSERT_EQ(Codes(j), std::vector<std::string> {c.code}) << r.out;
        const auto& finding = j["ports"][0]["findings"][0];
        EXPECT_TRUE(Contains(finding["text"], c.says + pid + ")")) << finding["text"];
        EXPECT_EQ(finding["next_actions"], nlohmann::json::array({"kill " + pid}));
        holder.Wait(10s);
    }
}

// Root may open anything: run as users without the port's group. One is not
// in it at all; the other is, in /etc/group, but this login does not have it.
TEST(DoctorTest, UserWithoutThePortsGroupIsToldHowToGetIt)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run as other users";
    struct Case {
        std::string name;
        uid_t uid;
        gid_t gid; // the user's primary group, all the run has
        gid_t portGroup;
        std::string code;
        std::string says;
        std::string action;
    };
    std::vector<Case> cases;
    if (const group* dialout = getgrnam("dialout"))
        cases.push_back({"not in the group", 65534, 65534, dialout->gr_gid, "port_permission",
            "it belongs to the dialout group, and nobody is not in it", "sudo usermod -aG dialout nobody"});
    // Any user listed as a member of a group that is not their own.
    setgrent();
    while (const group* g = getgrent()) {
        for (char** m = g->gr_mem; cases.size() < 2 && m && *m; ++m) {
            const passwd* p = getpwnam(*m);
            if (p && p->pw_uid != 0 && p->pw_gid != g->gr_gid)
                cases.push_back({"in /etc/group only", p->pw_uid, p->pw_gid, g->gr_gid, "group_not_active",
                    std::string(p->pw_name) + " was added to " + g->gr_name
                        + " but this login does not have it yet: log out "
                          "and in, or `newgrp "
                        + g->gr_name + "`",
                    std::string("newgrp ") + g->gr_name});
        }
    }
    endgrent();
    if (cases.empty())
        GTEST_SKIP() << "no dialout group and no user listed in a group";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pty line;
        ASSERT_EQ(chown(line.SlavePath().c_str(), 0, c.portGroup), 0);
        ASSERT_EQ(chmod(line.SlavePath().c_str(), 0660), 0);
        ChildProcess cli(As(c.uid, c.gid, {kCli, "doctor", "--port", line.SlavePath(), "--json"}));
        const auto status = cli.Wait(60s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1) << cli.Err();
        const auto j = nlohmann::json::parse(cli.Out());
        ASSERT_EQ(Codes(j), std::vector<std::string> {c.code}) << cli.Out();
        EXPECT_TRUE(Contains(j["ports"][0]["findings"][0]["text"], c.says)) << cli.Out();
        EXPECT_EQ(j["ports"][0]["findings"][0]["next_actions"], nlohmann::json::array({c.action}));
    }
}

// --probe: the station's sync probe until the device answers or the time is up.
TEST(DoctorTest, ProbeSaysWhetherTheDeviceAnswers)
{
    SimChild device;
    const RunResult answered = Cli({"doctor", "--port", device.Path(), "--probe", "30"});
    ASSERT_TRUE(answered.status);
    EXPECT_EQ(*answered.status, 0) << answered.out;
    EXPECT_EQ(answered.out, device.Path() + ": no problem found\n");

    Pty silent; // switched off: nothing reads the line
    // The text names a command to paste: the port's name in it is quoted.
    const TempDir dir;
    const std::string name = dir.Path() + "it's $(touch x)";
    ASSERT_EQ(symlink(silent.SlavePath().c_str(), name.c_str()), 0);
    const RunResult r = Cli({"doctor", "--port", name, "--probe", "0.5", "--json"});
    ASSERT_TRUE(r.status);
    EXPECT_EQ(*r.status, 1);
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(Codes(j), std::vector<std::string> {"no_answer"}) << r.out;
    const std::string text = j["ports"][0]["findings"][0]["text"];
    EXPECT_TRUE(Contains(text, "no answer to the sync probe within 0.5 s: switch the device on")) << text;
    EXPECT_TRUE(Contains(text, "--port '" + dir.Path() + "it'\\''s $(touch x)' --trace -")) << text;
}

// --fix changes udev's rules: refused, with the command to use, to a user
// who may not; nothing is written then.
TEST(DoctorTest, FixIsRefusedToAUserWhoIsNotRoot)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run as another user";
    const RunResult r = ::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kCli, "doctor",
        "--fix", "--port", "/dev/ttyUSB0"});
    ASSERT_TRUE(r.status);
    EXPECT_EQ(*r.status, 2);
    EXPECT_TRUE(Contains(r.err, "only root may do; run it as: sudo updater-cli doctor --fix --port /dev/ttyUSB0"))
        << r.err;
    EXPECT_EQ(r.out, "");
}
