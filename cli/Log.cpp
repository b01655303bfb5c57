// updater-cli log push: a station's log into the plant database, after the
// station ran without one (or from a PC that has no network).

#include "cli/Args.h"
#include "cli/Commands.h"
#include "record/LogPush.h"
#include "terminal/Text.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::array kLogOptions{
    OptionDef{"db", 0, true},
    OptionDef{"batch", 0, true},
    OptionDef{"help", 'h', false},
};

constexpr size_t kDefaultBatch = 1000;
// Every record the database could take is in, but a line of LOG is not as
// LOG has it: skipped (no record, or refused by the server), or its id holds
// another record. Not the same as the server being away (2): pushing again
// changes nothing.
constexpr int kExitSkipped = 1;

std::string Records(size_t n)
{
    return std::to_string(n) + (n == 1 ? " record" : " records");
}

} // namespace

int RunLog(const std::vector<std::string>& args)
{
    ParsedArgs opts;
    if (auto error = ParseArgs(args, kLogOptions, opts))
        return UsageError("log", *error);
    if (opts.Has("help")) {
        PrintHelp(kLogHelp);
        return kExitOk;
    }
    if (opts.positionals.empty() || opts.positionals[0] != "push")
        return UsageError("log", opts.positionals.empty() ? "no action given: updater-cli log push LOG --db URL"
                                                          : "no action '" + opts.positionals[0] + "': the one there is is push");
    if (opts.positionals.size() != 2)
        return UsageError("log", opts.positionals.size() < 2 ? "no log given" : "give one log, not " + std::to_string(opts.positionals.size() - 1));
    const auto url = opts.Get("db");
    if (!url || url->empty())
        return UsageError("log", "log push needs --db URL: the database to send the records to");
    size_t batch = kDefaultBatch;
    if (const auto b = opts.Get("batch")) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(b->c_str(), &end, 10);
        if (b->empty() || *end || n < 1 || n > 100000 || (*b)[0] == '-')
            return UsageError("log", "--batch takes a number of records from 1 to 100000, not '" + *b + "'");
        batch = static_cast<size_t>(n);
    }
    const std::string& log = opts.positionals[1];
    PushReport report;
    std::string error;
    const bool ok = PushLog(
        log, *url, batch, [](const std::string& warning) { std::fprintf(stderr, "updater-cli: %s\n", TerminalSafe(warning).c_str()); },
        report, error);
    const std::string counts = Records(report.added) + " new in the database, " + std::to_string(report.already)
                               + " there already"
                               + (report.differing ? " (" + std::to_string(report.differing) + " of them different)" : "")
                               + (report.skipped ? ", " + std::to_string(report.skipped) + " skipped" : "");
    if (!ok) {
        std::fprintf(stderr, "updater-cli: %s\n", TerminalSafe(error).c_str());
        if (report.added + report.already + report.skipped)
            std::fprintf(stderr, "updater-cli: %s before that: %s\n", TerminalSafe(log).c_str(), counts.c_str());
        return kExitFailure;
    }
    PrintOut(TerminalSafe(log) + ": " + counts);
    return report.skipped || report.differing ? kExitSkipped : kExitOk;
}
