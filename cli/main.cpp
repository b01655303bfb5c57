// updater-cli: the updater's transfer for terminals and scripts.

#include "BuildInfo.h"
#include "app/Process.h"
#include "cli/Args.h"
#include "cli/Commands.h"
#include "terminal/Console.h"
#include "terminal/Signals.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// "no command 'flsh'; did you mean 'flash'?"
std::string NoCommandText(const std::string& word)
{
    const auto guess = ClosestWord(word, {"flash", "station", "check", "verify", "pack", "ports", "doctor", "help"});
    // Without a close word the text ends after the quoted one, as in "no command 'xyz'".
    return "no command '" + word + "'" + (guess ? "; did you mean '" + *guess + "'?" : "");
}

} // namespace

int main(int argc, char** argv)
{
    // This comes before anything else opens a file: on POSIX a new descriptor takes the lowest
    // free number, so a file opened while 2 is closed would receive the error messages.
    EnsureStandardDescriptors();
    // A reader that went away (`| head`) must not end a transfer half-way:
    // the output stops while the transfer goes on.
    IgnoreBrokenPipes();
    // On POSIX the default action of this signal ends the process; once it is ignored, a write
    // past the limit fails with an error instead.
    IgnoreFileSizeLimitSignal();
    PrepareConsole();

    std::vector<std::string> args = ProgramArguments(argc, argv);
    if (args.empty()) {
        // A usage error: the help goes where errors go.
        std::fputs(kMainHelp, stderr);
        return kExitFailure;
    }
    // A copy, not a reference: the erase below shifts the remaining arguments down, and each
    // command gets only what follows its own name.
    const std::string command = args.front();
    args.erase(args.begin());

    if (command == "flash")
        return RunFlash(args);
    if (command == "check")
        return RunCheck(args);
    if (command == "verify")
        return RunVerify(args);
    if (command == "pack")
        return RunPack(args);
    if (command == "ports")
        return RunPorts(args);
    if (command == "doctor")
        return RunDoctor(args);
    if (command == "station")
        return RunStation(args);
    if (command == "log")
        return RunLog(args);
    if (command == "-V" || command == "--version") {
        PrintOut(std::string("updater-cli ") + kUpdaterVersion);
        return kExitOk;
    }
    if (command == "-h" || command == "--help" || command == "help") {
        // Only the first word after help counts, so "help flash verify" shows the help of flash.
        // The two option spellings take a topic in the same way.
        const std::string topic = args.empty() ? "" : args.front();
        if (topic.empty())
            PrintHelp(kMainHelp);
        else if (topic == "flash")
            PrintHelp(kFlashHelp);
        else if (topic == "check")
            PrintHelp(kCheckHelp);
        else if (topic == "verify")
            PrintHelp(kVerifyHelp);
        else if (topic == "pack")
            PrintHelp(kPackHelp);
        else if (topic == "ports")
            PrintHelp(kPortsHelp);
        else if (topic == "doctor")
            PrintHelp(kDoctorHelp);
        else if (topic == "station")
            PrintHelp(kStationHelp);
        else if (topic == "log")
            PrintHelp(kLogHelp);
        else
            return UsageError("", NoCommandText(topic));
        return kExitOk;
    }
    // An empty argument must not be indexed; it falls through to the last line and is reported as
    // "no command ''".
    if (!command.empty() && command[0] == '-') {
        // The rfind from position 0 tests only for a leading "--". For "--versoin" the word
        // compared is "versoin", and the dashes are put back in the suggestion; a single-dash
        // option such as "-x" gets no guess.
        const auto guess = command.rfind("--", 0) == 0 ? ClosestWord(command.substr(2), {"help", "version"}) : std::nullopt;
        return UsageError("", "unknown option '" + command + "'" + (guess ? "; did you mean '--" + *guess + "'?" : ""));
    }
    return UsageError("", NoCommandText(command));
}
