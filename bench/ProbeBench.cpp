// What probing a silent line costs: updater-cli flash with --wait against
// updater-sim devices that stay switched off (--on-after: silent, dropping
// what comes), so updater-cli probes until --wait runs out. A plain program:
// it starts updater-sim and updater-cli (flash --json -q) as children.
//
//   probe_bench [--lines 1] [--short S] [--long S] [--repeat R] [--file FILE.upd]
//               [--cli PATH] [--sim PATH]
//
// Each round runs one short and one long probing (--wait 2 and 12 s by
// default) on as many silent lines (one --port each; one line takes the
// one-port path of updater-cli). The steady cost is the slope between them:
// the CPU (user + system time from wait4) the long run used beyond the short
// one, over the wall time it took beyond it, so that start-up (listing the
// ports, loading the file) and the end do not count. Wake-ups are the
// context switches per second over the same difference. The goal: at most
// 1 % of one core, judged on the cheapest round (other work on the machine
// only ever adds to it).

#include "bench/Children.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

constexpr double kGoalPercent = 1.0; // of one core, steady
// Long enough for a whole probing: the device never switches on.
constexpr const char* kNeverOnMs = "3600000";

struct Options {
    std::string cli = UPDATER_CLI_PATH;
    std::string sim = UPDATER_SIM_PATH;
    std::string file = UPDATER_EXAMPLES_DIR "/large.upd";
    unsigned lines = 1;
    double shortSeconds = 2, longSeconds = 12;
    unsigned repeat = 3;
};

struct Probing {
    bench::CliRun cli;
    std::string problem; // empty when every port gave up for want of an answer
};

std::string Number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Every port must end as "no answer": anything else did not probe the whole time.
std::string Check(const bench::CliRun& run, unsigned lines)
{
    const json doc = json::parse(run.out, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return "updater-cli --json gave no JSON document (exit status " + std::to_string(run.reaped.status) + "): " + run.err;
    const json entries = doc.contains("ports") ? doc.at("ports") : json::array({doc});
    if (entries.size() != lines)
        return "updater-cli reported " + std::to_string(entries.size()) + " ports, not " + std::to_string(lines);
    for (const auto& e : entries)
        if (e.value("error", "") != "device_no_answer")
            return e.value("port", "?") + ": " + e.value("outcome", "?") + " (" + e.value("error", "") + "), not no answer";
    return {};
}

Probing Probe(const Options& o, double seconds)
{
    std::vector<std::unique_ptr<bench::SimDevice>> sims;
    std::vector<std::string> argv{o.cli, "flash", o.file, "--json", "-q", "--wait", Number(seconds)};
    for (unsigned k = 0; k < o.lines; ++k) {
        sims.push_back(std::make_unique<bench::SimDevice>(o.sim, o.file, std::vector<std::string>{"--on-after", kNeverOnMs}));
        argv.insert(argv.end(), {"--port", sims.back()->Path()});
    }
    Probing p;
    p.cli = bench::RunCli(argv);
    p.problem = Check(p.cli, o.lines);
    return p;
}

Options Parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            throw std::invalid_argument("unknown option or missing value: " + a);
        const std::string v = argv[++i];
        auto seconds = [&] {
            char* end = nullptr;
            const double s = std::strtod(v.c_str(), &end);
            if (*end != '\0' || !(s > 0 && s <= 3600))
                throw std::invalid_argument(a + " needs seconds above 0, not '" + v + "'");
            return s;
        };
        if (a == "--lines")
            o.lines = bench::ParseList(v, 1, 64, "--lines needs a count from 1 to 64").front();
        else if (a == "--short")
            o.shortSeconds = seconds();
        else if (a == "--long")
            o.longSeconds = seconds();
        else if (a == "--repeat")
            o.repeat = static_cast<unsigned>(std::max(1ul, std::strtoul(v.c_str(), nullptr, 10)));
        else if (a == "--file")
            o.file = v;
        else if (a == "--cli")
            o.cli = v;
        else if (a == "--sim")
            o.sim = v;
        else
            throw std::invalid_argument("unknown option " + a);
    }
    if (o.longSeconds <= o.shortSeconds)
        throw std::invalid_argument("--long must be longer than --short");
    return o;
}

int Run(const Options& o)
{
    std::printf("probe bench: %u silent line%s, updater-cli flash --wait %s and --wait %s; %ld cores\n", o.lines,
                o.lines == 1 ? "" : "s", Number(o.shortSeconds).c_str(), Number(o.longSeconds).c_str(),
                sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("  %-5s %-8s %-22s %-22s %-14s %-10s\n", "round", "load", "short: CPU s / wall s", "long: CPU s / wall s",
                "steady % core", "wake-ups/s");
    double best = 1e9;
    unsigned bestRound = 0;
    for (unsigned round = 1; round <= o.repeat; ++round) {
        const double load = bench::LoadAverage();
        // Alternated, so that a change of load meanwhile does not favour one side.
        Probing a, b;
        if (round % 2) {
            a = Probe(o, o.shortSeconds);
            b = Probe(o, o.longSeconds);
        } else {
            b = Probe(o, o.longSeconds);
            a = Probe(o, o.shortSeconds);
        }
        for (const Probing* p : {&a, &b})
            if (!p->problem.empty()) {
                std::printf("FAIL  round %u: %s\n", round, p->problem.c_str());
                return 2;
            }
        const double wall = b.cli.wallSeconds - a.cli.wallSeconds;
        const double percent = 100 * (b.cli.reaped.cpuSeconds - a.cli.reaped.cpuSeconds) / wall;
        const double wakeups = static_cast<double>(b.cli.reaped.contextSwitches - a.cli.reaped.contextSwitches) / wall;
        std::printf("  %-5u %-8.2f %6.3f / %-13.2f %6.3f / %-13.2f %-14.2f %-10.0f\n", round, load,
                    a.cli.reaped.cpuSeconds, a.cli.wallSeconds, b.cli.reaped.cpuSeconds, b.cli.wallSeconds, percent,
                    wakeups);
        if (percent < best) {
            best = percent;
            bestRound = round;
        }
    }
    const bool ok = best <= kGoalPercent;
    std::printf("%s  steady probing: at most %.0f %% of one core for %u line%s (cheapest round %u: %.2f %%)\n",
                ok ? "PASS" : "FAIL", kGoalPercent, o.lines, o.lines == 1 ? "" : "s", bestRound, best);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return Run(Parse(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "probe_bench: %s\n", e.what());
        return 2;
    }
}
