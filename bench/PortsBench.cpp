// One updater-cli flashing several paced devices at once, beside one device
// flashed alone, in one run: each port's rate as a share of the lone port's,
// and the CPU the updater-cli process itself used (its own rusage from
// wait4(), never the simulators'). A plain program: it starts updater-sim
// (--baud 57600, one per port) and updater-cli (flash --json -q) as children.
//
//   ports_bench [--ports 1,2,4,8,64] [--repeat R] [--live] [--no-bare] [--file FILE.upd]
//               [--tiny FILE.upd] [--cli PATH] [--sim PATH]
//
// A port's rate is the record bytes its device acknowledged (bytes_acknowledged
// summed over targets, length bytes included) over the port's elapsed_seconds
// less the fixed cost of any transfer (open, probe, start, finish, close). That
// cost is the shortest elapsed time of a two-record file (--tiny) on the same
// paced line, so probing does not dilute the rate. A single --port takes the
// one-port path of updater-cli, so the "1" row repeats "alone" in a second
// process: its share shows how far two identical runs differ. The lone rate
// is also set against what a real line allows for the file, where each record
// waits for its one reply byte.
//
// CPU is user + system time of the updater-cli process over its wall time, in
// per cent of one core. Stop-and-wait needs the updater-cli thread, the
// simulator and a kernel worker (the pty hand-over) to run within a fraction
// of a millisecond for every record, so a busy machine slows every port: the
// table shows how long each of them waited for a CPU, and what the rest of the
// machine ("others": a build beside us) and the VM's host ("steal") took.
//
// The goals, for each port count judged on its best round (other work on
// the machine only ever slows a round down): every port at least 97 % of the
// lone port's rate, and updater-cli at most 5 % of one core in all. With
// --live updater-cli draws its live display on a pseudo-terminal (160 by 80)
// instead of running with -q, so the display's cost counts too. After the
// rounds, what the records alone cost this machine's kernel at each count
// (BareRecordsPercent; --no-bare leaves it out): the floor under updater-cli's
// figure, beside it; and the same records sent by one thread that waits on
// every line at once, what a design without a thread per line would start from.

#include "bench/Children.h"
#include "sim/Simulator.h"
#include "transfer/Protocol.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <termios.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr double kLineBytesPerSecond = UPDATE_BAUD_RATE / 10.0; // 10 bits a byte
constexpr double kShareGoal = 97.0; // % of the lone port's rate, for every port
constexpr double kCpuGoal = 5.0;    // % of one core, the updater-cli process in all
// With --live: room for a line per port (64) and the totals.
constexpr bench::TerminalSize kLiveTerminal{160, 80};
constexpr int kTinyRuns = 3;

struct Options {
    std::string cli = UPDATER_CLI_PATH;
    std::string sim = UPDATER_SIM_PATH;
    std::string file = UPDATER_EXAMPLES_DIR "/large.upd";
    std::string tiny = UPDATER_EXAMPLES_DIR "/example.upd";
    std::vector<unsigned> ports{1, 2, 4, 8, 64};
    unsigned repeat = 3;
    bool live = false; // updater-cli draws its live display on a terminal
    bool bare = true;  // the records alone, once per count
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds of the whole machine so far: busy (ours and the rest's), and
// stolen by the host of this virtual machine.
struct MachineTimes {
    double busy = 0, steal = 0;

    static MachineTimes Now()
    {
        std::ifstream stat("/proc/stat");
        std::string label;
        unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        if (!(stat >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal))
            return {};
        const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        return {static_cast<double>(user + nice + system + irq + softirq) / tick, static_cast<double>(steal) / tick};
    }
};

// How long threads were ready to run but waited for a CPU
// (/proc/PID/task/TID/schedstat). Sampled while they live: a thread's figures
// go with it. A main thread that only draws or waits for a signal is not on
// the way of a record, so it may be left out. Kernel workers are counted too:
// every write to a pseudo-terminal reaches the other side through one (the
// tty layer's unbound work queue), so they are on the way of every record.
class CpuWait {
public:
    void Sample(pid_t pid, bool withoutMain)
    {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            if (!withoutMain || task.path().filename() != std::to_string(pid))
                Add(task.path(), false);
        }
    }
    // Workers already there at the first call count from then on; later ones
    // were started meanwhile and count whole.
    void SampleKernelWorkers()
    {
        std::error_code ec;
        for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
            std::ifstream comm(process.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name.rfind("kworker/u", 0) == 0)
                Add(process.path(), !m_workersSeen);
        }
        m_workersSeen = true;
    }
    double Seconds() const
    {
        unsigned long long sum = 0;
        for (const auto& [task, ns] : m_waitNs)
            sum += ns.second - ns.first;
        return static_cast<double>(sum) / 1e9;
    }

private:
    void Add(const std::filesystem::path& task, bool baseline)
    {
        std::ifstream stat(task / "schedstat");
        unsigned long long running = 0, waiting = 0;
        if (!(stat >> running >> waiting))
            return;
        auto [at, added] = m_waitNs.try_emplace(task.string(), baseline ? waiting : 0, waiting);
        at->second.second = waiting;
    }

