// updater-cli station with many devices arriving at once: N paced simulators
// (updater-sim --baud 57600 --link PATH) appear within one second on the N
// --port paths of one station; the run ends when every device has been
// flashed. Beside it, one device flashed by a station of its own, in the same
// run. Reports whether every device was updated exactly once (one record
// each), the slowest device's transfer time against the lone one, and the CPU
// the station process used (user + system over its wall time, from wait4()).
//
//   station_bench [--ports 64] [--repeat R] [--file FILE.upd] [--cli PATH] [--sim PATH]
//
// A transfer's time is its record's end less its start, so the wait for a
// device to appear does not count.

#include "bench/Children.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench::Clock;
using nlohmann::json;
namespace fs = std::filesystem;

// "2026-12-14T13:20:01.123Z" -> seconds of the day (a run never spans midnight
// in a way that matters: both ends are compared within one record).
double SecondsOfDay(const std::string& t)
{
    const auto h = std::stod(t.substr(11, 2)), m = std::stod(t.substr(14, 2)), s = std::stod(t.substr(17, 6));
    return h * 3600 + m * 60 + s;
}

struct Round {
    size_t records = 0, updated = 0, portsOnce = 0;
    double slowest = 0, fastest = 1e9;
    double wall = 0;
    bench::Reaped station;
};

Round RunStation(const std::string& cli, const std::string& sim, const std::string& file, unsigned ports)
{
    const fs::path dir = fs::temp_directory_path() / ("station-bench-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string log = (dir / "station.log").string();
    std::vector<std::string> argv{cli, "station", file, "--quiet", "--gone-after", "1", "--log", log};
    for (unsigned k = 0; k < ports; ++k)
        argv.insert(argv.end(), {"--port", (dir / ("ttyDev" + std::to_string(k))).string()});
    const int null = open("/dev/null", O_WRONLY);
    const auto started = Clock::now();
    const pid_t station = bench::Spawn(argv, null);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The devices come within one second, each gone once its update finished.
    std::vector<pid_t> devices;
    for (unsigned k = 0; k < ports; ++k) {
        devices.push_back(bench::Spawn({sim, "--baud", "57600", "--file", file, "--timeout", "300", "--quiet", "--link",
                                        (dir / ("ttyDev" + std::to_string(k))).string()},
                                       null));
        std::this_thread::sleep_for(std::chrono::microseconds(1000000 / ports));
    }
    for (const pid_t device : devices)
        waitpid(device, nullptr, 0);
    // Every record is written before its device is probed for: give the last
    // one a moment, then end the station as a user would.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(station, SIGINT);
    int raw = 0;
    rusage usage{};
    wait4(station, &raw, 0, &usage);
    close(null);
    Round r;
    r.wall = std::chrono::duration<double>(Clock::now() - started).count();
    r.station = bench::FromWait(raw, usage);

    std::map<std::string, int> perPort;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const json record = json::parse(line);
        ++r.records;
        ++perPort[record["port"].get<std::string>()];
        if (record["outcome"] == "updated")
            ++r.updated;
        const double seconds = SecondsOfDay(record["end"]) - SecondsOfDay(record["start"]);
        r.slowest = std::max(r.slowest, seconds);
        r.fastest = std::min(r.fastest, seconds);
    }
    r.portsOnce = std::count_if(perPort.begin(), perPort.end(), [](const auto& p) { return p.second == 1; });
    fs::remove_all(dir);
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        std::string cli = UPDATER_CLI_PATH, sim = UPDATER_SIM_PATH, file = UPDATER_EXAMPLES_DIR "/large.upd";
        unsigned ports = 64, repeat = 3;
        for (int k = 1; k < argc; ++k) {
            const std::string a = argv[k];
            const auto value = [&]() -> std::string {
                if (k + 1 >= argc)
                    throw std::runtime_error(a + " needs a value");
                return argv[++k];
            };
            if (a == "--ports")
                ports = bench::ParseList(value(), 1, 256, "--ports takes a number from 1 to 256").at(0);
            else if (a == "--repeat")
                repeat = bench::ParseList(value(), 1, 100, "--repeat takes a number from 1 to 100").at(0);
            else if (a == "--file")
                file = value();
            else if (a == "--cli")
                cli = value();
            else if (a == "--sim")
                sim = value();
            else
                throw std::runtime_error("unknown option " + a);
        }
        std::printf("station with %u devices arriving within 1 s, %s, 57600 baud; load average %.2f\n", ports,
                    file.c_str(), bench::LoadAverage());
        std::printf("%5s %8s %8s %9s %9s %9s %8s %7s %6s\n", "round", "records", "updated", "once", "alone s",
                    "slowest s", "share", "cpu %", "load");
        for (unsigned round = 1; round <= repeat; ++round) {
            const Round alone = RunStation(cli, sim, file, 1);
            const Round many = RunStation(cli, sim, file, ports);
            const double cpu = 100 * many.station.cpuSeconds / many.wall;
            std::printf("%5u %8zu %8zu %9zu %9.3f %9.3f %7.1f%% %7.2f %6.2f\n", round, many.records, many.updated,
                        many.portsOnce, alone.slowest, many.slowest, 100 * alone.slowest / many.slowest, cpu,
                        bench::LoadAverage());
        }
        std::printf("share: the lone device's transfer time over the slowest of the many (100%% = as fast as alone);\n"
                    "cpu: the station's user + system time over its wall time, the devices' arrival included\n");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "station_bench: %s\n", e.what());
        return 2;
    }
}
