#include "app/Process.h"
#include "cli/Args.h"
#include "cli/Commands.h"
#include "cli/Signatures.h"
#include "record/JsonWriter.h"
#include "record/Journal.h"
#include "record/RecordForwarder.h"
#include "record/RecordJournal.h"
#include "record/TransferRecord.h"
#include "runner/ManyPorts.h"
#include "runner/PortTransfer.h"
#include "serial/LineWait.h"
#include "terminal/Console.h"
#include "terminal/PortsDisplay.h"
#include "terminal/Signals.h"
#include "terminal/Text.h"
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
    OptionDef{"db", 0, true},           OptionDef{"help", 'h', false},      OptionDef{"trace", 't', true},
    kTrustedKeyOption,                  kRequireSignatureOption,
};

// The record of a finished transfer, when --log asks for one, describing the
// file the transfer read; once its line is in the log, --db sends it on. Its
// loss is not a success: false, with `error` set, when the line could not be
// written.
bool AppendRecord(RecordJournal* journal, const PortTransfer& transfer, std::string& error)
{
    return !journal || journal->Append(LogLine(transfer.Record(transfer.SentFile(), HostName())), error);
}

int RunOnePort(const PortChoice& port, const std::string& file, const SignaturePolicy& policy,
               std::optional<double> waitSeconds, bool json, bool quiet, RecordJournal* journal, TraceLog* trace)
{
    PortTransfer transfer(port, file, ChooseProgressMode(quiet));
    transfer.SetSignaturePolicy(policy.store, policy.requireSignature);
    // With --json, standard output holds the one document and nothing else.
    transfer.SetPrintMessages(!json);
    transfer.SetSyncLimit(waitSeconds);
    transfer.SetTrace(trace);
    if (!json)
        transfer.OnWarning([&transfer](const std::string& warning) { transfer.Ui().PrintLine(TerminalSafe(warning)); });
    {
        BreakSignals signals;
        transfer.Run();
    }
    const PortOutcome& outcome = transfer.Outcome();
    // The --wait limit's word and a line gone while probing are ours, not
    // messages of the logic's.
    const bool ours = outcome.noAnswer || outcome.heldAtLimit || transfer.Ui().GaveUp();
    transfer.Ui().Finish(ours && !json ? outcome.message : std::string());
    if (const std::string advice = transfer.LatencyAdvice(); !advice.empty() && !json)
        transfer.Ui().PrintLine(TerminalSafe(advice));

    int status = outcome.status;
    std::string error;
    if (!AppendRecord(journal, transfer, error)) {
        std::fprintf(stderr, "updater-cli: %s\n", error.c_str());
        transfer.RecordNotWritten(error);
        if (status == kExitOk)
            status = kExitFailure;
    }
    if (json)
        PrintOut(transfer.JsonReport(transfer.SentFile()));
    return status;
}

// "1/2": targets updated of the rows the header declares; "-" before any.
std::string TargetsText(const PortSnapshot& snapshot)
{
    size_t updated = 0;
    for (const auto& row : snapshot.rows)
        updated += row.ending == TargetEnding::Updated;
    return snapshot.rows.empty() ? "-" : std::to_string(updated) + "/" + std::to_string(snapshot.rows.size());
}

// One port's line while the ports run, and after: how it ended, with the
// first line of its message on a terminal (plain lines leave the message to
// the table at the end).
PortsDisplay::Line PortLine(const PortTransfer& transfer, const PortSnapshot& snapshot, bool done, bool withMessage)
{
    if (!done)
        return TransferLine(transfer.Port().shown, snapshot, TerminalFrontEnd::Clock::now());
    const PortOutcome& outcome = transfer.Outcome();
    PortsDisplay::Line line;
    line.port = transfer.Port().shown;
    line.text = std::string(OutcomeWord(outcome)) + "  " + TargetsText(snapshot) + "  " + FormatDuration(outcome.elapsedSeconds);
    if (withMessage)
        line.text += "  " + outcome.message.substr(0, outcome.message.find('\n'));
    line.plainKey = "done";
    line.summary = OutcomeWord(outcome);
    line.alert = Failed(outcome);
    return line;
}

// Under the ports' lines: how many ended, and when the last one will.
std::string ManyPortsFooter(const std::vector<PortsDisplay::Line>& lines, size_t ended)
{
    std::string text = std::to_string(ended) + " of " + std::to_string(lines.size()) + " ports ended";
    double last = 0;
    for (const auto& line : lines) {
        if (line.plainKey == "done")
            continue;
        // A port still probing has no estimate, and so has the whole run.
        if (!line.progress || !line.progress->whole.left)
            return text;
        last = std::max(last, *line.progress->whole.left);
    }
    return ended < lines.size() ? text + ", " + FormatDuration(last) + " left in all" : text;
}

