// updater-cli station: flashes one device after another on each port until
// Ctrl-C, or until the log can take no more records. Each port has a thread
// that does what the station's rules (app/StationRules.h) ask: look for its
// adapter, run the transfer, record it, probe until that device has gone;
// this thread draws.

#include "app/Process.h"
#include "app/StationRules.h"
#include "cli/Args.h"
#include "cli/Commands.h"
#include "cli/Signatures.h"
#include "record/RecordForwarder.h"
#include "record/RecordJournal.h"
#include "record/TransferRecord.h"
#include "runner/ManyPorts.h"
#include "runner/PortTransfer.h"
#include "runner/Trace.h"
#include "serial/PortAccess.h"
#include "serial/PortNames.h"
#include "serial/Words.h"
#include "terminal/Console.h"
#include "terminal/PortsDisplay.h"
#include "terminal/Signals.h"
#include "terminal/Text.h"
#include "transfer/GoneProbe.h"
#include "transfer/LineSharing.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array kStationOptions{
    OptionDef{"port", 'p', true, true}, OptionDef{"log", 'l', true},   OptionDef{"gone-after", 'g', true},
    OptionDef{"quiet", 'q', false},     OptionDef{"db", 0, true},          OptionDef{"help", 'h', false},
    OptionDef{"trace", 't', true},      kTrustedKeyOption,                 kRequireSignatureOption,
};

using namespace station;

std::string PortPath(const PortChoice& port)
{
    return ResolvePortName(port.overridePath.empty() ? port.shown : port.overridePath);
}

// Whether the port's device is there: its node exists (an unplugged adapter
// takes its node, its by-id link and its usb: name with it); on Windows, its
// COM name is defined.
bool DevicePresent(const PortChoice& port)
{
    const std::string path = PortPath(port);
    return !path.empty() && DeviceExists(path);
}

// Whether the port still leads to `node` (the one a transfer used): a node
// made anew at the path is a new device, however soon it came.
bool SameNode(const PortChoice& port, const std::optional<DeviceNode>& node)
{
    if (!node)
        return true; // nothing to tell nodes apart by (Windows)
    const auto now = IdentifyNode(PortPath(port));
    return now && *now == *node;
}

// The probes of a flashed device, on a port of their own, in the trace as
// the transfer's bytes are.
struct TracedGoneProbe {
    TracedGoneProbe(const std::string& port, const std::string& shown, TraceLog* trace) : probe(port, line)
    {
        line.SetTrace(trace, shown);
        line.SetGoneProbe();
    }
    CSerialPort serial;
    TracedPort line{serial};
    GoneProbe probe; // closes the line first
};

struct Totals {
    StationTotals devices;
    int worstStatus = kExitOk;
};

// A line of the station's output: what happened on a port, when.
struct StationMessage {
    std::string port, text;
    std::chrono::system_clock::time_point time;
    bool alert = false; // a failure
};

// What the ports' threads share with the drawing thread.
class Station {
public:
    Station(std::string file, SignaturePolicy policy, std::optional<std::string> log, double goneAfter,
            RecordForwarder* forwarder)
        : m_file(std::move(file)), m_policy(std::move(policy)), m_log(std::move(log)), m_goneAfter(goneAfter)
    {
        if (m_log)
            m_journal.emplace(*m_log, forwarder);
    }

    using State = StationRules::State;
    struct Port {
        PortChoice choice;
        std::mutex lock;
        State state = State::Waiting;
        std::string phase;                      // shown while no transfer runs
        bool alert = false;                     // the phase follows a failure
        std::shared_ptr<PortTransfer> transfer; // the one running, if any
    };

    void RunPort(Port& port);
    void SetTrace(TraceLog* trace) { m_trace = trace; }
    // A break, or the log failed: no device is taken any more.
    bool Stopping() const { return BreakRequested() || m_logFailed; }

