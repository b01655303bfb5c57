#include "app/UpdaterDlg.h"
#include "app/Process.h"
#include "cli/Args.h"
#include "cli/Files.h"
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/Signals.h"
#include "cli/TerminalFrontEnd.h"
#include "cli/Text.h"
#include "transfer/Messages.h"
#include "updatefile/Sha256.h"
#include "serial/PortNames.h"

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <sstream>

namespace {

constexpr std::array kFlashOptions{
    OptionDef{"port", 'p', true},   OptionDef{"wait", 'w', true}, OptionDef{"json", 'j', false},
    OptionDef{"quiet", 'q', false}, OptionDef{"log", 'l', true},  OptionDef{"help", 'h', false},
};

// "COM1" to "COM8" (any letter case) give the dialog's selection 0 to 7.
// Higher COM numbers are opened by name, under the same rule that resolves
// every COM name; anything else is a device path.
struct PortChoice {
    int selection = 0;
    std::string overridePath; // a device path or COM name instead of the selection
    std::string shown;        // how messages name the port
};

std::optional<PortChoice> ParsePort(const std::string& text, std::string& error)
{
    if (text.empty()) {
        error = "--port needs a port name: COM1 to COM8 or a device path";
        return std::nullopt;
    }
    const int n = ComPortNumber(text);
    if (n < 0) {
        error = "'" + text + "' is not a COM port: COM names count from COM1; or give a device path such as /dev/ttyUSB0";
        return std::nullopt;
    }
    if (n == 0)
        return PortChoice{0, text, text};
    const std::string name = "COM" + std::to_string(n);
    if (n <= kComPorts)
        return PortChoice{n - 1, "", name};
    return PortChoice{0, name, name};
}

std::optional<double> ParseSeconds(const std::string& text)
{
    double value = 0;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(text.data(), last, value);
    if (ec != std::errc() || end != last || !std::isfinite(value) || value <= 0 || value > 1e7)
        return std::nullopt;
    return value;
}

std::string FormatSeconds(double seconds)
{
    std::ostringstream s;
    s << seconds;
    return s.str();
}

// What became of a target, as one word.
const char* RowState(const TerminalFrontEnd::Row& row)
{
    if (row.text == kRowComplete)
        return "updated";
    if (row.text == kRowCancelled)
        return "cancelled";
    return row.started ? "incomplete" : "not started";
}

// The one JSON document of --json; the fields are listed in the flash help.
std::string JsonReport(const std::string& file, const std::string& sha256, const std::string& port,
                       const std::string& device, const TerminalFrontEnd& ui, const CUpdaterDlg& dlg,
                       const std::string& message, double elapsed, int status)
{
    std::ostringstream j;
    j << "{\"file\":" << JsonQuote(file) << ",\"sha256\":" << JsonOrNull(sha256) << ",\"port\":" << JsonQuote(port)
      << ",\"device\":" << JsonOrNull(device) << ",\"targets\":[";
    const auto& rows = ui.Rows();
    for (size_t k = 0; k < rows.size(); ++k) {
        const auto& row = rows[k];
        j << (k ? "," : "") << "{\"id\":" << (k < MAX_TARGETS ? dlg.m_nTargetId[k] : 0)
          << ",\"description\":" << JsonQuote(WithoutLineEnd(row.description)) << ",\"state\":\"" << RowState(row)
          << "\",\"shown\":" << JsonQuote(row.text) << ",\"bytes_acknowledged\":" << row.acked
          << ",\"bytes_total\":" << (row.blockSize ? std::to_string(row.blockSize) : std::string("null")) << "}";
    }
    j << "],\"targets_updated\":" << dlg.m_nTargetsUpdated << ",\"targets_declared\":" << dlg.m_nTargets
      << ",\"messages\":[";
    bool first = true;
    for (const auto& m : ui.Messages()) {
        j << (first ? "" : ",") << JsonQuote(m);
        first = false;
    }
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.3f", elapsed);
    j << "],\"message\":" << JsonQuote(message) << ",\"elapsed_seconds\":" << secs
      << ",\"exit_status\":" << status << "}";
    return j.str();
}

// "2026-12-14T13:20:01.123Z"
std::string UtcTime(std::chrono::system_clock::time_point t)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    const std::tm* utc = std::gmtime(&seconds);
    char text[96] = "";
    if (utc)
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc->tm_year + 1900, utc->tm_mon + 1,
                      utc->tm_mday, utc->tm_hour, utc->tm_min, utc->tm_sec, static_cast<int>(ms % 1000));
    return text;
}

// One line of --log: what was sent where, when, and how it ended.
struct LogRecord {
    std::chrono::system_clock::time_point start, end;
    std::string port, device, file, sha256, message;
    uint64_t fileSize = 0;
    int status = 0;

    std::string Line(const TerminalFrontEnd& ui, const CUpdaterDlg& dlg) const
    {
        std::string j = "{\"start\":" + JsonQuote(UtcTime(start)) + ",\"end\":" + JsonQuote(UtcTime(end))
                        + ",\"host\":" + JsonOrNull(HostName()) + ",\"port\":" + JsonQuote(port)
                        + ",\"device\":" + JsonOrNull(device) + ",\"usb_serial\":null,\"file\":" + JsonQuote(file)
                        + ",\"file_size\":" + std::to_string(fileSize) + ",\"sha256\":" + JsonOrNull(sha256)
                        + ",\"targets\":[";
        const auto& rows = ui.Rows();
        for (size_t k = 0; k < rows.size(); ++k) {
            j += std::string(k ? "," : "") + "{\"id\":" + std::to_string(k < MAX_TARGETS ? dlg.m_nTargetId[k] : 0)
                 + ",\"description\":" + JsonQuote(WithoutLineEnd(rows[k].description)) + ",\"bytes\":" + std::to_string(rows[k].acked)
                 + ",\"outcome\":\"" + RowState(rows[k]) + "\"}";
        }
        return j + "],\"message\":" + JsonQuote(message) + ",\"exit_status\":" + std::to_string(status) + "}\n";
    }
};

