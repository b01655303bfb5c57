// updater-sim: a simulated device on a pseudo-terminal (or, --serial, on a serial device
// of this machine). Prints the line's path, plays the device side of the update protocol
// until CMD_FINISH, the time limit or a signal, then reports what it received.

#include "BuildInfo.h"
#include "app/Process.h"
#include "sim/Simulator.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <unistd.h>

namespace {

constexpr int kExitFinished = 0;
constexpr int kExitNotFinished = 1;
constexpr int kExitUsage = 2;

const char* const kUsage = R"(Usage: updater-sim [OPTIONS]

A simulated device for the firmware updater, on a pseudo-terminal. Prints the path
of the serial line to open (e.g. /dev/pts/3) as the first line of standard output,
then answers the update protocol until the update finishes (CMD_FINISH), the time
limit passes or it receives SIGINT/SIGTERM. A summary of what arrived goes to
standard error; standard output carries only the path line.

Options:
  --serial DEV      play the device on this serial device instead (a USB gadget's
                    /dev/ttyGS0, or an adapter cabled to the one the updater
                    uses): opened raw at 57600 baud 8N1 and exclusive; the path
                    line is DEV. A real line paces itself: leave out --baud there.
                    A hangup fault closes DEV (the updater's line falls silent);
                    DEV hung up by its driver (gadget or adapter removed) ends
                    the run as not finished
  --link PATH       also make a symbolic link PATH to the line (removed at exit);
                    it exists before the path line is printed
  --on-after MS     stay switched off (silent, dropping what comes) for MS ms
  --baud N          pace both directions like a line of N baud (10 bits a byte)
  --latency MS      answer through a model of a USB serial adapter (an FT232): its
                    bytes reach the host when 62 are waiting or MS ms after the
                    first of them, as the chip's latency timer holds them (1 to
                    255; 0, the default, is a plain line)
  --fault POINT=ACTION
                    misbehave at one point; may be given several times, the first
                    that matches a point wins (see FAULTS)
  --file FILE.upd   the update file that will be sent: the device then knows its
                    block sizes (exact framing, "last" records) and the summary
                    says whether each block arrived intact
  --out DIR         write what arrived into DIR: blockKK-idXX.bin per selected
                    target (its accepted records, length bytes included: equal to
                    the file's data block when all arrived; KK the block number,
                    XX the id in hex) and received.bin (every byte received)
  --silence MS      length of one silent read for silent*N (default 250, just
                    over the updater's reply time-out of 200 ms)
  --timeout SECONDS time limit (default 600)
  --quiet           no summary
  --help            this text
  --version         the program's version

FAULTS: POINT=ACTION
  POINT   sync[:N|:*]   the Nth sync probe answered (from 0; default 0), or every
          start         the CMD_START
          id:K          the id frame of block K (from 0, in file order), or id:*
          record:K:R    record R (from 0) of block K; R may be "last" (needs --file)
                        or *; K may be *. record:*:* is every record
  ACTION  wait[*N]            N times REPLY_WAIT (0x33), then the answer
          cancel              REPLY_CANCELLED (0x44) instead of the answer
          garbage[:BYTE][*N]  the byte (default 0x22) instead of the answer, to the
                              first N arrivals of the frame (the updater resends it;
                              the fourth in a row makes it give up)
          silent[*N]          the answer comes after N silent reads; plain "silent"
                              never answers (the device still takes the frame)
          hangup              hang up the line instead of answering
          bytes:B1,B2,...     these bytes before the answer (e.g. start=bytes:0x11,0x11)
  Numbers are decimal or 0x hex. Examples:
    --fault record:1:3=wait*2   --fault id:0=cancel   --fault record:1:2=silent
    --fault record:0:last=garbage:0x22*4   --fault record:0:5=hangup

Framing: without --file, a record whose length is 0xA000 or more begins with a byte
that is also a command (0xA0, 0xA2, 0xA4); the device takes such a byte as the
command only when the host pauses right after it (after the id frame for 0xA0).

Exit status: 0 when CMD_FINISH came, 1 when it did not (time limit, signal,
hang-up), 2 on a usage or setup error.
)";

// Returns the exit status so that a caller can report and leave in one statement. The text goes to
// standard error because standard output carries only the path line.
int Usage(const std::string& message)
{
    std::cerr << "updater-sim: " << message << "\nTry 'updater-sim --help'.\n";
    return kExitUsage;
}

// True only when the whole text is a decimal number no greater than `max`. from_chars takes no
// leading space or sign and stops at the first character that is no digit, so "12x" fails the test
// on `end`, and a number too large for the type fails the one on `ec`. `value` may have been
// written even when the answer is false, so callers use it only after true.
bool ParseUnsigned(std::string_view text, unsigned long long max, unsigned long long& value)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() && value <= max;
}