// How each port ended, once all have: the one JSON document, or the table
// and any latency advice; the worst exit status of them all (a record not
// written fails a port that went through).
int ReportManyPorts(PortsDisplay& display, const std::vector<std::unique_ptr<PortTransfer>>& transfers,
                    const std::vector<char>& recordFailed, const FileFacts& facts, double elapsed, bool json)
{
    int worst = kExitOk;
    std::vector<PortResultRow> table;
    std::string entries;
    for (const auto& transfer : transfers) {
        const PortOutcome& outcome = transfer->Outcome();
        int status = outcome.status;
        if (recordFailed[&transfer - transfers.data()] && status == kExitOk)
            status = kExitFailure;
        worst = std::max(worst, status);
        table.push_back({transfer->Port().shown, outcome.device, OutcomeWord(outcome), TargetsText(transfer->Snapshot()),
                         outcome.message, outcome.elapsedSeconds});
        entries += (entries.empty() ? "" : ",") + transfer->JsonReport(transfer->SentFile(), false);
    }
    if (json) {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.3f", elapsed);
        PrintOut(JsonObject()
                     .StandAlone()
                     .Text("file", facts.path)
                     .TextOrNull("sha256", facts.sha256)
                     .Json("signature", SignatureJson(facts.signature))
                     .Json("ports", "[" + entries + "]")
                     .Json("elapsed_seconds", secs)
                     .Number("exit_status", worst)
                     .Done());
    } else {
        display.Print("");
        // On a terminal no wider than it; elsewhere as wide as it needs.
        const size_t width = IsLiveTerminal(stdout) ? TerminalWidth(stdout) - 1 : 0;
        for (const auto& line : ResultTable(table, width))
            display.Print(line);
        for (const auto& transfer : transfers)
            if (const std::string advice = transfer->LatencyAdvice(); !advice.empty())
                display.Print(TerminalSafe(advice));
    }
    return worst;
}


// Every port at once, each transfer on a thread of its own; this thread
// draws them. Ctrl-C reaches every transfer through its pump.
int RunManyPorts(const std::vector<PortChoice>& ports, const std::string& file, const SignaturePolicy& policy,
                 std::optional<double> waitSeconds, bool json, bool quiet, RecordJournal* journal, TraceLog* trace)
{
    // Read and checked once for all: every port sends these very bytes,
    // whatever becomes of the file meanwhile.
    const auto release = std::make_shared<const Release>(ReadRelease(file, *policy.store, policy.requireSignature));
    const FileFacts facts = ReleaseFacts(file, *release);
    std::vector<std::unique_ptr<PortTransfer>> transfers;
    for (const auto& port : ports) {
        transfers.push_back(std::make_unique<PortTransfer>(port, file, ProgressMode::None));
        transfers.back()->SetSignaturePolicy(policy.store, policy.requireSignature);
        transfers.back()->SetRelease(release);
        transfers.back()->SetPrintMessages(false);
        transfers.back()->SetSyncLimit(waitSeconds);
        transfers.back()->SetTrace(trace);
    }
    // Each port's outcome is said once: in the table at the end, whole.
    PortsDisplay display(ChooseProgressMode(quiet));
    const bool live = display.Mode() == ProgressMode::Live;
    std::vector<size_t> warningsShown(transfers.size(), 0);
    // Each record is written as its transfer ends, so those already done are
    // kept whatever becomes of the others (a kill, a second Ctrl-C).
    std::vector<std::string> recordErrors(transfers.size());
    std::vector<char> recordFailed(transfers.size(), false); // one thread each: no packed bits

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::atomic<bool>> done(transfers.size()); // set by each thread as it ends
    {
        BreakSignals signals;
        const auto work = [&](size_t k) {
            transfers[k]->Run();
            // A log another program holds locked, or a slow disk, must not hold up the other ports.
            line_wait::RunAside([&] { recordFailed[k] = !AppendRecord(journal, *transfers[k], recordErrors[k]); });
            if (recordFailed[k])
                transfers[k]->RecordNotWritten(recordErrors[k]);
            done[k] = true;
        };
        const auto draw = [&](bool last) {
            size_t ended = 0;
            std::vector<PortsDisplay::Line> lines;
            for (size_t k = 0; k < transfers.size(); ++k) {
                const bool portDone = done[k];
                ended += portDone;
                // Nobody sees the lines with --quiet: not worth their making.
                if (display.Mode() != ProgressMode::None)
                    lines.push_back(PortLine(*transfers[k], transfers[k]->Snapshot(), portDone, live));
                // A warning of ours is no outcome: it is said when it comes.
                if (!json)
                    for (const auto& warning : transfers[k]->Ui().WarningsFrom(warningsShown[k])) {
                        display.Message(transfers[k]->Port().shown, warning);
                        ++warningsShown[k];
                    }
            }
            display.Draw(lines, live ? std::vector<std::string>{ManyPortsFooter(lines, ended)} : std::vector<std::string>{},
                         last);
        };
        RunOnPorts(transfers.size(), work, draw, display.DrawInterval(), PortThreads::Shared);
    }
    // The table below says how each port ended; with --json the last frame stays.
    display.Finish(json);
    for (size_t k = 0; k < transfers.size(); ++k)
        if (recordFailed[k])
            std::fprintf(stderr, "updater-cli: %s: cannot record the update: %s\n",
                         TerminalSafe(transfers[k]->Port().shown).c_str(), recordErrors[k].c_str());
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return ReportManyPorts(display, transfers, recordFailed, facts, elapsed, json);
}

