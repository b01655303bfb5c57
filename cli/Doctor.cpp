// updater-cli doctor: why a port will not open or the device does not
// answer, found by looking, each with its fix. It changes nothing, unless
// --fix asks for its one udev rule.

#include "cli/Args.h"
#include "cli/Commands.h"
#include "record/JsonWriter.h"
#include "serial/PortDoctor.h"
#include "serial/SerialPort.h"
#include "terminal/Text.h"
#include "transfer/GoneProbe.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kExitFound = 1; // something stands in the way

// The 0 in the short-name place leaves probe and fix reachable by their long names only. Probe
// takes a value, the number of seconds, while fix is a plain flag.
constexpr std::array kDoctorOptions {OptionDef {"port", 'p', true}, OptionDef {"json", 'j', false},
    OptionDef {"probe", 0, true}, OptionDef {"fix", 0, false}, OptionDef {"help", 'h', false}};

// Findings that keep the port from being opened: no probe then.
bool Unusable(const DoctorReport& r)
{
    // The match is on the code strings themselves, so a new finding that also keeps a port from
    // being opened has to be added here. A code that is not listed lets the probe go ahead.
    return std::any_of(r.findings.begin(), r.findings.end(), [](const DoctorFinding& f) {
        return f.code == "port_missing" || f.code == "port_permission" || f.code == "group_not_active"
            || f.code == "port_owner_only" || f.code == "port_busy" || f.code == "system_console"
            || f.code == "port_not_serial";
    });
}

// The station's "are you there?" (one CMD_SYNC, only an ACK counts), again
// and again for `seconds`: the device's loader answers only for a moment
// after it is switched on.
void ProbeDevice(DoctorReport& r, const std::string& secondsText, double seconds)
{
    // The findings already in the report explain the trouble; going on would open a port known to
    // be unusable and add a second, less exact finding.
    if (Unusable(r))
        return;
    // Declared before the probe, so it is destroyed after it, and kept here because the Gone case
    // reads its open state and last error.
    CSerialPort serial;
    GoneProbe probe(r.device, serial);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    StationRules::Clock::time_point answeredAt {};
    // The deadline is tested only after a probe, so even a tiny value such as 0.001 sends one, and
    // the last probe may end later than the time asked for.
    do {
        switch (probe.Probe(answeredAt)) {
        case StationRules::ProbeResult::Answered:
            return;
        case StationRules::ProbeResult::Gone:
            // Only once the probe's own open is refused is the port opened
            // again to tell why: a healthy port is opened once, by the probe.
            if (!serial.IsOpen() && serial.LastErrorKind() == SerialError::InUse) {
                std::vector<DoctorFinding> found = ExamineByOpening(r.port);
                // The second look may find nothing, for example when the other program has let go
                // of the port in the meantime. Control then falls through to the general finding
                // below, so a Gone result always leaves at least one.
                if (!found.empty()) {
                    for (auto& f : found)
                        r.findings.push_back(std::move(f));
                    return;
                }
            }
            r.findings.push_back(
                {"port_unusable", "could not be opened or written: " + serial.OpenFailureAdvice(r.device), {}});
            return;
        case StationRules::ProbeResult::Unanswered:
        case StationRules::ProbeResult::Held: // GoneProbe never says it
            break;
        }
    } while (std::chrono::steady_clock::now() < until);
    // Reached only when the time ran out with no answer, as the other endings return from inside
    // the loop. The seconds appear as the user typed them, so "0.5" stays "0.5", and the port is
    // quoted so that the command can be pasted into a shell.
    r.findings.push_back({"no_answer",
        "no answer to the sync probe within " + secondsText
            + " s: switch the device on (or off and on while this waits), check the cable (transmit "
              "and receive crossed, ground connected), and watch the line with updater-cli flash "
              "FILE --port "
            + ShellWord(r.port) + " --trace -",
        {}});
}

// Used for port findings and machine findings alike, so both have the same three keys in the JSON
// document.
std::string FindingJson(const DoctorFinding& f)
{
    JsonArray actions;
    for (const auto& a : f.nextActions)
        actions.Text(a);
    return JsonObject().Text("code", f.code).Text("text", f.text).Json("next_actions", actions.Done()).Done();
}

