#include "cli/Args.h"
#include "cli/Commands.h"
#include "cli/Text.h"
#include "serial/PortNames.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr std::array kPortsOptions{OptionDef{"json", 'j', false}, OptionDef{"help", 'h', false}};

int PrintJson()
{
    std::vector<std::string> comPaths;
    std::string j = "{\"ports\":[";
    for (int n = 1; n <= kComPorts; ++n) {
        const PortResolution r = DescribePort(n);
        if (!r.path.empty())
            comPaths.push_back(r.path);
        j += std::string(n > 1 ? "," : "") + "{\"name\":" + JsonQuote(r.name) + ",\"device\":" + JsonOrNull(r.path)
             + ",\"present\":" + (r.present ? "true" : "false") + ",\"source\":" + JsonQuote(r.source) + "}";
    }
    j += "],\"other_devices\":[";
    bool first = true;
    for (const auto& d : ListSerialDevices()) {
        if (std::find(comPaths.begin(), comPaths.end(), d.path) != comPaths.end())
            continue;
        j += std::string(first ? "" : ",") + "{\"path\":" + JsonQuote(d.path) + ",\"description\":"
             + JsonOrNull(d.description) + "}";
        first = false;
    }
    j += "],\"skipped\":[";
    first = true;
    for (const auto& d : ConsoleSerialDevices()) {
        j += std::string(first ? "" : ",") + "{\"path\":" + JsonQuote(d.path)
             + ",\"reason\":\"the system console is on it\"}";
        first = false;
    }
    PrintOut(j + "]}");
    return kExitOk;
}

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
    if (opts.Has("json"))
        return PrintJson();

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
