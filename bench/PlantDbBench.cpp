// The plant database, measured: updater-cli log push of a large log into a
// PostgreSQL server of our own (as the tests start it) at several batch
// sizes, and a station flashing paced devices on several ports without
// --db, with --db, and with --db while the server is away, side by side.
//
//   plantdb_bench [--records N] [--batches 1,10,100,1000,5000] [--ports 8]
//                 [--file FILE.upd] [--repeat R] [--no-station]
//
// Push: records per second of wall time of the whole command (reading and
// checking the log, the connection, the statements), each batch size into an
// empty database; batch sizes below 100 take the first tenth of the log (one
// round trip a record would take minutes). Then the same log again, every
// record there already. Goal: the default batch (1000) at 5,000 records/s.
//
// Station: each port's rate is its record's bytes over its transfer's time
// (end - start in the log's record); the three settings take turns, round by
// round. With --db each record is sent while the other ports still transfer;
// the goal is no change in rate: the fastest round's mean with --db (server
// there, or away) not more than 3 % below the fastest round's without.

#include "ChildProcess.h"
#include "bench/Children.h"
#include "PgServer.h"
#include "record/RecordId.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kPushGoal = 5000;    // records a second, default batch
constexpr size_t kDefaultBatch = 1000;
constexpr double kStationGoal = 3.0;  // % the mean rate may lose with --db

struct Options {
    std::string cli = UPDATER_CLI_PATH;
    std::string sim = UPDATER_SIM_PATH;
    std::string file = UPDATER_EXAMPLES_DIR "/large.upd";
    size_t records = 100000;
    std::vector<size_t> batches{1, 10, 100, 1000, 5000};
    unsigned ports = 8;
    unsigned repeat = 3;
    bool station = true;
};

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

std::string Folder()
{
    char name[] = "/tmp/plantdb-bench-XXXXXX";
    if (!mkdtemp(name))
        throw std::runtime_error("mkdtemp failed");
    return name;
}