    Totals GetTotals()
    {
        std::lock_guard lock(m_lock);
        return m_totals;
    }
    bool LogFailed() const { return m_logFailed; }
    // The files the records went into, by their names now (a log renamed
    // while the station ran holds some of them).
    std::vector<std::string> LogFilesNow()
    {
        return m_journal ? m_journal->PlacesNow() : std::vector<std::string>{};
    }
    std::vector<StationMessage> TakeMessages()
    {
        std::lock_guard lock(m_lock);
        return std::exchange(m_messages, {});
    }

private:
    void Post(const std::string& port, const std::string& text, bool alert = false)
    {
        std::lock_guard lock(m_lock);
        m_messages.push_back({port, text, std::chrono::system_clock::now(), alert});
    }
    static void Show(Port& port, const StationRules& rules, std::shared_ptr<PortTransfer> transfer)
    {
        std::lock_guard lock(port.lock);
        port.state = rules.Shown();
        port.phase = rules.Phase();
        port.alert = rules.Alert();
        port.transfer = std::move(transfer);
    }
    bool Sleep(StationRules::Clock::duration total) const;
    std::shared_ptr<PortTransfer> StartTransfer(Port& port);
    StationRules::TransferEnd Transfer(PortTransfer& transfer);
    bool Record(Port& port, const PortTransfer& transfer, std::string& error);

    const std::string m_file;
    const SignaturePolicy m_policy;
    const std::optional<std::string> m_log;
    const double m_goneAfter;
    std::optional<RecordJournal> m_journal; // with --log
    TraceLog* m_trace = nullptr;
    std::atomic<bool> m_logFailed{false};
    std::mutex m_lock;
    Totals m_totals;
    std::vector<StationMessage> m_messages;
};

// Sleeps in small steps so a break or the station's stop is seen at once.
// False when the station stops.
bool Station::Sleep(StationRules::Clock::duration total) const
{
    const auto until = Clock::now() + total;
    while (Clock::now() < until) {
        if (Stopping())
            return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), until - Clock::now()));
    }
    return !Stopping();
}

std::shared_ptr<PortTransfer> Station::StartTransfer(Port& port)
{
    auto transfer = std::make_shared<PortTransfer>(port.choice, m_file, ProgressMode::None);
    // No release read in advance: each device's load reads and checks the
    // file anew, so a file replaced meanwhile is judged as it is now.
    transfer->SetSignaturePolicy(m_policy.store, m_policy.requireSignature);
    transfer->SetPrintMessages(false);
    transfer->SetTrace(m_trace);
    transfer->OnWarning([this, &port](const std::string& warning) { Post(port.choice.shown, warning); });
    transfer->OnLineHeld([this, &port](const std::string& text) { Post(port.choice.shown, text); });
    transfer->Ui().SetGiveUpWhileProbing([this, &port, lastCheck = Clock::now()]() mutable {
        // A station that stops takes no new device, whatever port it is on.
        if (Stopping())
            return true;
        if (Clock::now() - lastCheck < kPresenceInterval)
            return false;
        lastCheck = Clock::now();
        return !DevicePresent(port.choice);
    });
    return transfer;
}

StationRules::TransferEnd Station::Transfer(PortTransfer& transfer)
{
    transfer.Run();
    const PortOutcome& outcome = transfer.Outcome();
    StationRules::TransferEnd end;
    end.deviceAnswered = outcome.deviceAnswered;
    end.gaveUp = transfer.Ui().GaveUp();
    const std::optional<TransferEnding> ending = transfer.Ui().Ending();
    end.fileRefused = ending == TransferEnding::LoadFailed || ending == TransferEnding::SignatureRefused;
    if (const auto messages = transfer.Snapshot().messages; !messages.empty()) {
        // The whole message: its second line says why and what to do. A
        // refused signature is said last, after anything the loader said.
        end.why = WithoutLineEnd(ending == TransferEnding::SignatureRefused ? messages.back() : messages.front());
        std::replace(end.why.begin(), end.why.end(), '\n', ' ');
    }
    end.word = OutcomeWord(outcome);
    end.failed = Failed(outcome);
    return end;
}