    std::map<std::string, std::pair<unsigned long long, unsigned long long>> m_waitNs; // first, last
    bool m_workersSeen = false;
};

// --- child processes -----------------------------------------------------------

using bench::FromWait;
using bench::Pipe;
using bench::Reaped;
using bench::SimDevice;
using bench::Spawn;
using bench::CliRun;
using bench::RunCli;

// --- one flash -------------------------------------------------------------------

struct PortResult {
    std::string port;
    double bytes = 0, total = 0; // acknowledged, and the blocks' sizes
    double elapsed = 0;
    int status = -1;
    std::string outcome;
    double rate = 0;  // bytes per second, fixed cost taken off
    double share = 0; // % of the lone port's rate
};

struct Flash {
    size_t portCount = 0;
    std::vector<PortResult> ports;
    CliRun cli;
    double simCpuSeconds = 0;
    double othersCpuSeconds = 0; // the rest of the machine, while this ran
    double stealSeconds = 0;
    double cliWaitSeconds = 0, simWaitSeconds = 0; // ready to run, no CPU free
    double workerWaitSeconds = 0;                    // the same, kernel workers, machine-wide
    double windowSeconds = 0;
    std::string problem; // empty when every port updated every byte

    double CliCpuPercent() const { return 100 * cli.reaped.cpuSeconds / cli.wallSeconds; }
    double PerPortCpuPercent() const { return CliCpuPercent() / static_cast<double>(portCount); }
    double SimCpuPercent() const { return 100 * simCpuSeconds / windowSeconds; }
    double OthersCpuPercent() const { return 100 * othersCpuSeconds / windowSeconds; }
    double StealPercent() const { return 100 * stealSeconds / windowSeconds; }
    double PerPort(double seconds) const { return seconds / static_cast<double>(portCount); }
    // How much longer than the lone port the ports took, on average.
    double SecondsBehind(double aloneRate) const
    {
        double sum = 0;
        for (const auto& p : ports)
            sum += p.bytes / p.rate - p.bytes / aloneRate;
        return ports.empty() ? 0 : sum / static_cast<double>(ports.size());
    }
    double LowestShare() const
    {
        double low = 1e9;
        for (const auto& p : ports)
            low = std::min(low, p.share);
        return low;
    }
};

