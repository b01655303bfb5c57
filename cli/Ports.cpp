/*
 * Resolves the COM names and lists the remaining serial devices, then prints the result as a table
 * or as one JSON object. Look() builds a Listing once per run, and both forms of output read from
 * it. Whether a port can be opened is not part of that Listing: it is asked per path with
 * CheckPortAccess while the output is being built. Devices the system console is on come from a
 * separate call and are reported last, with no access check.
 */
#include "cli/Args.h"
#include "cli/Commands.h"
#include "record/JsonWriter.h"
#include "runner/PortTransfer.h"
#include "serial/PortAccess.h"
#include "serial/PortNames.h"
#include "terminal/Text.h"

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
    // In COM number order, one entry per number even when nothing is there: index 0 is n = 1. The
    // table relies on this order to fold neighbouring absent names.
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
        // The filter below compares whole strings with d.path, so the matched device's own path is
        // preferred. r.path is only the fallback when no listed device matched, and may be empty.
        named.push_back(r.device ? r.device->path : r.path);
    }
    for (const auto& d : devices)
        if (std::find(named.begin(), named.end(), d.path) == named.end())
            l.others.push_back(d);
    return l;
}

// The adapter's fields, each null where not known (or no device is there);
// the latency timer only where the system keeps it (Windows, FTDI).
JsonObject& AddDeviceFields(JsonObject& j, const SerialDeviceInfo& d)
{
    // Hands back the same object so that calls can be nested. A negative latency means not known
    // and becomes a bare null, while 0 is a real value and is written as 0.
    return j.TextOrNull("by_id", d.byId)
        .TextOrNull("by_path", d.byPath)
        .TextOrNull("vendor_id", d.vendorId)
        .TextOrNull("product_id", d.productId)
        .TextOrNull("serial", d.serial)
        .TextOrNull("manufacturer", d.manufacturer)
        .TextOrNull("product", d.product)
        .TextOrNull("driver", d.driver)
        .Json("latency_timer_ms", d.latencyTimerMs >= 0 ? std::to_string(d.latencyTimerMs) : std::string("null"));
}

// Whether this user may open the port at `path` now: "yes", or "no: " and why.
// Empty where the system cannot tell without opening it.
std::string AccessText(const PortAccessCheck& access)
{
    if (access.code.empty())
        return "";
    // A "yes" can still carry a remark. Any code other than empty and "yes" counts as a refusal:
    // "busy" with the reason "held open" reads "no: in use, held open".
    if (access.code == "yes")
        return access.why.empty() ? "yes" : "yes; " + access.why;
    return "no: " + std::string(access.code == "busy" ? "in use, " : "") + access.why;
}

JsonObject& AddAccessFields(JsonObject& j, const std::string& path, bool present)
{
    // An absent port is not checked; a default result takes its place, so both keys are still
    // written.
    const PortAccessCheck access = present ? CheckPortAccess(path) : PortAccessCheck{};
    return j.TextOrNull("access", access.code).TextOrNull("access_detail", access.why);
}

int PrintJson()
{
    const Listing l = Look();
    JsonArray ports, others, skipped;
    for (const PortResolution& r : l.ports) {
        // With no device, an empty one is used, so that each port object has the same keys whether
        // or not an adapter is plugged in.
        const SerialDeviceInfo d = r.device.value_or(SerialDeviceInfo{});
        JsonObject j;
        j.Text("name", r.name)
            .TextOrNull("device", r.path)
            .Json("present", r.present ? "true" : "false")
            .Text("source", r.source)
            .TextOrNull("description", d.description);
        ports.Json(AddAccessFields(AddDeviceFields(j, d), r.path, r.present).Done());
    }
    for (const auto& d : l.others) {
        JsonObject j;
        j.Text("path", d.path).TextOrNull("description", d.description);
        others.Json(AddAccessFields(AddDeviceFields(j, d), d.path, true).Done());
    }
    for (const auto& d : ConsoleSerialDevices()) {
        JsonObject j;
        j.Text("path", d.path).Text("reason", "the system console is on it");
        skipped.Json(AddDeviceFields(j, d).Done());
    }
    PrintOut(JsonObject()
                 .StandAlone()
                 .Json("ports", ports.Done())
                 .Json("other_devices", others.Done())
                 .Json("skipped", skipped.Done())
                 .Json("error", "null")
                 .Done());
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
    // Tested before the positional arguments, so --help together with a stray argument still
    // prints the help.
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
    // The widths 9, 27, 8 and 15 are repeated in the rows below; change them together or the
    // columns no longer line up.
    PrintOut(FitColumns("PORT", 9) + " " + FitColumns("DEVICE", 27) + " " + FitColumns("PRESENT", 8) + " "
             + FitColumns("FROM", 15) + " ACCESS");
    for (size_t k = 0; k < l.ports.size(); ++k) {
        const PortResolution& r = l.ports[k];
        std::string name = TerminalSafe(r.name);
        // COM names that stand for nothing take one line together.
        if (!r.present && r.path.empty()) {
            // Only absent names with an empty path are folded; an absent name that has a path
            // keeps its own row, so the path is seen. If COM3 to COM8 are all empty, k is 2, last
            // stops at 7 and the row is named COM3-COM8.
            size_t last = k;
            while (last + 1 < l.ports.size() && !l.ports[last + 1].present && l.ports[last + 1].path.empty())
                ++last;
            if (last > k)
                name += "-" + TerminalSafe(l.ports[last].name);
            PrintOut(FitColumns(name, 9) + " " + FitColumns("-", 27) + " " + FitColumns("no", 8) + " not present");
            // The loop's own increment then moves on to the first name after the run.
            k = last;
            continue;
        }
        const std::string access = r.present ? AccessText(CheckPortAccess(r.path)) : "";
        PrintOut(TrimRight(FitColumns(name, 9) + " " + FitColumns(r.path.empty() ? "-" : TerminalSafe(r.path), 27) + " "
                           + FitColumns(r.present ? "yes" : "no", 8) + " " + FitColumns(TerminalSafe(r.source), 15)
                           + " " + TerminalSafe(access)));
        if (r.device)
            PrintDetails(*r.device, "            ");
    }

    PrintOut("");
    if (l.others.empty()) {
        PrintOut("Other serial devices: none");
    } else {
        PrintOut("Other serial devices (give the path, the by-id name or usb:SERIAL to --port):");
        for (const auto& d : l.others) {
            PrintOut("  " + TerminalSafe(d.path) + (d.description.empty() ? "" : "  " + TerminalSafe(d.description)));
            PrintDetails(d, "    ");
            // Only what stands out is printed: a plain "yes" or an unknown answer is left out, but
            // a "yes" with a remark is shown.
            if (const std::string access = AccessText(CheckPortAccess(d.path)); !access.empty() && access != "yes")
                PrintOut("    access " + TerminalSafe(access));
        }
    }
    for (const auto& d : ConsoleSerialDevices())
        PrintOut("Skipped " + TerminalSafe(d.path)
                 + ": the system console is on it, so no COM name stands for it");
    return kExitOk;
}