// Counts the outcome, says it and appends its record; false with `error`
// when the record could not be written.
bool Station::Record(Port& port, const PortTransfer& transfer, std::string& error)
{
    const PortOutcome& outcome = transfer.Outcome();
    {
        std::lock_guard lock(m_lock);
        m_totals.devices.Add(outcome.status == kExitOk         ? StationTotals::Result::Updated
                             : outcome.status == kExitUserBreak ? StationTotals::Result::BrokenOff
                                                                : StationTotals::Result::Failed,
                             outcome.start);
        m_totals.worstStatus = std::max(m_totals.worstStatus, outcome.status);
    }
    // The outcome on one line: the final message, whole, ends it.
    std::string message = WithoutLineEnd(outcome.message);
    std::replace(message.begin(), message.end(), '\n', ' ');
    Post(port.choice.shown,
         std::string(OutcomeWord(outcome)) + " in " + FormatDuration(outcome.elapsedSeconds)
             + (outcome.usbSerial.empty() ? "" : " (adapter " + outcome.usbSerial + ")") + (message.empty() ? "" : ": " + message),
         Failed(outcome));
    return !m_journal || m_journal->Append(LogLine(transfer.Record(transfer.SentFile(), HostName())), error);
}

// The station's rules on one port, each step done here.
void Station::RunPort(Port& port)
{
    StationRules rules(std::chrono::duration<double>(m_goneAfter), m_log.has_value());
    std::shared_ptr<PortTransfer> transfer; // its own line is shown until its outcome is recorded
    std::optional<DeviceNode> node;         // the one the last transfer opened
    std::optional<TracedGoneProbe> probe;   // open while a flashed device is probed
    for (;;) {
        if (Stopping())
            rules.Stop();
        if (rules.Shown() != State::Opening)
            transfer.reset();
        if (rules.Shown() != State::ToRemove)
            probe.reset();
        Show(port, rules, transfer);
        std::string error;
        switch (rules.Next()) {
        case StationRules::Step::LookForAdapter:
            rules.Adapter(DevicePresent(port.choice));
            break;
        case StationRules::Step::CheckRecordRoom:
            rules.RecordRoom(CheckLogRoom(*m_log, error), error);
            break;
        case StationRules::Step::Transfer:
            transfer = StartTransfer(port);
            Show(port, rules, transfer);
            rules.TransferEnded(Transfer(*transfer));
            break;
        case StationRules::Step::Record:
            node = transfer->Node();
            rules.Recorded(Record(port, *transfer, error), error);
            break;
        case StationRules::Step::Probe: {
            auto answeredAt = Clock::now();
            if (!DevicePresent(port.choice) || !SameNode(port.choice, node)) {
                rules.Probed(StationRules::ProbeResult::Gone, answeredAt);
                break;
            }
            // Answers may go to another program reading the line: it is not asked then.
            if (const LineUse use = LookAtLine(PortPath(port.choice)); !use.holders.empty()) {
                rules.Probed(StationRules::ProbeResult::Held, answeredAt, Joined(use.holders));
                break;
            }
            if (!probe)
                probe.emplace(port.choice.overridePath.empty() ? port.choice.shown : port.choice.overridePath,
                              port.choice.shown, m_trace);
            const auto result = probe->probe.Probe(answeredAt);
            rules.Probed(result, result == StationRules::ProbeResult::Answered ? answeredAt : Clock::now());
            break;
        }
        case StationRules::Step::Wait:
            Sleep(rules.Delay());
            rules.Waited(Clock::now());
            break;
        case StationRules::Step::StopStation:
            Post(port.choice.shown, rules.Notice(), true);
            m_logFailed = true;
            rules.StationStopped();
            break;
        case StationRules::Step::Stopped:
            return;
        }
    }
}