// What the command line asks for.
struct Settings {
    sim::PtyOptions pty;
    std::string linkPath, outDir, filePath;
    bool quiet = false;
    unsigned long long timeoutSeconds = 600; // into pty.timeLimitMs once all are read
};

// Takes one option that has a value: the usage message when it is refused, else empty.
std::string SetOption(const std::string& name, const std::string& value, Settings& settings)
{
    sim::PtyOptions& options = settings.pty;
    unsigned long long number = 0;
    if (name == "--link") {
        settings.linkPath = value;
    } else if (name == "--serial") {
        // An empty serialDevice stands for the pseudo-terminal, so "--serial=" must not pass as a
        // device.
        if (value.empty())
            return "--serial needs a device";
        settings.pty.serialDevice = value;
    } else if (name == "--out") {
        settings.outDir = value;
    } else if (name == "--file") {
        settings.filePath = value;
    } else if (name == "--on-after") {
        if (!ParseUnsigned(value, 3'600'000, number))
            return "--on-after takes milliseconds (0 to 3600000)";
        options.onAfterMs = static_cast<unsigned>(number);
    } else if (name == "--baud") {
        // ParseUnsigned checks only the upper bound; the lower one is tested here, and only once
        // `number` has been read. 49 is refused, 50 is taken.
        if (!ParseUnsigned(value, 100'000'000, number) || number < 50)
            return "--baud takes a rate from 50 to 100000000";
        options.baud = static_cast<unsigned>(number);
    } else if (name == "--latency") {
        if (!ParseUnsigned(value, 255, number))
            return "--latency takes milliseconds (0 to 255)";
        options.latencyMs = static_cast<unsigned>(number);
    } else if (name == "--silence") {
        if (!ParseUnsigned(value, 600'000, number))
            return "--silence takes milliseconds (0 to 600000)";
        options.silenceMs = static_cast<unsigned>(number);
    } else if (name == "--timeout") {
        if (!ParseUnsigned(value, 86'400 * 7, number) || number == 0)
            return "--timeout takes seconds (1 to 604800)";
        settings.timeoutSeconds = number;
    } else if (name == "--fault") {
        std::string error;
        const auto fault = sim::ParseFault(value, &error);
        if (!fault)
            return "--fault " + value + ": " + error;
        // Appended in command-line order, which matters because the first fault that matches a
        // point wins.
        options.device.faults.push_back(*fault);
    } else {
        // ParseArguments lets only the names of kValueOptions through, so this is reached only by
        // a name that is listed there but has no branch here. A new option with a value needs
        // both.
        return "unknown option " + name;
    }
    return {};
}

// Reads the command line into *settings. An exit status when the program ends here
// (--help, --version, a usage error), nothing when it goes on.
std::optional<int> ParseArguments(int argc, char** argv, Settings& settings)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Acts as soon as it is met: later arguments are not looked at, but a mistake in an
        // earlier one has already ended the program with a usage error.
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return kExitFinished;
        }
        if (arg == "--version" || arg == "-V") {
            std::cout << "updater-sim " << kUpdaterVersion << '\n';
            return kExitFinished;
        }
        // Compared with the whole argument, so "--quiet=1" does not match and is refused further
        // down as an unknown option.
        if (arg == "--quiet") {
            settings.quiet = true;
            continue;
        }
        // Every other option takes a value, as "--opt VALUE" or "--opt=VALUE".
        std::string name(arg), value;
        // Only the first '=' separates name and value, since a fault has one of its own:
        // "--fault=start=wait*2" gives the name "--fault" and the value "start=wait*2". An
        // argument without the leading "--" is left whole for the error message.
        const size_t eq = name.find('=');
        if (eq != std::string::npos && name.starts_with("--"))
            name.resize(eq);
        static const std::string_view kValueOptions[] = {"--serial",   "--link",  "--out",     "--file",
                                                         "--on-after", "--baud",  "--latency", "--silence",
                                                         "--timeout",  "--fault"};
        // Checked before a value is looked for, so a mistyped option at the end of the line is
        // called unknown instead of being said to lack a value.
        if (name.starts_with("--") && std::find(std::begin(kValueOptions), std::end(kValueOptions), name) ==
                                          std::end(kValueOptions))
            return Usage("unknown option " + name);
        if (eq != std::string::npos && name.starts_with("--")) {
            // `arg` still holds the full argument; only `name` was cut. "--link=" gives an empty
            // value here, which later means no link.
            value = std::string(arg.substr(eq + 1));
        } else if (name.starts_with("--") && i + 1 < argc) {
            // Steps `i` over the value as well, so the loop does not read it as an option. The
            // next argument is taken whatever it looks like, even when it begins with "--".
            value = argv[++i];
        } else if (name.starts_with("--")) {
            return Usage("option " + name + " needs a value");
        } else {
            return Usage("unexpected argument \"" + name + "\"");
        }
        if (const std::string problem = SetOption(name, value, settings); !problem.empty())
            return Usage(problem);
    }
    // Done after the loop because --timeout may stand anywhere or be absent. The largest value,
    // 604800 s, becomes 604,800,000 ms, which fits in 32 bits.
    settings.pty.timeLimitMs = static_cast<unsigned>(settings.timeoutSeconds * 1000);
    return std::nullopt;
}

// With --file the device knows each block's size, and the summary compares what arrived
// with the file's blocks. The usage message when that cannot be, else empty.
std::string LearnTheFile(Settings& settings, std::vector<sim::FileBlock>& blocks)
{
    sim::DeviceOptions& device = settings.pty.device;
    if (settings.filePath.empty()) {
        // All options have been read by now, so --file may come before or after the --fault that
        // needs it.
        for (const auto& fault : device.faults)
            if (fault.point == sim::FaultPoint::Record && fault.index == sim::kLastRecord)
                return "--fault " + sim::FormatFault(fault) + ": \"last\" needs the block sizes: give --file";
        return {};
    }
    std::string error;
    auto read = sim::ReadFileBlocks(settings.filePath, &error);
    if (!read)
        return error;
    blocks = std::move(*read);
    // Sizes go in file order, so index k means the same block here, in the faults and in
    // PrintSummary.
    for (const auto& block : blocks)
        device.blockSizes.push_back(block.data.size());
    return {};
}

// Signals are taken synchronously (WaitForTheEnd); the runner thread inherits the mask.
sigset_t BlockEndingSignals()
{
    // Must run before the simulator starts its thread: a thread has the mask of the one that
    // created it, and a signal left unblocked in any thread could end the process there, with no
    // summary and the link left behind. Blocked signals stay pending until sigtimedwait takes
    // them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // With SIGPIPE ignored, a write to a pipe whose reader has gone fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    return signals;
}

// Replaces an old symbolic link at `linkPath`, never another kind of file.
bool MakeLink(const std::string& linkPath, const std::string& target)
{
    std::error_code ec;
    // symlink_status looks at the link itself, not its target, so a link left by an earlier run is
    // found even when it points to a line that no longer exists.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(linkPath)))
        std::filesystem::remove(linkPath, ec);
    // Anything else at this path was left in place, so the call fails and the error is reported.
    // It also sets `ec` anew: a failed removal shows up here as a path that already exists.
    std::filesystem::create_symlink(target, linkPath, ec);
    if (ec) {
        std::cerr << "updater-sim: cannot make the link " << linkPath << ": " << ec.message() << '\n';
        return false;
    }
    return true;
}

// Until the device ends by itself or a signal comes; true for a signal.
bool WaitForTheEnd(sim::PtySimulator& simulator, const sigset_t& signals)
{
    // A zero wait only asks whether the device is done; the waiting happens in sigtimedwait. A
    // signal therefore ends the loop at once, and the device's own end is noticed within about 50
    // ms.
    while (!simulator.WaitUntilDone(std::chrono::milliseconds(0))) {
        const timespec tick{0, 50'000'000};
        // The result is the signal's number, or -1 when the tick passes or the call is
        // interrupted; both of those go round again.
        if (sigtimedwait(&signals, nullptr, &tick) > 0)
            return true;
    }
    return false;
}

// Without --file `blocks` is empty, and only the ending and the session's own summary are printed.
void PrintSummary(const std::string& ending, const sim::Session& session,
                  const std::vector<sim::FileBlock>& blocks)
{
    std::cerr << "updater-sim: " << ending << '\n' << session.Summary();
    for (size_t k = 0; k < blocks.size(); ++k) {
        // Blocks and targets are matched by position. The size test comes first, so a block
        // without a target is never indexed: with three blocks and two targets the third "does not
        // equal".
        const bool arrived =
            k < session.targets.size() && session.targets[k].AcceptedBytes() == blocks[k].data;
        std::cerr << "block " << k << (arrived ? " equals" : " does not equal") << " the file's block\n";
    }
}

} // namespace

