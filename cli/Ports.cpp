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

// COM1 to COM8 as this machine resolves them, from one look at its devices,
// and the devices no COM name stands for.
struct Listing {
    std::vector<PortResolution> ports;
    std::vector<SerialDeviceInfo> others;
};

Listing Look()
{
    Listing l;
    const std::vector<SerialDeviceInfo> devices = ListSerialDevices();
    std::vector<std::string> named; // device nodes a COM name stands for
    for (int n = 1; n <= kComPorts; ++n) {
        l.ports.push_back(DescribePort(n, devices));
        const PortResolution& r = l.ports.back();
        named.push_back(r.device ? r.device->path : r.path);
    }
    for (const auto& d : devices)
        if (std::find(named.begin(), named.end(), d.path) == named.end())
            l.others.push_back(d);
    return l;
}

// The adapter's fields, each null where not known (or no device is there);
// the latency timer only where the system keeps it (Windows, FTDI).
std::string JsonDeviceFields(const SerialDeviceInfo& d)
{
    return ",\"by_id\":" + JsonOrNull(d.byId) + ",\"by_path\":" + JsonOrNull(d.byPath) + ",\"vendor_id\":"
           + JsonOrNull(d.vendorId) + ",\"product_id\":" + JsonOrNull(d.productId) + ",\"serial\":" + JsonOrNull(d.serial)
           + ",\"manufacturer\":" + JsonOrNull(d.manufacturer) + ",\"product\":" + JsonOrNull(d.product)
           + ",\"driver\":" + JsonOrNull(d.driver) + ",\"latency_timer_ms\":"
           + (d.latencyTimerMs >= 0 ? std::to_string(d.latencyTimerMs) : std::string("null"));
}

int PrintJson()
{
    const Listing l = Look();
    std::string j = "{\"ports\":[";
    for (const PortResolution& r : l.ports) {
        const SerialDeviceInfo d = r.device.value_or(SerialDeviceInfo{});
        j += std::string(&r == &l.ports.front() ? "" : ",") + "{\"name\":" + JsonQuote(r.name) + ",\"device\":"
             + JsonOrNull(r.path) + ",\"present\":" + (r.present ? "true" : "false") + ",\"source\":" + JsonQuote(r.source)
             + ",\"description\":" + JsonOrNull(d.description) + JsonDeviceFields(d) + "}";
    }
    j += "],\"other_devices\":[";
    for (const auto& d : l.others)
        j += std::string(&d == &l.others.front() ? "" : ",") + "{\"path\":" + JsonQuote(d.path) + ",\"description\":"
             + JsonOrNull(d.description) + JsonDeviceFields(d) + "}";
    j += "],\"skipped\":[";
    const std::vector<SerialDeviceInfo> consoles = ConsoleSerialDevices();
    for (const auto& d : consoles)
        j += std::string(&d == &consoles.front() ? "" : ",") + "{\"path\":" + JsonQuote(d.path)
             + ",\"reason\":\"the system console is on it\"" + JsonDeviceFields(d) + "}";
    PrintOut(j + "]}");
    return kExitOk;
}

void PrintDetails(const SerialDeviceInfo& d, const std::string& indent)
{
    for (const std::string& line : DeviceDetails(d))
        PrintOut(indent + TerminalSafe(line));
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

    // Paths and adapters' names come from the environment and the system:
    // shown, never obeyed.
    const Listing l = Look();
    PrintOut(FitColumns("PORT", 6) + " " + FitColumns("DEVICE", 27) + " " + FitColumns("PRESENT", 8) + " FROM");
    for (const PortResolution& r : l.ports) {
        PrintOut(FitColumns(TerminalSafe(r.name), 6) + " "
              + FitColumns(r.path.empty() ? "-" : TerminalSafe(r.path), 27) + " "
              + FitColumns(r.present ? "yes" : "no", 8) + " " + TerminalSafe(r.source));
        if (r.device)
            PrintDetails(*r.device, "         ");
    }

    PrintOut("");
    if (l.others.empty()) {
        PrintOut("Other serial devices: none");
    } else {
        PrintOut("Other serial devices (give the path, the by-id name or usb:SERIAL to --port):");
        for (const auto& d : l.others) {
            PrintOut("  " + TerminalSafe(d.path) + (d.description.empty() ? "" : "  " + TerminalSafe(d.description)));
            PrintDetails(d, "    ");
        }
    }
    for (const auto& d : ConsoleSerialDevices())
        PrintOut("Skipped " + TerminalSafe(d.path)
                 + ": the system console is on it, so no COM name stands for it");
    return kExitOk;
}
