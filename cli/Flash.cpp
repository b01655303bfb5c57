#include "app/Process.h"
#include "cli/Args.h"
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/Files.h"
#include "cli/PortTransfer.h"
#include "cli/PortsDisplay.h"
#include "cli/Signals.h"
#include "cli/Text.h"
#include "transfer/Messages.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

constexpr std::array kFlashOptions{
    OptionDef{"port", 'p', true, true}, OptionDef{"ports", 0, true},     OptionDef{"wait", 'w', true},
    OptionDef{"json", 'j', false},      OptionDef{"quiet", 'q', false}, OptionDef{"log", 'l', true},
    OptionDef{"help", 'h', false},
};

// The record of a finished transfer, when --log asks for one. Its loss is
// not a success: false when the line could not be written.
bool AppendRecord(const std::optional<std::string>& logPath, const PortTransfer& transfer, const FileFacts& facts)
{
    if (!logPath)
        return true;
    std::string error;
    if (AppendLine(*logPath, transfer.LogLine(facts, HostName()), error))
        return true;
    std::fprintf(stderr, "updater-cli: %s\n", error.c_str());
    return false;
}

int RunOnePort(const PortChoice& port, const std::string& file, std::optional<double> waitSeconds, bool json,
               bool quiet, const std::optional<std::string>& logPath)
{
    const FileFacts facts = json || logPath ? DescribeFile(file) : FileFacts{file, "", 0};
    PortTransfer transfer(port, file, ChooseProgressMode(quiet));
    // With --json, standard output holds the one document and nothing else.
    transfer.SetPrintMessages(!json);
    transfer.SetSyncLimit(waitSeconds);
    {
        BreakSignals signals;
        transfer.Run();
    }
    transfer.Ui().Finish();
    const PortOutcome& outcome = transfer.Outcome();
    if (outcome.noAnswer && !json)
        transfer.Ui().PrintLine(TerminalSafeLines(outcome.message));

    int status = outcome.status;
    if (!AppendRecord(logPath, transfer, facts) && status == kExitOk)
        status = kExitFailure;
    if (json)
        PrintOut(transfer.JsonReport(facts));
    return status;
}

// "1/2": targets updated of the rows the header declares; "-" before any.
std::string TargetsText(const PortSnapshot& snapshot)
{
    size_t updated = 0;
    for (const auto& row : snapshot.rows)
        updated += row.text == kRowComplete;
    return snapshot.rows.empty() ? "-" : std::to_string(updated) + "/" + std::to_string(snapshot.rows.size());
}

// One port's line while the ports run, and after.
PortsDisplay::Line PortLine(const PortTransfer& transfer, const PortSnapshot& snapshot, bool done)
{
    PortsDisplay::Line line{transfer.Port().shown, "", ""};
    if (!done) {
        line.text = ProgressText(snapshot, TerminalFrontEnd::Clock::now(), 200);
        line.plainKey = ProgressKey(snapshot);
        return line;
    }
    const PortOutcome& outcome = transfer.Outcome();
    line.text = std::string(OutcomeWord(outcome)) + "  " + TargetsText(snapshot) + "  "
                + FormatDuration(outcome.elapsedSeconds) + "  "
                + TerminalSafe(outcome.message.substr(0, outcome.message.find('\n')));
    line.plainKey = "done";
    return line;
}