// doctor --fix: the one change doctor makes, and only when asked, as root.
int RunFix(const ParsedArgs& opts)
{
    const auto port = opts.Get("port");
    if (!port)
        return UsageError("doctor", "--fix wants --port: it writes a rule for that port's adapter");
    if (opts.Has("json") || opts.Has("probe"))
        return UsageError("doctor", "--fix takes --port only");
    // Tested before anything is planned or written. The command suggested repeats the user's port,
    // quoted for the shell.
    if (!FixAllowed()) {
        std::fprintf(stderr,
            "updater-cli doctor: --fix writes a udev rule and reloads udev, which only root may do; "
            "run it as: sudo updater-cli doctor --fix --port %s\n",
            TerminalSafe(ShellWord(*port)).c_str());
        return kExitFailure;
    }
    std::string error;
    const std::optional<DoctorFix> fix = PlanFix(*port, {}, error);
    if (!fix) {
        std::fprintf(stderr, "updater-cli doctor: %s: %s\n", TerminalSafe(*port).c_str(), TerminalSafe(error).c_str());
        return kExitFailure;
    }
    const FixApplied applied = ApplyFix(*fix, error);
    // Only this result ends here with nothing reported as written. In the other cases the rule
    // file exists, so its path and content are printed before the reload is looked at.
    if (applied == FixApplied::No) {
        std::fprintf(stderr, "updater-cli doctor: %s\n", TerminalSafe(error).c_str());
        return kExitFailure;
    }
    PrintOut("wrote " + TerminalSafe(fix->file) + ":");
    std::string text = fix->text;
    // Prints the rule line by line, indented. "a\nb\n" gives "a" (0 to 1) and "b" (2 to 3), then
    // stops at 4, so a final line end adds no blank line; a last line without one ends at the
    // text's size.
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        PrintOut("  " + TerminalSafe(text.substr(at, end - at)));
    }
    if (!fix->note.empty())
        PrintOut("note: " + TerminalSafe(fix->note));
    // The file is in place although the reload failed, so the way to undo it is printed even with
    // the failure status.
    if (applied == FixApplied::WrittenNotReloaded) {
        std::fprintf(stderr, "updater-cli doctor: %s\n", TerminalSafe(error).c_str());
        PrintOut("to undo it: " + TerminalSafe(fix->undo));
        return kExitFailure;
    }
    std::string reloaded;
    // Each command is a list of words: they are joined by spaces, and the commands by "; ", so {a,
    // b} and {c} show as "a b; c".
    for (const auto& command : fix->reload) {
        std::string shown;
        for (const auto& a : command)
            shown += (shown.empty() ? "" : " ") + ShellWord(a);
        reloaded += (reloaded.empty() ? "" : "; ") + shown;
    }
    PrintOut("reloaded udev: " + TerminalSafe(reloaded));
    PrintOut("to undo it: " + TerminalSafe(fix->undo));
    return kExitOk;
}

} // namespace

int RunDoctor(const std::vector<std::string>& args)
{
    ParsedArgs opts;
    if (auto error = ParseArgs(args, kDoctorOptions, opts))
        return UsageError("doctor", *error);
    if (opts.Has("help")) {
        PrintHelp(kDoctorHelp);
        return kExitOk;
    }
    if (!opts.positionals.empty())
        return UsageError("doctor", "takes no arguments; name a port with --port");
    // Comes before the probe's value is parsed, so --fix together with --probe gets RunFix's own
    // usage error, whatever the value is.
    if (opts.Has("fix"))
        return RunFix(opts);

    std::optional<double> probeSeconds;
    // Without --probe the test stops at p and probeSeconds stays empty. With it, the assignment is
    // tested for holding a value, so "0" or "abc" ends in the usage error.
    if (const auto p = opts.Get("probe"); p && !(probeSeconds = ParseSeconds(*p)))
        return UsageError("doctor", "--probe takes seconds above 0, not '" + *p + "'");
    if (probeSeconds && !opts.Has("port"))
        return UsageError("doctor", "--probe wants --port: it sends bytes to the device");

    std::vector<DoctorReport> reports;
    std::vector<DoctorFinding> machine;
    // A named port is examined alone and leaves the machine findings empty; the general look at
    // the machine belongs to the run over all ports.
    if (const auto port = opts.Get("port")) {
        reports.push_back(ExaminePort(*port));
        if (probeSeconds)
            ProbeDevice(reports.back(), *opts.Get("probe"), *probeSeconds);
    } else {
        machine = ExamineMachine();
        for (const auto& p : DoctorPorts())
            reports.push_back(ExaminePort(p));
    }
    // Worked out after the probe, so a missing answer counts too. Both output forms take their
    // exit status from this one value, and a machine finding alone is enough to set it.
    bool found = !machine.empty();
    for (const auto& r : reports)
        found = found || !r.findings.empty();

    if (opts.Has("json")) {
        JsonArray ports, general;
        for (const auto& r : reports) {
            JsonArray findings;
            for (const auto& f : r.findings)
                findings.Json(FindingJson(f));
            ports.Json(JsonObject()
                           .Text("port", r.port)
                           .TextOrNull("device", r.device)
                           .Json("findings", findings.Done())
                           .Done());
        }
        for (const auto& f : machine)
            general.Json(FindingJson(f));
        PrintOut(JsonObject()
                     .StandAlone()
                     .Json("ports", ports.Done())
                     .Json("machine", general.Done())
                     .Json("problems_found", found ? "true" : "false")
                     .Done());
        return found ? kExitFound : kExitOk;
    }

    // Names and paths come from the system and its devices: shown, never obeyed.
    for (const auto& f : machine)
        PrintOut(TerminalSafe(f.text));
    for (const auto& r : reports) {
        // The device a name such as usb:SERIAL stands for, beside it.
        const std::string port = TerminalSafe(r.port)
                               + (r.device.empty() || r.device == r.port ? "" : " (" + TerminalSafe(r.device) + ")");
        // A port without findings still gets its line, so the reader can see that it was examined.
        if (r.findings.empty())
            PrintOut(port + ": no problem found");
        for (const auto& f : r.findings)
            PrintOut(port + ": " + TerminalSafe(f.text));
    }
    return found ? kExitFound : kExitOk;
}