std::vector<PortResult> ReadPorts(const std::string& out)
{
    const json doc = json::parse(out, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        throw std::runtime_error("updater-cli --json gave no JSON document");
    // Several ports: one entry each; a single --port: the document is the entry.
    const json entries = doc.contains("ports") ? doc.at("ports") : json::array({doc});
    std::vector<PortResult> ports;
    for (const auto& e : entries) {
        PortResult p;
        p.port = e.value("port", "");
        for (const auto& t : e.at("targets")) {
            p.bytes += t.at("bytes_acknowledged").get<double>();
            p.total += t.at("bytes_total").is_number() ? t.at("bytes_total").get<double>() : 0.0;
        }
        p.elapsed = e.at("elapsed_seconds").get<double>();
        p.status = e.at("exit_status").get<int>();
        p.outcome = e.value("outcome", "");
        ports.push_back(p);
    }
    return ports;
}

Flash FlashDevices(const Options& o, const std::string& file, size_t count, double fixedSeconds)
{
    Flash f;
    f.portCount = count;
    const MachineTimes before = MachineTimes::Now();
    const auto windowStart = Clock::now();
    std::vector<std::unique_ptr<SimDevice>> sims;
    std::vector<std::string> argv{o.cli, "flash", file, "--json", "--wait", "10"};
    if (!o.live)
        argv.push_back("-q");
    for (size_t k = 0; k < count; ++k) {
        sims.push_back(std::make_unique<SimDevice>(o.sim, file));
        argv.insert(argv.end(), {"--port", sims.back()->Path()});
    }
    CpuWait cliWait, simWait, workerWait;
    workerWait.SampleKernelWorkers();
    int samples = 0;
    f.cli = RunCli(argv, [&](pid_t pid) {
        // One port: the transfer runs on the main thread.
        cliWait.Sample(pid, count > 1);
        // The simulator's device runs on a thread of its own.
        for (const auto& sim : sims)
            simWait.Sample(sim->Pid(), true);
        if (++samples % 5 == 0) // a walk through /proc costs more: once a second
            workerWait.SampleKernelWorkers();
    }, o.live ? std::optional(kLiveTerminal) : std::nullopt);
    f.cliWaitSeconds = cliWait.Seconds();
    f.simWaitSeconds = simWait.Seconds();
    workerWait.SampleKernelWorkers();
    f.workerWaitSeconds = workerWait.Seconds();
    int simsUnfinished = 0;
    for (auto& sim : sims) {
        const Reaped r = sim->Reap();
        f.simCpuSeconds += r.cpuSeconds;
        simsUnfinished += r.status != 0;
    }
    f.windowSeconds = Seconds(Clock::now() - windowStart);
    const MachineTimes after = MachineTimes::Now();
    f.othersCpuSeconds = std::max(0.0, after.busy - before.busy - f.cli.reaped.cpuSeconds - f.simCpuSeconds);
    f.stealSeconds = after.steal - before.steal;

    try {
        f.ports = ReadPorts(f.cli.out);
    } catch (const std::exception& e) {
        f.problem = std::string(e.what()) + " (exit status " + std::to_string(f.cli.reaped.status) + "): " + f.cli.err;
        return f;
    }
    for (auto& p : f.ports) {
        p.rate = p.bytes / std::max(1e-3, p.elapsed - fixedSeconds);
        if (p.status != 0 || p.bytes != p.total || p.total == 0)
            f.problem = p.port + ": " + p.outcome + ", " + std::to_string(static_cast<long>(p.bytes)) + " of "
                        + std::to_string(static_cast<long>(p.total)) + " bytes";
    }
    if (f.cli.reaped.status != 0 && f.problem.empty())
        f.problem = "updater-cli exit status " + std::to_string(f.cli.reaped.status) + ": " + f.cli.err;
    if (f.ports.size() != count)
        f.problem = "updater-cli reported " + std::to_string(f.ports.size()) + " ports, not " + std::to_string(count);
    if (simsUnfinished && f.problem.empty())
        f.problem = std::to_string(simsUnfinished) + " simulated devices saw no CMD_FINISH";
    return f;
}

// What the line allows for this file when every record of n bytes (length
// bytes included) waits for its one reply byte: stop-and-wait's ceiling.
// The file's records as they go on the line, length bytes included.
std::vector<std::vector<uint8_t>> Records(const std::string& file)
{
    std::string error;
    const auto blocks = sim::ReadFileBlocks(file, &error);
    if (!blocks)
        throw std::runtime_error(file + ": " + error);
    std::vector<std::vector<uint8_t>> records;
    for (const auto& b : *blocks) {
        for (size_t at = 0; at + 2 <= b.data.size();) {
            const size_t n = std::min(b.data.size() - at, 2 + (size_t{b.data[at]} << 8 | b.data[at + 1]));
            records.emplace_back(b.data.begin() + static_cast<long>(at), b.data.begin() + static_cast<long>(at + n));
            at += n;
        }
    }
    return records;
}

double LineLimit(const std::vector<std::vector<uint8_t>>& records, double* recordBytes)
{
    double bytes = 0, wire = 0;
    for (const auto& r : records) {
        bytes += static_cast<double>(r.size());
        wire += static_cast<double>(r.size() + 1);
    }
    *recordBytes = bytes;
    return wire > 0 ? kLineBytesPerSecond * bytes / wire : 0;
}

// --- the kernel's part -------------------------------------------------------------

// What the records alone cost on this machine: a process of its own with a
// thread per line, each writing the file's records to a pseudo-terminal,
// waiting for the one-byte answer with poll() and reading it (what updater-cli
// does per record, and nothing else), against a peer process that answers
// each record once the line would have carried it. The CPU of the writing
// process, in per cent of one core as for updater-cli: no program that sends
// these records one by one, a thread per port, costs less here. With
// `oneThread`, the other design: one thread waits on every line at once
// (epoll) and, for each line that answered, reads the reply and writes the
// next record; what the threads' sleeps and wake-ups cost is the difference.
double BareRecordsPercent(const std::vector<std::vector<uint8_t>>& records, unsigned lines, bool oneThread = false)
{
    std::vector<int> masters, slaves;
    for (unsigned k = 0; k < lines; ++k) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || !ptsname(master))
            throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
        const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios raw{};
        if (slave < 0 || tcgetattr(slave, &raw) != 0)
            throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
        cfmakeraw(&raw);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        tcsetattr(slave, TCSANOW, &raw);
        masters.push_back(master);
        slaves.push_back(slave);
    }
    // Forked while this process has one thread; each child makes its own,
    // one per line, and fails when one of them did.
    auto inChild = [&](auto line) {
        const pid_t pid = fork();
        if (pid == 0) {
            std::atomic<bool> failed{false};
            std::vector<std::thread> threads;
            for (unsigned k = 0; k < lines; ++k)
                threads.emplace_back([&, k] {
                    if (!line(k))
                        failed = true;
                });
            for (auto& t : threads)
                t.join();
            _exit(failed ? 1 : 0);
        }
        if (pid < 0)
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        return pid;
    };
    const pid_t peer = inChild([&](unsigned k) {
        std::vector<uint8_t> in(65537 + 2);
        for (const auto& r : records) {
            size_t got = 0;
            Clock::time_point first{};
            while (got < r.size()) {
                const ssize_t n = ::read(masters[k], in.data(), r.size() - got);
                if (n <= 0)
                    return false;
                if (got == 0)
                    first = Clock::now();
                got += static_cast<size_t>(n);
            }
            std::this_thread::sleep_until(first + std::chrono::microseconds(r.size() * 10 * 1000000 / UPDATE_BAUD_RATE));
            const uint8_t ack = REPLY_ACK;
            if (::write(masters[k], &ack, 1) != 1)
                return false;
        }
        return true;
    });
    const auto started = Clock::now();
    const auto oneForAll = [&] {
        const int waiter = epoll_create1(EPOLL_CLOEXEC);
        std::vector<size_t> sent(lines, 0);
        auto send = [&](unsigned k) {
            const auto& r = records[sent[k]++];
            return ::write(slaves[k], r.data(), r.size()) == static_cast<ssize_t>(r.size());
        };
        for (unsigned k = 0; k < lines; ++k) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u32 = k;
            if (waiter < 0 || epoll_ctl(waiter, EPOLL_CTL_ADD, slaves[k], &e) != 0 || !send(k))
                return false;
        }
        std::vector<epoll_event> ready(lines);
        for (unsigned busy = lines; busy > 0;) {
            const int n = epoll_wait(waiter, ready.data(), static_cast<int>(lines), 1000);
            if (n <= 0)
                return false;
            for (int i = 0; i < n; ++i) {
                const unsigned k = ready[static_cast<size_t>(i)].data.u32;
                uint8_t reply = 0;
                if (::read(slaves[k], &reply, 1) != 1)
                    return false;
                if (sent[k] == records.size())
                    --busy;
                else if (!send(k))
                    return false;
            }
        }
        return true;
    };
    pid_t sender = 0;
    if (oneThread) {
        if ((sender = fork()) == 0)
            _exit(oneForAll() ? 0 : 1);
        if (sender < 0)
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    } else {
        sender = inChild([&](unsigned k) {
            for (const auto& r : records) {
                if (::write(slaves[k], r.data(), r.size()) != static_cast<ssize_t>(r.size()))
                    return false;
                pollfd pfd{slaves[k], POLLIN, 0};
                uint8_t reply = 0;
                if (poll(&pfd, 1, 1000) != 1 || ::read(slaves[k], &reply, 1) != 1)
                    return false;
            }
            return true;
        });
    }
    int raw = 0;
    rusage usage{};
    wait4(sender, &raw, 0, &usage);
    const double wall = Seconds(Clock::now() - started);
    for (int fd : slaves)
        close(fd);
    waitpid(peer, nullptr, 0);
    for (int fd : masters)
        close(fd);
    const bench::Reaped r = FromWait(raw, usage);
    if (r.status != 0)
        throw std::runtime_error("the bare records' sender failed");
    return 100 * r.cpuSeconds / wall;
}