// A record as a station writes it, two targets, times an hour apart in
// steps, eight stations, a few thousand devices.
std::string SyntheticRecord(size_t k)
{
    const std::time_t t = 1797230400 + static_cast<std::time_t>(k * 7);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char start[32], end[32];
    std::strftime(start, sizeof start, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    const std::time_t e = t + 5;
    gmtime_r(&e, &utc);
    std::strftime(end, sizeof end, "%Y-%m-%dT%H:%M:%S.250Z", &utc);
    const bool ok = k % 17 != 0;
    return "{\"id\":\"" + NewRecordId() + "\",\"start\":\"" + start + "\",\"end\":\"" + end + "\",\"host\":\"station-"
           + std::to_string(k % 8) + "\",\"port\":\"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A" + std::to_string(k % 4)
           + "-if00-port0\",\"device\":\"/dev/ttyUSB" + std::to_string(k % 4) + "\",\"usb_serial\":\"SN"
           + std::to_string(k % 5000) + "\",\"file\":\"/srv/firmware/board-v2.upd\",\"file_size\":220164,"
           + "\"sha256\":\"09f50145556eeb95bfc78b88c6d8f1e9e4567184f89d360ce4f5f7a6ff48caae\",\"targets\":["
           + "{\"id\":1,\"description\":\"Appl 1: ID=1  Controller firmware\",\"bytes\":65536,\"outcome\":\"updated\"},"
           + "{\"id\":2,\"description\":\"Appl 2: ID=2  Display firmware\",\"bytes\":" + (ok ? "40960" : "1024")
           + ",\"outcome\":\"" + (ok ? "updated" : "incomplete") + "\"}],\"message\":\""
           + (ok ? "2 of 2 Targets updated successfully." : "CRC error. File damaged.") + "\",\"outcome\":\""
           + (ok ? "updated" : "failed") + "\",\"exit_status\":" + (ok ? "0" : "2") + "}\n";
}

std::string WriteLog(const std::string& path, size_t count)
{
    std::ofstream out(path, std::ios::binary);
    for (size_t k = 0; k < count; ++k)
        out << SyntheticRecord(k);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    return path;
}

// --- log push ----------------------------------------------------------------------

struct PushRun {
    double seconds = 0;
    std::string out;
};

PushRun Push(const Options& o, const std::string& log, const std::string& url, size_t batch)
{
    const auto started = Clock::now();
    const RunResult r = Run({o.cli, "log", "push", log, "--db", url, "--batch", std::to_string(batch)}, {}, 3600s);
    PushRun run{Seconds(Clock::now() - started), r.out};
    if (r.status != 0)
        throw std::runtime_error("log push failed: " + r.out + r.err);
    return run;
}

bool PushBench(const Options& o, PgServer& server, const std::string& folder)
{
    const std::string log = WriteLog(folder + "/big.log", o.records);
    const size_t small = std::max<size_t>(1, o.records / 10);
    const std::string smallLog = WriteLog(folder + "/small.log", small);
    std::printf("log push: %zu records (%.1f MB) into PostgreSQL on a Unix socket; %ld cores, load average %.2f\n",
                o.records, static_cast<double>(std::filesystem::file_size(log)) / 1e6, sysconf(_SC_NPROCESSORS_ONLN),
                bench::LoadAverage());
    std::printf("  %-8s %-9s %9s %12s %14s\n", "batch", "records", "seconds", "records/s", "again records/s");
    bool pass = true;
    for (size_t batch : o.batches) {
        const std::string db = "push_" + std::to_string(batch);
        server.Query("CREATE DATABASE " + db, "postgres");
        const bool isSmall = batch < 100;
        const size_t count = isSmall ? small : o.records;
        const PushRun first = Push(o, isSmall ? smallLog : log, server.Url(db), batch);
        const PushRun again = Push(o, isSmall ? smallLog : log, server.Url(db), batch);
        const std::string held = server.Value("SELECT count(*) FROM updates", db);
        if (held != std::to_string(count))
            throw std::runtime_error("the database holds " + held + " records, not " + std::to_string(count));
        const double rate = static_cast<double>(count) / first.seconds;
        std::printf("  %-8zu %-9zu %9.2f %12.0f %14.0f%s\n", batch, count, first.seconds, rate,
                    static_cast<double>(count) / again.seconds,
                    batch == kDefaultBatch ? (rate >= kPushGoal ? "  PASS (goal 5000)" : "  FAIL (goal 5000)") : "");
        if (batch == kDefaultBatch)
            pass = pass && rate >= kPushGoal;
    }
    return pass;
}

// --- station ---------------------------------------------------------------------------

struct PortRate {
    std::string port;
    double rate = 0; // bytes a second
};

struct StationRun {
    std::vector<PortRate> ports;
    double mean = 0, low = 0, high = 0;
    std::string summary; // the station's last line about the database
};

// Runs a station on `count` paced devices until each has been flashed once.
StationRun Station(const Options& o, const std::string& folder, const std::string& label, const std::string& url)
{
    std::vector<std::unique_ptr<ChildProcess>> sims;
    std::vector<std::string> argv{o.cli, "station", o.file, "-q", "--gone-after", "1"};
    for (unsigned k = 0; k < o.ports; ++k) {
        sims.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
            o.sim, "--baud", "57600", "--file", o.file, "--quiet", "--timeout", "600"}));
        if (!sims.back()->WaitForStdout("\n", 10s))
            throw std::runtime_error("updater-sim printed no path");
        argv.insert(argv.end(), {"--port", sims.back()->Out().substr(0, sims.back()->Out().find('\n'))});
    }
    const std::string log = folder + "/station-" + label + ".log";
    argv.insert(argv.end(), {"--log", log});
    if (!url.empty())
        argv.insert(argv.end(), {"--db", url});
    ChildProcess station(argv);
    const auto lines = [&] {
        std::ifstream in(log);
        return static_cast<unsigned>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    };
    const auto until = Clock::now() + 900s;
    while (lines() < o.ports && Clock::now() < until)
        station.WaitUntil([] { return false; }, 200ms);
    station.Signal(SIGINT);
    station.Wait(60s);
    StationRun run;
    std::istringstream in(station.Out());
    for (std::string line; std::getline(in, line);)
        if (line.rfind("database ", 0) == 0)
            run.summary = line;
    std::ifstream records(log);
    for (std::string line; std::getline(records, line);) {
        const auto r = nlohmann::json::parse(line);
        double bytes = 0;
        for (const auto& t : r["targets"])
            bytes += t["bytes"].get<double>();
        const auto seconds = [](const std::string& t) { // same day: seconds of the day
            return std::stod(t.substr(11, 2)) * 3600 + std::stod(t.substr(14, 2)) * 60 + std::stod(t.substr(17, 6));
        };
        double elapsed = seconds(r["end"]) - seconds(r["start"]);
        if (elapsed < 0)
            elapsed += 86400;
        if (r["outcome"] != "updated")
            throw std::runtime_error(label + ": " + r["port"].get<std::string>() + " " + r["outcome"].get<std::string>());
        run.ports.push_back({r["port"], bytes / elapsed});
    }
    if (run.ports.size() != o.ports)
        throw std::runtime_error(label + ": " + std::to_string(run.ports.size()) + " records, not " + std::to_string(o.ports));
    run.low = 1e300;
    for (const auto& p : run.ports) {
        run.mean += p.rate / static_cast<double>(run.ports.size());
        run.low = std::min(run.low, p.rate);
        run.high = std::max(run.high, p.rate);
    }
    return run;
}

