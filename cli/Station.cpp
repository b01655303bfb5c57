// updater-cli station: flashes one device after another on each port until
// Ctrl-C, or until the log can take no more records. Each port has a thread
// that waits for a device, runs the transfer, records it and waits until that
// device has gone; this thread draws.

#include "app/Process.h"
#include "cli/Args.h"
#include "cli/Commands.h"
#include "record/RecordForwarder.h"
#include "record/RecordJournal.h"
#include "runner/PortTransfer.h"
#include "serial/PortNames.h"
#include "terminal/Console.h"
#include "terminal/PortsDisplay.h"
#include "terminal/Signals.h"
#include "terminal/Text.h"
#include "transfer/Protocol.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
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
    OptionDef{"trace", 't', true},
};

constexpr double kDefaultGoneAfterSeconds = 5;
constexpr auto kPresenceInterval = std::chrono::milliseconds(250);
constexpr auto kRetryInterval = std::chrono::seconds(2);
constexpr auto kGoneProbeInterval = std::chrono::milliseconds(200);
// One probe for a device that should go: its reply waits up to the read
// time-out of one byte (twice REPLY_TIMEOUT), then the pause. A device that
// is still there is seen at most this far apart, so --gone-after must be
// longer.
constexpr double kProbeRoundSeconds = 2 * REPLY_TIMEOUT / 1000.0 + kGoneProbeInterval.count() / 1000.0;
constexpr double kMinGoneAfterSeconds = 0.5;
static_assert(kMinGoneAfterSeconds > kProbeRoundSeconds);
// And it is gone only after this many probes in a row went unanswered, so a
// machine too busy to probe on time does not take a device for gone.
constexpr int kUnansweredProbes = 2;
// Between a transfer's end and the first probe: the device takes the last
// bytes first. (Opening a pseudo-terminal again at once can lose what its
// other side has not read yet.)
constexpr auto kSettleTime = std::chrono::milliseconds(500);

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

struct Totals {
    unsigned done = 0, failed = 0, brokenOff = 0;
    int worstStatus = kExitOk;
    std::optional<std::chrono::system_clock::time_point> firstStart; // of the first device's transfer
};

// A line of the station's output: what happened on a port, when.
struct StationMessage {
    std::string port, text;
    std::chrono::system_clock::time_point time;
    bool alert = false; // a failure
};

bool Failed(const PortOutcome& outcome)
{
    return outcome.status != kExitOk && outcome.status != kExitUserBreak;
}

// What the ports' threads share with the drawing thread.
class Station {
public:
    Station(std::string file, std::optional<std::string> log, double goneAfter, RecordForwarder* forwarder)
        : m_file(std::move(file)), m_log(std::move(log)), m_goneAfter(goneAfter)
    {
        if (m_log)
            m_journal.emplace(*m_log, forwarder);
    }

    // What a port does while no transfer runs.
    enum class State {
        Waiting,  // for an adapter, or for a device to answer
        Opening,  // a transfer starts
        Unusable, // the port or the update file failed; tried again soon
        ToRemove, // flashed: waiting until the device has gone
        Stopped,
    };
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
    static void SetPhase(Port& port, State state, std::string phase, std::shared_ptr<PortTransfer> transfer = nullptr,
                         bool alert = false)
    {
        std::lock_guard lock(port.lock);
        port.state = state;
        port.phase = std::move(phase);
        port.transfer = std::move(transfer);
        port.alert = alert;
    }
    bool Sleep(std::chrono::milliseconds total) const;
    bool WaitForDevice(Port& port);
    void Record(Port& port, const PortTransfer& transfer);
    void StopForTheLog(const std::string& port, const std::string& text);
    void WaitUntilGone(Port& port, const std::optional<DeviceNode>& node);

    const std::string m_file;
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
bool Station::Sleep(std::chrono::milliseconds total) const
{
    const auto until = Clock::now() + total;
    while (Clock::now() < until) {
        if (Stopping())
            return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), until - Clock::now()));
    }
    return !Stopping();
}

bool Station::WaitForDevice(Port& port)
{
    SetPhase(port, State::Waiting, "waiting for an adapter");
    while (!DevicePresent(port.choice))
        if (!Sleep(kPresenceInterval))
            return false;
    if (Stopping())
        return false;
    // A device is touched only when its record can be written.
    std::string error;
    if (m_log && !CheckLogRoom(*m_log, error)) {
        StopForTheLog(port.choice.shown, error + "; the device was not touched");
        return false;
    }
    return true;
}

