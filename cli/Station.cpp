// updater-cli station: flashes one device after another on each port until
// Ctrl-C. Each port has a thread that waits for a device, runs the transfer,
// records it and waits until that device has gone; this thread draws.

#include "app/Process.h"
#include "cli/Args.h"
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/Files.h"
#include "cli/PortTransfer.h"
#include "cli/PortsDisplay.h"
#include "cli/Signals.h"
#include "cli/Text.h"
#include "serial/PortNames.h"
#include "transfer/Protocol.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array kStationOptions{
    OptionDef{"port", 'p', true, true}, OptionDef{"log", 'l', true},   OptionDef{"gone-after", 'g', true},
    OptionDef{"quiet", 'q', false},     OptionDef{"help", 'h', false},
};

constexpr double kDefaultGoneAfterSeconds = 5;
constexpr auto kPresenceInterval = std::chrono::milliseconds(250);
constexpr auto kRetryInterval = std::chrono::seconds(2);
constexpr auto kGoneProbeInterval = std::chrono::milliseconds(200);
// Between a transfer's end and the first probe: the device takes the last
// bytes first. (Opening a pseudo-terminal again at once can lose what its
// other side has not read yet.)
constexpr auto kSettleTime = std::chrono::milliseconds(500);

// Whether the port's device is there: its node exists (an unplugged adapter
// takes its node, its by-id link and its usb: name with it).
bool DevicePresent(const PortChoice& port)
{
    const std::string path = ResolvePortName(port.overridePath.empty() ? port.shown : port.overridePath);
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec);
}

// Sleeps in small steps so a break is seen at once. False on a break.
bool Sleep(std::chrono::milliseconds total)
{
    const auto until = Clock::now() + total;
    while (Clock::now() < until) {
        if (BreakRequested())
            return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), until - Clock::now()));
    }
    return !BreakRequested();
}

struct Totals {
    unsigned done = 0, failed = 0, brokenOff = 0;
    int worstStatus = kExitOk;
};

// What the ports' threads share with the drawing thread.
class Station {
public:
    Station(std::string file, FileFacts facts, std::optional<std::string> log, double goneAfter)
        : m_file(std::move(file)), m_facts(std::move(facts)), m_log(std::move(log)), m_goneAfter(goneAfter)
    {
    }

    struct Port {
        PortChoice choice;
        std::mutex lock;
        std::string phase;                      // shown while no transfer runs
        std::shared_ptr<PortTransfer> transfer; // the one running, if any
    };

    void RunPort(Port& port);
    bool Stopping() const { return BreakRequested() || m_logFailed; }

    Totals GetTotals()
    {
        std::lock_guard lock(m_lock);
        return m_totals;
    }
    bool LogFailed() const { return m_logFailed; }
    std::vector<std::pair<std::string, std::string>> TakeMessages()
    {
        std::lock_guard lock(m_lock);
        return std::exchange(m_messages, {});
    }

private:
    void Post(const std::string& port, const std::string& text)
    {
        std::lock_guard lock(m_lock);
        m_messages.emplace_back(port, text);
    }
    static void SetPhase(Port& port, std::string phase, std::shared_ptr<PortTransfer> transfer = nullptr)
    {
        std::lock_guard lock(port.lock);
        port.phase = std::move(phase);
        port.transfer = std::move(transfer);
    }
    bool WaitForDevice(Port& port);
    void Record(Port& port, const PortTransfer& transfer);
    void WaitUntilGone(Port& port);

    const std::string m_file;
    const FileFacts m_facts;
    const std::optional<std::string> m_log;
    const double m_goneAfter;
    std::atomic<bool> m_logFailed{false};
    std::mutex m_lock;
    Totals m_totals;
    std::vector<std::pair<std::string, std::string>> m_messages;
};

bool Station::WaitForDevice(Port& port)
{
    SetPhase(port, "waiting for an adapter");
    while (!DevicePresent(port.choice))
        if (!Sleep(kPresenceInterval))
            return false;
    return !Stopping();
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
    }
    for (const auto& message : transfer.Snapshot().messages)
        Post(port.choice.shown, message);
    Post(port.choice.shown, std::string(OutcomeWord(outcome)) + " in " + FormatDuration(outcome.elapsedSeconds)
                                + (outcome.usbSerial.empty() ? "" : " (adapter " + outcome.usbSerial + ")"));
    if (!m_log)
        return;
    std::string error;
    if (!AppendLine(*m_log, transfer.LogLine(m_facts, HostName()), error)) {
        // Without its record the station cannot go on: the line must know what it flashed.
        Post(port.choice.shown, "cannot record the update: " + error + "; the station stops");
        m_logFailed = true;
    }
}