// A command line refused before any port was touched: the message goes to
// standard error as for any usage error, and with --json standard output still
// holds the one document a script waits for.
int Refused(bool json, const std::string& file, const std::string& code, const std::string& error)
{
    if (json)
        PrintOut(JsonObject()
                     .StandAlone()
                     .TextOrNull("file", file)
                     .Text("message", error)
                     .Text("error", code)
                     .Text("outcome", "failed")
                     .Number("exit_status", kExitFailure)
                     .Done());
    return UsageError("flash", error);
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
    const bool json = opts.Has("json");
    const std::string named = opts.positionals.size() == 1 ? opts.positionals[0] : std::string();
    const auto refuse = [&](const std::string& error, const std::string& code = "usage") {
        return Refused(json, named, code, error);
    };
    if (opts.positionals.size() != 1)
        return refuse(opts.positionals.empty() ? "no update file given"
                                               : "give one update file, not " + std::to_string(opts.positionals.size()));
    std::string error, code;
    const auto ports = ChoosePorts(opts.GetAll("port"), opts.Get("ports"), error, true, &code);
    if (!ports)
        return refuse(error, code);
    std::optional<double> waitSeconds;
    if (auto w = opts.Get("wait")) {
        waitSeconds = ParseSeconds(*w);
        if (!waitSeconds)
            return refuse("--wait needs a number of seconds above 0, not '" + *w + "'");
    }
    const std::string& file = opts.positionals[0];
    const auto policy = LoadSignaturePolicy(opts, error);
    if (!policy)
        return refuse(error);
    const std::optional<std::string> logPath = opts.Get("log");
    if (logPath && logPath->empty())
        return refuse("--log needs a file name");
    if (logPath) {
        // A log that cannot take a record is found out before a device is touched.
        if (!CheckLogRoom(*logPath, error))
            return refuse(error, "log_failed");
    }
    std::unique_ptr<TraceLog> trace;
    if (const auto tracePath = opts.Get("trace")) {
        trace = TraceLog::Open(*tracePath, error);
        if (!trace)
            return refuse(error);
    }
    std::unique_ptr<RecordForwarder> forwarder;
    if (const auto db = opts.Get("db")) {
        if (!logPath)
            return refuse("--db needs --log: the database is fed from the log");
        if (!(forwarder = RecordForwarder::Start(*db, nullptr, error)))
            return refuse(error);
    }
    std::optional<RecordJournal> journal;
    if (logPath)
        journal.emplace(*logPath, forwarder.get());
    RecordJournal* const records = journal ? &*journal : nullptr;
    // A trace on standard error leaves no room there for a progress display.
    const bool quiet = opts.Has("quiet") || opts.Get("trace") == "-";
    const int status = ports->size() == 1 && !opts.Has("ports")
                           ? RunOnePort(ports->front(), file, *policy, waitSeconds, json, quiet, records, trace.get())
                           : RunManyPorts(*ports, file, *policy, waitSeconds, json, quiet, records, trace.get());
    if (forwarder)
        std::fprintf(stderr, "updater-cli: %s\n", TerminalSafe(FinishForwarding(*forwarder, *logPath, journal->PlacesNow())).c_str());
    return status;
}