void Station::StopForTheLog(const std::string& port, const std::string& text)
{
    // Without its record the station cannot go on: the line must know what it flashed.
    Post(port, "cannot record the update: " + text + "; the station stops", true);
    m_logFailed = true;
}

void Station::Record(Port& port, const PortTransfer& transfer)
{
    const PortOutcome& outcome = transfer.Outcome();
    {
        std::lock_guard lock(m_lock);
        if (outcome.status == kExitOk)
            ++m_totals.done;
        else if (outcome.status == kExitUserBreak)
            ++m_totals.brokenOff;
        else
            ++m_totals.failed;
        m_totals.worstStatus = std::max(m_totals.worstStatus, outcome.status);
        if (!m_totals.firstStart || outcome.start < *m_totals.firstStart)
            m_totals.firstStart = outcome.start;
    }
    // The outcome on one line: the final message, whole, ends it.
    std::string message = WithoutLineEnd(outcome.message);
    std::replace(message.begin(), message.end(), '\n', ' ');
    Post(port.choice.shown,
         std::string(OutcomeWord(outcome)) + " in " + FormatDuration(outcome.elapsedSeconds)
             + (outcome.usbSerial.empty() ? "" : " (adapter " + outcome.usbSerial + ")") + (message.empty() ? "" : ": " + message),
         Failed(outcome));
    if (!m_journal)
        return;
    std::string error;
    if (!m_journal->Append(transfer.LogLine(transfer.SentFile(), HostName()), error))
        StopForTheLog(port.choice.shown, error);
}

// Gone: the node went (adapter unplugged, or the line hung up), another node
// took its place (a new device, however soon), or the line stayed quiet to
// probes for m_goneAfter seconds (the device was switched off or has left
// its loader).
void Station::WaitUntilGone(Port& port, const std::optional<DeviceNode>& node)
{
    CSerialPort serial;
    const std::string name = port.choice.overridePath.empty() ? port.choice.shown : port.choice.overridePath;
    if (!Sleep(kSettleTime))
        return;
    auto lastAnswer = Clock::now();
    int unanswered = 0;
    while (!Stopping() && DevicePresent(port.choice) && SameNode(port.choice, node)) {
        if (!serial.IsOpen() && !serial.Open(name, UPDATE_BAUD_RATE, REPLY_TIMEOUT))
            return; // the node is there but no device behind it
        const uint8_t probe = CMD_SYNC;
        uint8_t reply = 0;
        if (!serial.Write(&probe, 1))
            return;
        // Only an ACK counts as an answer; a talkative device cannot keep us here.
        ++unanswered;
        for (int k = 0; k < 64 && serial.Read(&reply, 1); ++k)
            if (reply == REPLY_ACK) {
                lastAnswer = Clock::now();
                unanswered = 0;
            }
        if (unanswered >= kUnansweredProbes && Clock::now() - lastAnswer >= std::chrono::duration<double>(m_goneAfter))
            return;
        if (!Sleep(kGoneProbeInterval))
            return;
    }
}

void Station::RunPort(Port& port)
{
    while (!Stopping()) {
        if (!WaitForDevice(port))
            break;
        auto transfer = std::make_shared<PortTransfer>(port.choice, m_file, ProgressMode::None);
        transfer->SetPrintMessages(false);
        transfer->SetTrace(m_trace);
        transfer->OnWarning([this, &port](const std::string& warning) { Post(port.choice.shown, warning); });
        auto lastCheck = Clock::now();
        transfer->Ui().SetGiveUpWhileProbing([this, &port, &lastCheck] {
            // A station that stops takes no new device, whatever port it is on.
            if (Stopping())
                return true;
            if (Clock::now() - lastCheck < kPresenceInterval)
                return false;
            lastCheck = Clock::now();
            return !DevicePresent(port.choice);
        });
        SetPhase(port, State::Opening, "opening the port", transfer);
        transfer->Run();
        // Nobody answered: the adapter went, the port could not be opened, or
        // the station ends. Not a device; a port that failed is tried again
        // a little later, its reason shown meanwhile.
        if (!transfer->Outcome().deviceAnswered) {
            const auto messages = transfer->Snapshot().messages;
            if (messages.empty() || transfer->Ui().GaveUp()) {
                SetPhase(port, State::Waiting, "waiting for an adapter");
            } else {
                // The whole message: its second line says why and what to do.
                std::string why = WithoutLineEnd(messages.front());
                std::replace(why.begin(), why.end(), '\n', ' ');
                // The loader's messages are about the file, not the port.
                const bool fileRefused = transfer->Ui().Ending() == TransferEnding::LoadFailed;
                SetPhase(port, State::Unusable, (fileRefused ? "cannot use the update file: " : "cannot use the port: ") + why);
                Sleep(kRetryInterval);
            }
            continue;
        }
        Record(port, *transfer);
        if (Stopping())
            break;
        SetPhase(port, State::ToRemove, std::string(OutcomeWord(transfer->Outcome())) + ": remove the device", nullptr,
                 Failed(transfer->Outcome()));
        WaitUntilGone(port, transfer->Node());
    }
    SetPhase(port, State::Stopped, "stopped");
}