bool StationBench(const Options& o, PgServer& server, const std::string& folder)
{
    std::printf("\nstation: %u ports, paced devices (57600 baud), %s; each port's rate = its bytes over its "
                "transfer's time\n",
                o.ports, o.file.c_str());
    server.Query("CREATE DATABASE station", "postgres");
    struct Config {
        const char* label;
        const char* name;
        std::string url;
        double best = 0; // the fastest round's mean: the one other work held up least
    };
    std::vector<Config> configs{
        {"without --db", "none", ""},
        {"--db", "db", server.Url("station")},
        {"--db, server away", "away", "host=" + folder + "/nowhere port=5432 dbname=station user=plant"},
    };
    for (unsigned round = 1; round <= o.repeat; ++round) {
        std::printf("  round %u of %u (load average %.2f)\n  %-22s %9s %9s %9s %9s  %s\n", round, o.repeat, bench::LoadAverage(),
                    "", "mean B/s", "lowest", "highest", "vs. none", "database");
        double none = 0;
        for (auto& c : configs) {
            const StationRun run = Station(o, folder, c.name + std::to_string(round), c.url);
            c.best = std::max(c.best, run.mean);
            if (c.url.empty())
                none = run.mean;
            // "8 records sent", "8 records of 8 are not yet in the database"
            const size_t at = run.summary.find(": ");
            std::string said = at == std::string::npos ? run.summary : run.summary.substr(at + 2);
            said = said.substr(0, said.find(" ("));
            char change[32] = "-";
            if (!c.url.empty())
                std::snprintf(change, sizeof change, "%+.1f%%", 100 * (run.mean - none) / none);
            std::printf("  %-22s %9.0f %9.0f %9.0f %9s  %s\n", c.label, run.mean, run.low, run.high, change,
                        said.c_str());
        }
    }
    std::printf("  records in the database: %s\n", server.Value("SELECT count(*) FROM updates", "station").c_str());
    // Judged on the fastest round of each: a loaded machine moves single
    // rounds by several per cent either way.
    bool pass = true;
    std::printf("  fastest round of each: without --db %.0f B/s", configs[0].best);
    for (size_t k = 1; k < configs.size(); ++k) {
        const double change = 100 * (configs[k].best - configs[0].best) / configs[0].best;
        const bool ok = change >= -kStationGoal;
        pass = pass && ok;
        std::printf("; %s %.0f B/s (%+.1f%%) %s", configs[k].label, configs[k].best, change, ok ? "PASS" : "FAIL");
    }
    std::printf(" (goal: the mean not lower by more than %.0f %%)\n", kStationGoal);
    return pass;
}

std::vector<size_t> ParseList(const std::string& text)
{
    std::vector<size_t> list;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        const size_t v = std::strtoul(item.c_str(), nullptr, 10);
        if (v == 0)
            throw std::invalid_argument("--batches takes sizes such as 1,10,100,1000");
        list.push_back(v);
    }
    return list;
}

Options Parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-station") {
            o.station = false;
            continue;
        }
        if (i + 1 >= argc)
            throw std::invalid_argument("unknown option or missing value: " + a);
        const std::string v = argv[++i];
        if (a == "--records")
            o.records = std::max<size_t>(10, std::strtoul(v.c_str(), nullptr, 10));
        else if (a == "--batches")
            o.batches = ParseList(v);
        else if (a == "--ports")
            o.ports = static_cast<unsigned>(std::clamp<unsigned long>(std::strtoul(v.c_str(), nullptr, 10), 1, 64));
        else if (a == "--file")
            o.file = v;
        else if (a == "--repeat")
            o.repeat = static_cast<unsigned>(std::max(1ul, std::strtoul(v.c_str(), nullptr, 10)));
        else
            throw std::invalid_argument("unknown option " + a);
    }
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const Options o = Parse(argc, argv);
        if (const auto why = PgServer::Unavailable()) {
            std::fprintf(stderr, "plantdb_bench: %s\n", why->c_str());
            return 2;
        }
        const std::string folder = Folder();
        bool pass = true;
        {
            PgServer server;
            pass = PushBench(o, server, folder);
            if (o.station)
                pass = StationBench(o, server, folder) && pass;
        }
        std::filesystem::remove_all(folder);
        std::printf("\n%s\n", pass ? "PASS" : "FAIL");
        return pass ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plantdb_bench: %s\n", e.what());
        return 2;
    }
}