// --- report ----------------------------------------------------------------------

struct Range {
    double low = 1e300, high = -1e300;
    void Add(double v)
    {
        low = std::min(low, v);
        high = std::max(high, v);
    }
    std::string Text(const char* format) const
    {
        char a[32], b[32];
        std::snprintf(a, sizeof a, format, low);
        std::snprintf(b, sizeof b, format, high);
        return std::string(a) + " .. " + b;
    }
};

// "Behind" and "waited" are per port: time lost against the lone port, and
// time the updater-cli threads or the simulators were ready but had no CPU;
// "kworkers" is that time for the kernel's unbound workers, machine-wide.
void PrintHeader()
{
    std::printf("  %-6s %-16s %-16s %7s %8s %7s %7s %7s %7s %8s %7s %6s %7s\n", "ports", "port rate B/s",
                "share of alone %", "cli CPU", "per port", "cli ctx", "behind", "waited", "waited", "kworkers",
                "others", "steal", "wall");
    std::printf("  %-6s %-16s %-16s %7s %8s %7s %7s %7s %7s %8s %7s %6s %7s\n", "", "lowest..highest",
                "lowest..highest", "% core", "% core", "sw/s", "ms", "cli ms", "sims ms", "wait ms", "% core",
                "% core", "s");
}

void PrintRow(const char* label, const Flash& f, double aloneRate)
{
    Range rate, share;
    for (const auto& p : f.ports) {
        rate.Add(p.rate);
        share.Add(p.share);
    }
    const bool isAlone = aloneRate == 0;
    char behind[32] = "-";
    if (!isAlone)
        std::snprintf(behind, sizeof behind, "%.0f", 1000 * f.SecondsBehind(aloneRate));
    std::printf("  %-6s %-16s %-16s %7.2f %8.2f %7.0f %7s %7.1f %7.1f %8.0f %7.1f %6.1f %7.2f\n", label,
                rate.Text("%.0f").c_str(), isAlone ? "-" : share.Text("%.1f").c_str(), f.CliCpuPercent(),
                f.PerPortCpuPercent(), static_cast<double>(f.cli.reaped.contextSwitches) / f.cli.wallSeconds, behind,
                1000 * f.PerPort(f.cliWaitSeconds), 1000 * f.PerPort(f.simWaitSeconds), 1000 * f.workerWaitSeconds,
                f.OthersCpuPercent(), f.StealPercent(), f.cli.wallSeconds);
    std::printf("         cli user %.3f s, system %.3f s; sims %.1f %% core", f.cli.reaped.userSeconds,
                f.cli.reaped.systemSeconds, f.SimCpuPercent());
    if (!isAlone && f.ports.size() > 1) {
        std::printf("; each port %%:");
        for (const auto& p : f.ports)
            std::printf(" %.1f", p.share);
    }
    std::printf("\n");
}