std::string TotalsLine(const Totals& totals, std::chrono::system_clock::time_point now, const RecordForwarder* forwarder)
{
    const StationTotals& t = totals.devices;
    std::string line = "updated " + std::to_string(t.updated) + "  failed " + std::to_string(t.failed)
                       + (t.brokenOff ? "  broken off " + std::to_string(t.brokenOff) : std::string());
    if (const auto perHour = t.PerHour(now)) {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.0f", *perHour);
        line += std::string("  ") + rate + " devices per hour";
    }
    if (forwarder)
        line += "  " + std::to_string(forwarder->Waiting()) + " waiting for the database";
    return line;
}

// "14:03:12", the local time of day.
std::string TimeOfDay(std::chrono::system_clock::time_point t)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
#ifdef _WIN32
    const bool ok = localtime_s(&local, &seconds) == 0;
#else
    const bool ok = localtime_r(&seconds, &local) != nullptr;
#endif
    char text[32] = "--:--:--";
    if (ok)
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// A port's line: its transfer, or what it waits for.
PortsDisplay::Line StationLine(Station::Port& port)
{
    std::lock_guard lock(port.lock);
    PortsDisplay::Line line{port.choice.shown, std::nullopt, port.phase, port.phase, "", port.alert};
    const PortSnapshot snapshot = port.transfer ? port.transfer->Snapshot() : PortSnapshot{};
    // Until the transfer shows something, the phase says what happens.
    const bool sent = std::any_of(snapshot.rows.begin(), snapshot.rows.end(),
                                  [](const auto& row) { return row.started.has_value(); });
    if (snapshot.busy || sent)
        return TransferLine(port.choice.shown, snapshot, Clock::now());
    if (port.alert)
        line.summary = "failed";
    else if (port.state == Station::State::Waiting)
        line.summary = "waiting";
    else if (port.state == Station::State::ToRemove)
        line.summary = "to remove";
    else if (port.state == Station::State::Unusable)
        line.summary = "unusable";
    return line;
}

// --gone-after's seconds (the default when not given); nothing, with
// `error` set, when it is refused.
std::optional<double> GoneAfter(const ParsedArgs& opts, std::string& error)
{
    const auto g = opts.Get("gone-after");
    if (!g)
        return kDefaultGoneAfterSeconds;
    const auto seconds = ParseSeconds(*g);
    if (!seconds) {
        error = "--gone-after needs a number of seconds above 0, not '" + *g + "'";
        return std::nullopt;
    }
    if (*seconds < kMinGoneAfterSeconds) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "--gone-after must be at least %.1f seconds (a device that is still there answers a probe "
                      "only every %.1f s), not '",
                      kMinGoneAfterSeconds, kProbeRoundSeconds);
        error = text + *g + "'";
        return std::nullopt;
    }
    return seconds;
}

// The database's notices: they come from its thread and are shown like a port's.
class Notices {
public:
    void Add(const std::string& text)
    {
        std::lock_guard lock(m_lock);
        m_texts.push_back(text);
    }
    std::vector<std::string> Take()
    {
        std::lock_guard lock(m_lock);
        return std::exchange(m_texts, {});
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_texts;
};

// One frame: each outcome on a line of its own, with the time of day (failures
// stand out), the database's notices, then the ports' lines and the totals.
void DrawStation(PortsDisplay& display, Station& station, const std::vector<std::unique_ptr<Station::Port>>& ports,
                 Notices& notices, const RecordForwarder* forwarder, bool colour, bool last)
{
    for (const auto& m : station.TakeMessages()) {
        const std::string text = TerminalSafe(m.text);
        display.Print(TimeOfDay(m.time) + " " + TerminalSafe(m.port) + ": "
                      + (m.alert && colour ? "\x1b[1;31m" + text + "\x1b[0m" : text));
    }
    for (const auto& text : notices.Take())
        display.Print(TimeOfDay(std::chrono::system_clock::now()) + " database: " + TerminalSafe(text));
    std::vector<PortsDisplay::Line> lines;
    for (auto& port : ports)
        lines.push_back(StationLine(*port));
    display.Draw(lines, {TotalsLine(station.GetTotals(), std::chrono::system_clock::now(), forwarder)}, last);
}

} // namespace