int main(int argc, char** argv)
{
    EnsureStandardDescriptors();
    Settings settings;
    // Tests whether there is a status, not its value: the 0 of --help also ends the program here.
    if (const auto exitStatus = ParseArguments(argc, argv, settings))
        return *exitStatus;
    std::vector<sim::FileBlock> blocks;
    // Has to come before the simulator is made, which is given settings.pty with the block sizes
    // already in it.
    if (const std::string problem = LearnTheFile(settings, blocks); !problem.empty())
        return Usage(problem);
    const sigset_t signals = BlockEndingSignals();

    sim::PtySimulator simulator(settings.pty);
    std::string error;
    if (!simulator.Start(&error)) {
        std::cerr << "updater-sim: "
                  << (settings.pty.serialDevice.empty() ? "cannot make a pseudo-terminal: " : "cannot use ") << error
                  << '\n';
        return kExitUsage;
    }
    // The link comes before the path line because whoever reads that line may open the link
    // straight away.
    if (!settings.linkPath.empty() && !MakeLink(settings.linkPath, simulator.SlavePath()))
        return kExitUsage;
    // The flush of std::endl is needed: into a pipe, standard output is buffered, and a script
    // waiting for the path would not see it while the device runs.
    std::cout << simulator.SlavePath() << std::endl;

    const bool signalled = WaitForTheEnd(simulator, signals);
    // After a signal the device is still running, so it is stopped before its results are read.
    simulator.Stop();
    const sim::Session session = simulator.Results();
    if (!settings.linkPath.empty()) {
        std::error_code ec;
        // The error is dropped on purpose: a link that somebody has already removed does not
        // change the outcome.
        std::filesystem::remove(settings.linkPath, ec);
    }

    // What counts is whether the update finished, not how the wait ended: a signal that comes
    // after the finish still gives 0.
    int status = session.finished ? kExitFinished : kExitNotFinished;
    // A failed write turns even a finished update into status 1, so a caller that sees 0 can count
    // on the files in the directory.
    if (!settings.outDir.empty() && !session.WriteTo(settings.outDir, &error)) {
        std::cerr << "updater-sim: " << error << '\n';
        status = kExitNotFinished;
    }
    // --quiet drops only the summary; the error messages above are still printed.
    if (!settings.quiet)
        PrintSummary(signalled ? "stopped by a signal" : simulator.EndText(), session, blocks);
    return status;
}