// Devices per hour mean something only after a few devices, or minutes.
constexpr unsigned kDevicesForRate = 3;
constexpr auto kTimeForRate = std::chrono::minutes(5);

std::string TotalsLine(const Totals& t, std::chrono::system_clock::time_point now, const RecordForwarder* forwarder)
{
    std::string line = "updated " + std::to_string(t.done) + "  failed " + std::to_string(t.failed)
                       + (t.brokenOff ? "  broken off " + std::to_string(t.brokenOff) : std::string());
    const unsigned devices = t.done + t.failed + t.brokenOff;
    if (t.firstStart && devices > 0 && (devices >= kDevicesForRate || now - *t.firstStart >= kTimeForRate)) {
        const double hours = std::chrono::duration<double>(now - *t.firstStart).count() / 3600;
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.0f", hours > 0 ? devices / hours : 0.0);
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
    double goneAfter = kDefaultGoneAfterSeconds;
    if (auto g = opts.Get("gone-after")) {
        const auto seconds = ParseSeconds(*g);
        if (!seconds)
            return UsageError("station", "--gone-after needs a number of seconds above 0, not '" + *g + "'");
        if (*seconds < kMinGoneAfterSeconds) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "--gone-after must be at least %.1f seconds (a device that is still there answers a probe "
                          "only every %.1f s), not '",
                          kMinGoneAfterSeconds, kProbeRoundSeconds);
            return UsageError("station", text + *g + "'");
        }
        goneAfter = *seconds;
    }
    const std::string& file = opts.positionals[0];
    const std::optional<std::string> log = opts.Get("log");
    if (log && log->empty())
        return UsageError("station", "--log needs a file name");
    if (log && !CheckLogRoom(*log, error))
        return UsageError("station", error);
    // A file that cannot be read is said at once, not at the first device.
    if (DescribeFile(file).sha256.empty())
        return UsageError("station", "cannot read the update file '" + file + "'");
    // The database's notices come from its thread: shown like a port's.
    std::mutex noticesLock;
    std::vector<std::string> notices;
    std::unique_ptr<RecordForwarder> forwarder;
    if (const auto db = opts.Get("db")) {
        if (!log)
            return UsageError("station", "--db needs --log: the database is fed from the log");
        const auto notice = [&](const std::string& text) {
            std::lock_guard lock(noticesLock);
            notices.push_back(text);
        };
        if (!(forwarder = RecordForwarder::Start(*db, notice, error)))
            return UsageError("station", error);
    }

    std::unique_ptr<TraceLog> trace;
    if (const auto tracePath = opts.Get("trace")) {
        trace = TraceLog::Open(*tracePath, error);
        if (!trace)
            return UsageError("station", error);
    }

    Station station(file, log, goneAfter, forwarder.get());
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
        std::vector<std::thread> threads;
        std::atomic<size_t> running{stationPorts.size()};
        for (auto& port : stationPorts)
            threads.emplace_back([&station, &port, &running] {
                station.RunPort(*port);
                --running;
            });
        const bool colour = ColourWanted(stdout);
        for (bool last = false; !last;) {
            last = running == 0;
            // Each outcome on one line, with the time of day; failures stand out.
            for (const auto& m : station.TakeMessages()) {
                const std::string text = TerminalSafe(m.text);
                display.Print(TimeOfDay(m.time) + " " + TerminalSafe(m.port) + ": "
                              + (m.alert && colour ? "\x1b[1;31m" + text + "\x1b[0m" : text));
            }
            {
                std::lock_guard lock(noticesLock);
                for (const auto& text : std::exchange(notices, {}))
                    display.Print(TimeOfDay(std::chrono::system_clock::now()) + " database: " + TerminalSafe(text));
            }
            std::vector<PortsDisplay::Line> lines;
            for (auto& port : stationPorts)
                lines.push_back(StationLine(*port));
            display.Draw(lines, {TotalsLine(station.GetTotals(), std::chrono::system_clock::now(), forwarder.get())}, last);
            if (!last)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (auto& thread : threads)
            thread.join();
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