int RunStation(const std::vector<std::string>& args)
{
    ParsedArgs opts;
    if (auto error = ParseArgs(args, kStationOptions, opts))
        return UsageError("station", *error);
    if (opts.Has("help")) {
        PrintHelp(kStationHelp);
        return kExitOk;
    }
    if (opts.positionals.size() != 1)
        return UsageError("station", opts.positionals.empty() ? "no update file given"
                                                              : "give one update file, not " + std::to_string(opts.positionals.size()));
    std::string error;
    const auto ports = ChoosePorts(opts.GetAll("port"), std::nullopt, error, false);
    if (!ports)
        return UsageError("station", error);
    const auto goneAfter = GoneAfter(opts, error);
    if (!goneAfter)
        return UsageError("station", error);
    const std::string& file = opts.positionals[0];
    const std::optional<std::string> log = opts.Get("log");
    if (log && log->empty())
        return UsageError("station", "--log needs a file name");
    if (log && !CheckLogRoom(*log, error))
        return UsageError("station", error);
    const auto policy = LoadSignaturePolicy(opts, error);
    if (!policy)
        return UsageError("station", error);
    // A file that cannot be read, or whose signature is refused, is said at
    // once, not at the first device.
    if (const Release release = ReadRelease(file, *policy->store, policy->requireSignature);
        release.file.result != BoundedRead::Result::Read) {
        return UsageError("station", "cannot read the update file '" + file + "'");
    } else if (!release.verdict.Allowed()) {
        std::fprintf(stderr, "updater-cli station: %s\n", TerminalSafe(release.verdict.message).c_str());
        return kExitFailure;
    }
    Notices notices;
    std::unique_ptr<RecordForwarder> forwarder;
    if (const auto db = opts.Get("db")) {
        if (!log)
            return UsageError("station", "--db needs --log: the database is fed from the log");
        if (!(forwarder = RecordForwarder::Start(*db, [&](const std::string& text) { notices.Add(text); }, error)))
            return UsageError("station", error);
    }
    std::unique_ptr<TraceLog> trace;
    if (const auto tracePath = opts.Get("trace")) {
        trace = TraceLog::Open(*tracePath, error);
        if (!trace)
            return UsageError("station", error);
    }

    Station station(file, *policy, log, *goneAfter, forwarder.get());
    station.SetTrace(trace.get());
    std::vector<std::unique_ptr<Station::Port>> stationPorts;
    for (const auto& choice : *ports) {
        stationPorts.push_back(std::make_unique<Station::Port>());
        stationPorts.back()->choice = choice;
    }
    // A trace on standard error leaves no room there for a progress display.
    PortsDisplay display(ChooseProgressMode(opts.Has("quiet") || opts.Get("trace") == "-"));
    {
        BreakSignals signals;
        const bool colour = ColourWanted(stdout);
        RunOnPorts(
            stationPorts.size(), [&](size_t k) { station.RunPort(*stationPorts[k]); },
            [&](bool last) { DrawStation(display, station, stationPorts, notices, forwarder.get(), colour, last); },
            std::chrono::milliseconds(100));
    }
    // The totals once, at the end; the ports' last lines say nothing more.
    display.Finish(false);
    const Totals totals = station.GetTotals();
    display.Print("station ended: " + TotalsLine(totals, std::chrono::system_clock::now(), nullptr));
    if (forwarder)
        display.Print(TerminalSafe(FinishForwarding(*forwarder, *log, station.LogFilesNow())));
    if (station.LogFailed())
        return kExitFailure;
    return totals.worstStatus;
}