// Every port at once, each transfer on a thread of its own; this thread
// draws them. Ctrl-C reaches every transfer through its pump.
int RunManyPorts(const std::vector<PortChoice>& ports, const std::string& file, std::optional<double> waitSeconds,
                 bool json, bool quiet, const std::optional<std::string>& logPath)
{
    const FileFacts facts = DescribeFile(file);
    std::vector<std::unique_ptr<PortTransfer>> transfers;
    for (const auto& port : ports) {
        transfers.push_back(std::make_unique<PortTransfer>(port, file, ProgressMode::None));
        transfers.back()->SetPrintMessages(false);
        transfers.back()->SetSyncLimit(waitSeconds);
    }
    PortsDisplay display(ChooseProgressMode(quiet));
    std::vector<size_t> messagesShown(transfers.size(), 0);
    std::vector<bool> endShown(transfers.size(), false);
    const auto showNewMessages = [&](size_t k, const std::vector<std::string>& messages, bool done) {
        if (json)
            return;
        for (; messagesShown[k] < messages.size(); ++messagesShown[k])
            display.Message(transfers[k]->Port().shown, messages[messagesShown[k]]);
        // The --wait limit's word is ours, not a message of the logic's.
        if (done && !endShown[k] && transfers[k]->Outcome().noAnswer)
            display.Message(transfers[k]->Port().shown, transfers[k]->Outcome().message);
        endShown[k] = done;
    };

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::atomic<bool>> done(transfers.size()); // set by each thread as it ends
    {
        BreakSignals signals;
        std::vector<std::thread> threads;
        for (size_t k = 0; k < transfers.size(); ++k) {
            threads.emplace_back([&, k] {
                transfers[k]->Run();
                done[k] = true;
            });
        }
        for (;;) {
            bool all = true;
            std::vector<PortsDisplay::Line> lines;
            for (size_t k = 0; k < transfers.size(); ++k) {
                const bool ended = done[k];
                all = all && ended;
                const PortSnapshot snapshot = transfers[k]->Snapshot();
                // Nobody sees the lines with --quiet: not worth their making.
                if (display.Mode() != ProgressMode::None)
                    lines.push_back(PortLine(*transfers[k], snapshot, ended));
                showNewMessages(k, snapshot.messages, ended);
            }
            display.Draw(lines, {}, all);
            if (all)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (auto& thread : threads)
            thread.join();
    }
    display.Finish();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    int worst = kExitOk;
    std::vector<PortResultRow> table;
    std::string entries;
    for (const auto& transfer : transfers) {
        const PortOutcome& outcome = transfer->Outcome();
        int status = outcome.status;
        if (!AppendRecord(logPath, *transfer, facts) && status == kExitOk)
            status = kExitFailure;
        worst = std::max(worst, status);
        table.push_back({transfer->Port().shown, outcome.device, OutcomeWord(outcome), TargetsText(transfer->Snapshot()),
                         outcome.message, outcome.elapsedSeconds});
        entries += (entries.empty() ? "" : ",") + transfer->JsonReport(facts);
    }
    if (json) {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.3f", elapsed);
        PrintOut("{\"file\":" + JsonQuote(file) + ",\"sha256\":" + JsonOrNull(facts.sha256) + ",\"ports\":[" + entries
                 + "],\"elapsed_seconds\":" + secs + ",\"exit_status\":" + std::to_string(worst) + "}");
    } else {
        display.Print("");
        // On a terminal a row stays one line; the whole messages are above it.
        const size_t width = IsLiveTerminal(stdout) ? TerminalWidth(stdout) - 1 : 0;
        for (const auto& line : ResultTable(table, width))
            display.Print(line);
    }
    return worst;
}

} // namespace

int RunFlash(const std::vector<std::string>& args)
{
    ParsedArgs opts;
    if (auto error = ParseArgs(args, kFlashOptions, opts))
        return UsageError("flash", *error);
    if (opts.Has("help")) {
        PrintHelp(kFlashHelp);
        return kExitOk;
    }
    if (opts.positionals.size() != 1)
        return UsageError("flash", opts.positionals.empty() ? "no update file given"
                                                            : "give one update file, not " + std::to_string(opts.positionals.size()));
    std::string error;
    const auto ports = ChoosePorts(opts.GetAll("port"), opts.Get("ports"), error);
    if (!ports)
        return UsageError("flash", error);
    std::optional<double> waitSeconds;
    if (auto w = opts.Get("wait")) {
        waitSeconds = ParseSeconds(*w);
        if (!waitSeconds)
            return UsageError("flash", "--wait needs a number of seconds above 0, not '" + *w + "'");
    }
    const std::string& file = opts.positionals[0];
    const std::optional<std::string> logPath = opts.Get("log");
    if (logPath && logPath->empty())
        return UsageError("flash", "--log needs a file name");
    if (logPath) {
        // A log that cannot be written is found out before a device is touched.
        if (!AppendLine(*logPath, "", error))
            return UsageError("flash", error);
    }
    const bool json = opts.Has("json"), quiet = opts.Has("quiet");
    if (ports->size() == 1 && !opts.Has("ports"))
        return RunOnePort(ports->front(), file, waitSeconds, json, quiet, logPath);
    return RunManyPorts(*ports, file, waitSeconds, json, quiet, logPath);
}
