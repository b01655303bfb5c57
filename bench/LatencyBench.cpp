// What a USB adapter's latency timer costs a transfer: examples/large.upd at
// 57600 baud into updater-sim's model of an FT232 (--latency MS: the chip
// holds the device's bytes until 62 wait or the timer ends) at 0, 1, 2 and
// 16 ms, side by side in one run. A plain program: it starts updater-sim and
// updater-cli (flash --json -q) as children.
//
//   latency_bench [--latency 0,1,2,16] [--repeat R] [--file FILE.upd] [--tiny FILE.upd]
//                 [--cli PATH] [--sim PATH]
//
// A transfer's rate is the record bytes the device acknowledged (length bytes
// included) over its elapsed_seconds less the fixed cost of any transfer at
// that latency (open, probe, start, finish, close: the shortest elapsed time
// of the two-record --tiny file). Each rate is shown as a share of the
// stop-and-wait ceiling of the file on this line (every record waits for its
// one reply byte, nothing else), beside what the model predicts when every
// reply waits the whole timer. The goal: at 1 ms, which Linux's low-latency
// mode gives an FTDI adapter, at least 95 % of the rate at 0 ms, judged on the
// fastest run of each (other work on the machine only ever slows one down).

#include "bench/Children.h"
#include "sim/Simulator.h"
#include "transfer/Protocol.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kLineBytesPerSecond = UPDATE_BAUD_RATE / 10.0; // 10 bits a byte
constexpr double kGoalShareOfZero = 95.0; // % of the 0 ms rate, at 1 ms
constexpr unsigned kGoalLatency = 1;
constexpr int kTinyRuns = 3;

struct Options {
    std::string cli = UPDATER_CLI_PATH;
    std::string sim = UPDATER_SIM_PATH;
    std::string file = UPDATER_EXAMPLES_DIR "/large.upd";
    std::string tiny = UPDATER_EXAMPLES_DIR "/example.upd";
    std::vector<unsigned> latencies{0, 1, 2, 16};
    unsigned repeat = 3;
};

// The file's records: their bytes (length bytes included), and how long the
// line needs for them when each waits for its one reply byte.
struct FileFacts {
    double recordBytes = 0;
    double records = 0;
    double lineSeconds = 0;
    double Ceiling() const { return lineSeconds > 0 ? recordBytes / lineSeconds : 0; }
    // Every reply held for the whole timer: the model's worst case, and what
    // a lone reply byte meets.
    double Predicted(unsigned latencyMs) const
    {
        return recordBytes / (lineSeconds + records * latencyMs / 1000.0);
    }
};

FileFacts ReadFacts(const std::string& file)
{
    std::string error;
    const auto blocks = sim::ReadFileBlocks(file, &error);
    if (!blocks)
        throw std::runtime_error(file + ": " + error);
    FileFacts f;
    for (const auto& b : *blocks) {
        for (size_t at = 0; at + 2 <= b.data.size();) {
            const size_t n = 2 + (size_t{b.data[at]} << 8 | b.data[at + 1]);
            f.recordBytes += static_cast<double>(n);
            f.records += 1;
            f.lineSeconds += static_cast<double>(n + 1) / kLineBytesPerSecond;
            at += n;
        }
    }
    return f;
}

// --- one flash -------------------------------------------------------------------

struct Flash {
    double bytes = 0, total = 0; // acknowledged, and the blocks' sizes
    double elapsed = 0;
    std::string problem; // empty when every byte was updated
};

Flash FlashOne(const Options& o, const std::string& file, unsigned latencyMs)
{
    bench::SimDevice sim(o.sim, file, {"--latency", std::to_string(latencyMs)});
    bench::Pipe out;
    const pid_t pid = bench::Spawn({o.cli, "flash", file, "--port", sim.Path(), "--json", "-q", "--wait", "10"}, out.write);
    out.CloseWrite();
    std::string text;
    bench::ReadUntil(out.read, text, Clock::now() + std::chrono::seconds(300), [](const std::string&) { return false; });
    int raw = 0;
    waitpid(pid, &raw, 0);
    Flash f;
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("targets")) {
        f.problem = "updater-cli --json gave no report";
        return f;
    }
    for (const auto& t : doc.at("targets")) {
        f.bytes += t.at("bytes_acknowledged").get<double>();
        f.total += t.at("bytes_total").is_number() ? t.at("bytes_total").get<double>() : 0.0;
    }
    f.elapsed = doc.at("elapsed_seconds").get<double>();
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (status != 0 || f.bytes != f.total || f.total == 0)
        f.problem = "exit status " + std::to_string(status) + ", " + std::to_string(static_cast<long>(f.bytes)) + " of "
                    + std::to_string(static_cast<long>(f.total)) + " bytes";
    else if (sim.Reap().status != 0)
        f.problem = "the simulated device saw no CMD_FINISH";
    return f;
}

// --- report ----------------------------------------------------------------------