// Gone: the node went (adapter unplugged, or the line hung up), or the line
// stayed quiet to probes for m_goneAfter seconds (the device was switched off
// or has left its loader).
void Station::WaitUntilGone(Port& port)
{
    CSerialPort serial;
    const std::string name = port.choice.overridePath.empty() ? port.choice.shown : port.choice.overridePath;
    if (!Sleep(kSettleTime))
        return;
    auto lastAnswer = Clock::now();
    while (!Stopping() && DevicePresent(port.choice)) {
        if (!serial.IsOpen() && !serial.Open(name, UPDATE_BAUD_RATE, REPLY_TIMEOUT))
            return; // the node is there but no device behind it
        const uint8_t probe = CMD_SYNC;
        uint8_t reply = 0;
        if (!serial.Write(&probe, 1))
            return;
        // Only an ACK counts as an answer; a talkative device cannot keep us here.
        for (int k = 0; k < 64 && serial.Read(&reply, 1); ++k)
            if (reply == REPLY_ACK)
                lastAnswer = Clock::now();
        if (Clock::now() - lastAnswer >= std::chrono::duration<double>(m_goneAfter))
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
        auto lastCheck = Clock::now();
        transfer->Ui().SetGiveUpWhileProbing([&port, &lastCheck] {
            if (Clock::now() - lastCheck < kPresenceInterval)
                return false;
            lastCheck = Clock::now();
            return !DevicePresent(port.choice);
        });
        SetPhase(port, "opening the port", transfer);
        transfer->Run();
        // Nobody answered: the adapter went, the port could not be opened, or
        // the station ends. Not a device; a port that failed is tried again
        // a little later, its reason shown meanwhile.
        if (!transfer->Outcome().deviceAnswered) {
            const auto messages = transfer->Snapshot().messages;
            if (messages.empty() || transfer->Ui().GaveUp()) {
                SetPhase(port, "waiting for an adapter");
            } else {
                // The whole message: its second line says why and what to do.
                std::string why = WithoutLineEnd(messages.front());
                std::replace(why.begin(), why.end(), '\n', ' ');
                SetPhase(port, "cannot use the port: " + why);
                Sleep(kRetryInterval);
            }
            continue;
        }
        Record(port, *transfer);
        if (Stopping())
            break;
        SetPhase(port, std::string(OutcomeWord(transfer->Outcome())) + ": remove the device");
        WaitUntilGone(port);
    }
    SetPhase(port, "stopped");
}

std::string TotalsLine(const Totals& t, double hours)
{
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.0f", hours > 0 ? t.done / hours : 0.0);
    return "done " + std::to_string(t.done) + "  failed " + std::to_string(t.failed)
           + (t.brokenOff ? "  broken off " + std::to_string(t.brokenOff) : std::string()) + "  " + rate + " per hour";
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
    const auto ports = ChoosePorts(opts.GetAll("port"), std::nullopt, error);
    if (!ports)
        return UsageError("station", error);
    double goneAfter = kDefaultGoneAfterSeconds;
    if (auto g = opts.Get("gone-after")) {
        const auto seconds = ParseSeconds(*g);
        if (!seconds)
            return UsageError("station", "--gone-after needs a number of seconds above 0, not '" + *g + "'");
        goneAfter = *seconds;
    }
    const std::string& file = opts.positionals[0];
    const std::optional<std::string> log = opts.Get("log");
    if (log && log->empty())
        return UsageError("station", "--log needs a file name");
    if (log && !AppendLine(*log, "", error))
        return UsageError("station", error);
    // A file that cannot be read is said at once, not at the first device.
    FileFacts facts = DescribeFile(file);
    if (facts.sha256.empty())
        return UsageError("station", "cannot read the update file '" + file + "'");

    Station station(file, std::move(facts), log, goneAfter);
    std::vector<std::unique_ptr<Station::Port>> stationPorts;
    for (const auto& choice : *ports) {
        stationPorts.push_back(std::make_unique<Station::Port>());
        stationPorts.back()->choice = choice;
    }
    PortsDisplay display(ChooseProgressMode(opts.Has("quiet")));
    const auto started = Clock::now();
    {
        BreakSignals signals;
        std::vector<std::thread> threads;
        std::atomic<size_t> running{stationPorts.size()};
        for (auto& port : stationPorts)
            threads.emplace_back([&station, &port, &running] {
                station.RunPort(*port);
                --running;
            });
        std::vector<std::string> lastTotals;
        for (bool last = false; !last;) {
            last = running == 0;
            for (const auto& [port, text] : station.TakeMessages())
                display.Message(port, text);
            std::vector<PortsDisplay::Line> lines;
            for (auto& port : stationPorts) {
                std::lock_guard lock(port->lock);
                PortsDisplay::Line line{port->choice.shown, TerminalSafe(port->phase), port->phase};
                const PortSnapshot snapshot = port->transfer ? port->transfer->Snapshot() : PortSnapshot{};
                // Until the transfer shows something, the phase says what happens.
                const bool sent = std::any_of(snapshot.rows.begin(), snapshot.rows.end(),
                                              [](const auto& row) { return row.started.has_value(); });
                if (snapshot.busy || sent) {
                    line.text = ProgressText(snapshot, Clock::now(), 200);
                    line.plainKey = ProgressKey(snapshot);
                }
                lines.push_back(std::move(line));
            }
            const double hours = std::chrono::duration<double>(Clock::now() - started).count() / 3600;
            display.Draw(lines, {TotalsLine(station.GetTotals(), hours)}, last);
            if (!last)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (auto& thread : threads)
            thread.join();
    }
    display.Finish();
    const Totals totals = station.GetTotals();
    const double hours = std::chrono::duration<double>(Clock::now() - started).count() / 3600;
    display.Print("station ended: " + TotalsLine(totals, hours));
    if (station.LogFailed())
        return kExitFailure;
    return totals.worstStatus;
}