ProgressMode ChooseProgressMode(bool quiet)
{
    if (quiet)
        return ProgressMode::None;
    return IsLiveTerminal(stderr) ? ProgressMode::Live : ProgressMode::Plain;
}

} // namespace

int RunFlash(const std::vector<std::string>& args)
{
    ParsedArgs opts;
    if (auto error = ParseArgs(args, kFlashOptions, opts))
        return UsageError("flash", *error);
    if (opts.Has("help")) {
        PrintHelp(kFlashHelp);
        return kExitOk;
    }
    if (opts.positionals.size() != 1)
        return UsageError("flash", opts.positionals.empty() ? "no update file given"
                                                            : "give one update file, not " + std::to_string(opts.positionals.size()));
    const auto portText = opts.Get("port");
    if (!portText)
        return UsageError("flash", "no port given: add --port COM1 to COM8, or --port with a device path");
    std::string error;
    const auto port = ParsePort(*portText, error);
    if (!port)
        return UsageError("flash", error);
    std::optional<double> waitSeconds;
    if (auto w = opts.Get("wait")) {
        waitSeconds = ParseSeconds(*w);
        if (!waitSeconds)
            return UsageError("flash", "--wait needs a number of seconds above 0, not '" + *w + "'");
    }
    const std::string& file = opts.positionals[0];

    const bool json = opts.Has("json");
    const std::optional<std::string> logPath = opts.Get("log");
    if (logPath && logPath->empty())
        return UsageError("flash", "--log needs a file name");
    if (logPath) {
        // A log that cannot be written is found out before the device is touched.
        std::string error;
        if (!AppendLine(*logPath, "", error))
            return UsageError("flash", error);
    }
    // Named by its digest as it was when the update began.
    uint64_t fileSize = 0;
    const std::string sha256 = json || logPath ? FileSha256(file, &fileSize).value_or("") : std::string();

    TerminalFrontEnd ui(ChooseProgressMode(opts.Has("quiet")));
    // With --json, standard output holds the one document and nothing else.
    ui.SetPrintMessages(!json);
    CSerialPort serial;
    CUpdaterDlg dlg(ui, &serial);
    ui.Attach(dlg);
    ui.SetFileField(file);
    ui.SetPortSelection(port->selection);
    dlg.m_strPortOverride = port->overridePath;
    if (waitSeconds)
        ui.SetSyncLimit(std::chrono::duration_cast<TerminalFrontEnd::Clock::duration>(
            std::chrono::duration<double>(*waitSeconds)));

    LogRecord record;
    record.start = std::chrono::system_clock::now();
    const auto started = TerminalFrontEnd::Clock::now();
    {
        BreakSignals signals;
        dlg.OnUpdate();
    }
    const double elapsed = std::chrono::duration<double>(TerminalFrontEnd::Clock::now() - started).count();
    ui.Finish();

    const auto& messages = ui.Messages();
    const std::string lastMessage = messages.empty() ? std::string() : messages.back();
    const std::string portName = dlg.m_strPortName.empty() ? port->shown : dlg.m_strPortName;
    std::string finalMessage = lastMessage;
    int status = kExitFailure;
    if (ui.SyncLimitReached() && dlg.m_strStatus == kStatusUserBreak) {
        finalMessage = "No answer from the device on " + port->shown + " within " + FormatSeconds(*waitSeconds)
                       + " s: check the cable and that the device was switched off and on.";
        if (!json)
            ui.PrintLine(TerminalSafeLines(finalMessage));
    } else if (dlg.m_strStatus == kStatusUserBreak) {
        finalMessage = dlg.m_strStatus;
        status = kExitUserBreak;
    } else if (!messages.empty() && lastMessage == SuccessText(dlg.m_nTargetsUpdated, dlg.m_nTargets)) {
        status = static_cast<unsigned>(dlg.m_nTargetsUpdated) >= dlg.m_nTargets ? kExitOk : kExitPartial;
    }

    // The device that was opened; before an open, the one the name stands for.
    std::string device = serial.DevicePath();
    if (device.empty())
        device = ResolvePortName(port->overridePath.empty() ? port->shown : port->overridePath);
    if (logPath) {
        record.end = std::chrono::system_clock::now();
        record.port = port->shown;
        record.device = device;
        record.file = file;
        record.fileSize = fileSize;
        record.sha256 = sha256;
        record.message = finalMessage;
        record.status = status;
        std::string error;
        if (!AppendLine(*logPath, record.Line(ui, dlg), error)) {
            // The update's record is part of the job: its loss is not a success.
            std::fprintf(stderr, "updater-cli flash: %s\n", error.c_str());
            if (status == kExitOk)
                status = kExitFailure;
        }
    }
    if (json) {
        PrintOut(JsonReport(file, sha256, port->shown, device, ui, dlg, finalMessage, elapsed, status));
    }
    return status;
}