Options Parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            throw std::invalid_argument("unknown option or missing value: " + a);
        const std::string v = argv[++i];
        if (a == "--latency")
            o.latencies = bench::ParseList(v, 0, 255, "--latency needs milliseconds from 0 to 255, such as 0,1,2,16");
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

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

int Run(const Options& o)
{
    const FileFacts facts = ReadFacts(o.file);
    std::printf("latency bench: %s, %.0f records, %.0f record bytes, %u baud (%.0f B/s); stop-and-wait ceiling "
                "%.0f B/s; %ld cores, load average %.2f\n",
                o.file.c_str(), facts.records, facts.recordBytes, UPDATE_BAUD_RATE, kLineBytesPerSecond, facts.Ceiling(),
                sysconf(_SC_NPROCESSORS_ONLN), bench::LoadAverage());

    // The fixed cost at each latency: probing waits for the timer too.
    std::map<unsigned, double> fixed;
    for (unsigned latency : o.latencies) {
        double shortest = 1e9;
        for (int k = 0; k < kTinyRuns; ++k) {
            const Flash tiny = FlashOne(o, o.tiny, latency);
            if (!tiny.problem.empty())
                throw std::runtime_error("fixed cost run at " + std::to_string(latency) + " ms: " + tiny.problem);
            shortest = std::min(shortest, tiny.elapsed);
        }
        fixed[latency] = shortest;
    }
    std::printf("fixed cost of a transfer (open, probe, start, finish, close; shortest of %d runs of %s), taken off "
                "each elapsed time:",
                kTinyRuns, o.tiny.c_str());
    for (unsigned latency : o.latencies)
        std::printf(" %u ms: %.0f ms;", latency, 1000 * fixed[latency]);
    std::printf("\n\n  %-5s %-8s %10s %10s %12s %12s\n", "run", "latency", "elapsed s", "rate B/s", "of ceiling %",
                "of 0 ms %");

    std::map<unsigned, std::vector<double>> rates;
    bool failed = false;
    for (unsigned run = 1; run <= o.repeat; ++run) {
        std::map<unsigned, double> thisRun;
        for (unsigned latency : o.latencies) {
            const Flash f = FlashOne(o, o.file, latency);
            if (!f.problem.empty()) {
                std::printf("  %-5u %5u ms  FAILED: %s\n", run, latency, f.problem.c_str());
                failed = true;
                continue;
            }
            const double rate = f.bytes / std::max(1e-3, f.elapsed - fixed[latency]);
            thisRun[latency] = rate;
            rates[latency].push_back(rate);
            char ofZero[32] = "-";
            if (thisRun.count(0) && latency != 0)
                std::snprintf(ofZero, sizeof ofZero, "%.1f", 100 * rate / thisRun[0]);
            std::printf("  %-5u %5u ms %10.2f %10.0f %12.1f %12s\n", run, latency, f.elapsed, rate,
                        100 * rate / facts.Ceiling(), ofZero);
        }
    }

    // Other work on the machine only ever slows a transfer: the fastest of
    // the runs is the one least disturbed, and the goal is judged on it.
    std::printf("\nbest and median of %u runs (predicted: every reply held for the whole timer)\n", o.repeat);
    std::printf("  %-8s %10s %12s %10s %12s %12s %12s\n", "latency", "best B/s", "of ceiling %", "of 0 ms %",
                "median B/s", "of 0 ms %", "predicted %");
    const double zeroBest = rates.count(0) && !rates[0].empty() ? *std::max_element(rates[0].begin(), rates[0].end()) : 0;
    const double zeroMedian = rates.count(0) ? Median(rates[0]) : 0;
    for (unsigned latency : o.latencies) {
        if (rates[latency].empty())
            continue;
        const double best = *std::max_element(rates[latency].begin(), rates[latency].end());
        const double median = Median(rates[latency]);
        std::printf("  %5u ms %10.0f %12.1f %10.1f %12.0f %12.1f %12.1f\n", latency, best, 100 * best / facts.Ceiling(),
                    zeroBest > 0 ? 100 * best / zeroBest : 0.0, median, zeroMedian > 0 ? 100 * median / zeroMedian : 0.0,
                    100 * facts.Predicted(latency) / facts.Ceiling());
    }
    if (failed || zeroBest == 0 || rates[kGoalLatency].empty()) {
        std::printf("FAIL  a transfer did not update every byte, or 0 ms and %u ms were not both measured\n",
                    kGoalLatency);
        return 2;
    }
    const double share = 100 * *std::max_element(rates[kGoalLatency].begin(), rates[kGoalLatency].end()) / zeroBest;
    const bool ok = share >= kGoalShareOfZero;
    std::printf("%s  %u ms reaches at least %.0f %% of the 0 ms rate (%.1f %%, fastest runs)\n", ok ? "PASS" : "FAIL",
                kGoalLatency, kGoalShareOfZero, share);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return Run(Parse(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "latency_bench: %s\n", e.what());
        return 2;
    }
}