Options Parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--live" || a == "--no-bare") {
            (a == "--live" ? o.live : o.bare) = a == "--live";
            continue;
        }
        if (i + 1 >= argc)
            throw std::invalid_argument("unknown option or missing value: " + a);
        const std::string v = argv[++i];
        if (a == "--ports")
            o.ports = bench::ParseList(v, 1, 64, "--ports needs counts from 1 to 64, such as 1,2,4,8");
        else if (a == "--repeat")
            o.repeat = static_cast<unsigned>(std::max(1ul, std::strtoul(v.c_str(), nullptr, 10)));
        else if (a == "--file")
            o.file = v;
        else if (a == "--tiny")
            o.tiny = v;
        else if (a == "--cli")
            o.cli = v;
        else if (a == "--sim")
            o.sim = v;
        else
            throw std::invalid_argument("unknown option " + a);
    }
    return o;
}

int Run(const Options& o)
{
    double recordBytes = 0;
    const auto records = Records(o.file);
    const double limit = LineLimit(records, &recordBytes);
    std::printf("ports bench: %s, %.0f record bytes per port, %u baud (%.0f B/s; stop-and-wait limit of this file "
                "%.0f B/s); %ld cores\n",
                o.file.c_str(), recordBytes, UPDATE_BAUD_RATE, kLineBytesPerSecond, limit, sysconf(_SC_NPROCESSORS_ONLN));

    double fixedSeconds = 1e9;
    for (int k = 0; k < kTinyRuns; ++k) {
        const Flash tiny = FlashDevices(o, o.tiny, 1, 0);
        if (!tiny.problem.empty())
            throw std::runtime_error("fixed cost run: " + tiny.problem);
        fixedSeconds = std::min(fixedSeconds, tiny.ports[0].elapsed);
    }
    std::printf("fixed cost of a transfer (open, probe, start, finish, close; shortest of %d runs of %s): %.1f ms, "
                "taken off each port's elapsed time\n",
                kTinyRuns, o.tiny.c_str(), fixedSeconds * 1000);

    struct Sample {
        unsigned run = 0;
        double load = 0; // the machine's load average when the run began
        Flash flash;
    };
    std::vector<Sample> alone;
    std::vector<std::vector<Sample>> many(o.ports.size());
    bool failed = false;
    for (unsigned run = 1; run <= o.repeat; ++run) {
        const double load = bench::LoadAverage();
        std::printf("\nrun %u of %u (load average %.2f)\n", run, o.repeat, load);
        PrintHeader();
        Flash reference = FlashDevices(o, o.file, 1, fixedSeconds);
        if (!reference.problem.empty()) {
            std::printf("  alone: FAILED: %s\n", reference.problem.c_str());
            failed = true;
            continue;
        }
        const double aloneRate = reference.ports[0].rate;
        reference.ports[0].share = 100;
        PrintRow("alone", reference, 0);
        alone.push_back({run, load, reference});
        for (size_t k = 0; k < o.ports.size(); ++k) {
            Flash f = FlashDevices(o, o.file, o.ports[k], fixedSeconds);
            for (auto& p : f.ports)
                p.share = 100 * p.rate / aloneRate;
            if (!f.problem.empty()) {
                std::printf("  %-6u FAILED: %s\n", o.ports[k], f.problem.c_str());
                failed = true;
                continue;
            }
            PrintRow(std::to_string(o.ports[k]).c_str(), f, aloneRate);
            many[k].push_back({run, load, f});
        }
    }

    std::printf("\nsummary of %u runs (lowest .. highest over the runs)\n", o.repeat);
    std::printf("  %-6s %-18s %-18s %-16s %-14s\n", "ports", "lowest share %", "cli CPU % core", "per port % core",
                "others % core");
    Range aloneRate, aloneCpu, aloneOthers;
    for (const auto& s : alone) {
        aloneRate.Add(s.flash.ports[0].rate);
        aloneCpu.Add(s.flash.CliCpuPercent());
        aloneOthers.Add(s.flash.OthersCpuPercent());
    }
    if (!alone.empty())
        std::printf("  %-6s %-18s %-18s %-16s %-14s\n", "alone", "-", aloneCpu.Text("%.2f").c_str(),
                    aloneCpu.Text("%.2f").c_str(), aloneOthers.Text("%.0f").c_str());
    // Least squares of CPU against the port count: what one more port costs.
    double sn = 0, sc = 0, snn = 0, snc = 0, m = 0;
    for (size_t k = 0; k < o.ports.size(); ++k) {
        Range share, cpu, perPort, others;
        for (const auto& s : many[k]) {
            const Flash& f = s.flash;
            share.Add(f.LowestShare());
            cpu.Add(f.CliCpuPercent());
            perPort.Add(f.PerPortCpuPercent());
            others.Add(f.OthersCpuPercent());
            const double n = o.ports[k], c = f.CliCpuPercent();
            sn += n;
            sc += c;
            snn += n * n;
            snc += n * c;
            m += 1;
        }
        if (!many[k].empty())
            std::printf("  %-6u %-18s %-18s %-16s %-14s\n", o.ports[k], share.Text("%.1f").c_str(),
                        cpu.Text("%.2f").c_str(), perPort.Text("%.2f").c_str(), others.Text("%.0f").c_str());
    }
    if (!alone.empty())
        std::printf("  one port alone: %s B/s, %s %% of this file's stop-and-wait limit\n",
                    aloneRate.Text("%.0f").c_str(),
                    Range{100 * aloneRate.low / limit, 100 * aloneRate.high / limit}.Text("%.1f").c_str());
    if (m > 1 && m * snn - sn * sn > 0) {
        const double slope = (m * snc - sn * sc) / (m * snn - sn * sn);
        const double base = (sc - slope * sn) / m;
        std::printf("  updater-cli CPU grows as %.2f %% + %.3f %% of a core per port (least squares over every run)\n",
                    base, slope);
    }
    if (failed || std::any_of(many.begin(), many.end(), [](const auto& runs) { return runs.empty(); })) {
        std::printf("FAIL  a transfer did not update every byte (see above)\n");
        return 2;
    }

    // Each count is judged on its best round: other work on the machine only
    // ever slows a round down and adds to what it costs.
    std::printf("\nbest round of each count (other work only ever slows one down)\n");
    std::printf("  %-6s %-32s %-32s\n", "ports", "slowest port % of alone", "cli CPU % core");
    auto at = [](const Sample& s) {
        char text[64];
        std::snprintf(text, sizeof text, " (run %u, load %.2f)", s.run, s.load);
        return std::string(text);
    };
    double worstShare = 1e9, worstCpu = 0;
    std::string worstShareAt, worstCpuAt;
    for (size_t k = 0; k < o.ports.size(); ++k) {
        const auto& runs = many[k];
        const Sample& fastest = *std::max_element(runs.begin(), runs.end(), [](const Sample& a, const Sample& b) {
            return a.flash.LowestShare() < b.flash.LowestShare();
        });
        const Sample& cheapest = *std::min_element(runs.begin(), runs.end(), [](const Sample& a, const Sample& b) {
            return a.flash.CliCpuPercent() < b.flash.CliCpuPercent();
        });
        char share[64], cpu[64];
        std::snprintf(share, sizeof share, "%.1f", fastest.flash.LowestShare());
        std::snprintf(cpu, sizeof cpu, "%.2f", cheapest.flash.CliCpuPercent());
        std::printf("  %-6u %-32s %-32s\n", o.ports[k], (share + at(fastest)).c_str(), (cpu + at(cheapest)).c_str());
        const std::string count = std::to_string(o.ports[k]) + " ports";
        if (fastest.flash.LowestShare() < worstShare) {
            worstShare = fastest.flash.LowestShare();
            worstShareAt = count + at(fastest);
        }
        if (cheapest.flash.CliCpuPercent() > worstCpu) {
            worstCpu = cheapest.flash.CliCpuPercent();
            worstCpuAt = count + at(cheapest);
        }
    }
    if (o.bare) {
        std::printf("\nthe records alone (a thread per line: write, poll, read; no updater-cli): %% of one core\n");
        for (unsigned count : o.ports)
            std::printf("  %-6u %.2f (load %.2f)\n", count, BareRecordsPercent(records, count), bench::LoadAverage());
        std::printf("the records alone, one thread waiting on every line (epoll: read, write): %% of one core\n");
        for (unsigned count : o.ports)
            std::printf("  %-6u %.2f (load %.2f)\n", count, BareRecordsPercent(records, count, true), bench::LoadAverage());
    }
    const bool rateOk = worstShare >= kShareGoal, cpuOk = worstCpu <= kCpuGoal;
    std::printf("%s  rate: every port at least %.0f %% of one port alone (lowest of the best rounds %.1f %%, %s)\n",
                rateOk ? "PASS" : "FAIL", kShareGoal, worstShare, worstShareAt.c_str());
    std::printf("%s  CPU: updater-cli at most %.0f %% of one core in all (highest of the best rounds %.2f %%, %s)\n",
                cpuOk ? "PASS" : "FAIL", kCpuGoal, worstCpu, worstCpuAt.c_str());
    return rateOk && cpuOk ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return Run(Parse(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ports_bench: %s\n", e.what());
        return 2;
    }
}
