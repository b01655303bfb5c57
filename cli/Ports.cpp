#include "cli/Args.h"
#include "cli/Commands.h"
#include "cli/Text.h"
#include "serial/PortNames.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

constexpr std::array kPortsOptions{OptionDef{"help", 'h', false}};

} // namespace

int RunPorts(const std::vector<std::string>& args)
{
    ParsedArgs opts;
    if (auto error = ParseArgs(args, kPortsOptions, opts))
        return UsageError("ports", *error);
    if (opts.Has("help")) {
        PrintHelp(kPortsHelp);
        return kExitOk;
    }
    if (!opts.positionals.empty())
        return UsageError("ports", "takes no arguments");

    // Paths come from the environment and the system: shown, never obeyed.
    std::vector<std::string> comPaths;
    PrintOut(FitColumns("PORT", 6) + " " + FitColumns("DEVICE", 27) + " " + FitColumns("PRESENT", 8) + " FROM");
    for (int n = 1; n <= kComPorts; ++n) {
        const PortResolution r = DescribePort(n);
        if (!r.path.empty())
            comPaths.push_back(r.path);
        PrintOut(FitColumns(TerminalSafe(r.name), 6) + " "
              + FitColumns(r.path.empty() ? "-" : TerminalSafe(r.path), 27) + " "
              + FitColumns(r.present ? "yes" : "no", 8) + " " + TerminalSafe(r.source));
    }

    std::vector<SerialDeviceInfo> others;
    for (const auto& d : ListSerialDevices())
        if (std::find(comPaths.begin(), comPaths.end(), d.path) == comPaths.end())
            others.push_back(d);
    PrintOut("");
    if (others.empty()) {
        PrintOut("Other serial devices: none");
    } else {
        PrintOut("Other serial devices (give the path to --port):");
        for (const auto& d : others)
            PrintOut("  " + TerminalSafe(d.path) + (d.description.empty() ? "" : "  " + TerminalSafe(d.description)));
    }
    for (const auto& d : ConsoleSerialDevices())
        PrintOut("Skipped " + TerminalSafe(d.path)
                 + ": the system console is on it, so no COM name stands for it");
    return kExitOk;
}
