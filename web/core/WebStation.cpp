// Device after device on the page: the loop of cli/Station.cpp's RunPort with
// the page's means. The adapter is there when the browser lists a granted
// port of the station's USB identity (a new port object after a replug is
// taken without a chooser); a flashed device has gone when its port went (a
// disconnect event) or its line stayed quiet to probes (GoneProbe).

#include "web/core/WebStation.h"

#include "app/StationRules.h"
#include "app/UpdaterDlg.h"
#include "record/TransferRecord.h"
#include "runner/ExitStatus.h"
#include "serial/SerialPort.h"
#include "terminal/Signals.h"
#include "terminal/Text.h"
#include "transfer/GoneProbe.h"
#include "web/core/WebFrontEnd.h"
#include "web/core/WebRecord.h"
#include "web/core/WebSuspend.h"

#include <algorithm>
#include <emscripten.h>
#include <optional>

// clang-format off
EM_ASYNC_JS(int, web_record_room, (char* buffer, int size), {
    const why = await Module.web.recordRoom();
    stringToUTF8(why, buffer, size);
    return lengthBytesUTF8(why);
});
EM_ASYNC_JS(int, web_keep_record, (const char* line, char* buffer, int size), {
    const why = await Module.web.keepRecord(UTF8ToString(line));
    stringToUTF8(why, buffer, size);
    return lengthBytesUTF8(why);
});
// The index of the station's port in the page's list, -1 while none is there.
EM_ASYNC_JS(int, web_station_find_port, (), {
    return await Module.web.station.findPort();
});
// Whether the port the last transfer used is still there.
EM_JS(int, web_station_same_port, (), {
    return Module.web.station.samePort() ? 1 : 0;
});
EM_JS(int, web_station_stopping, (), {
    return Module.web.station.stopping() ? 1 : 0;
});
// Sleeps, cut short when the station stops.
EM_ASYNC_JS(void, web_station_sleep, (int ms), {
    await Module.web.station.sleep(ms);
});
EM_JS(void, web_station_show, (int state, const char* phase, int alert), {
    Module.web.station.show(state, UTF8ToString(phase), !!alert);
});
EM_JS(void, web_station_outcome, (const char* text, int failed, int updated, int failedCount, int brokenOff,
                                  double perHour), {
    Module.web.station.outcome(UTF8ToString(text), !!failed, { updated, failed: failedCount, brokenOff,
        perHour: perHour < 0 ? null : perHour });
});
// clang-format on

namespace {

// What a call that says why wrote (cut to the buffer when longer).
std::string TakeText(int length, const char* buffer)
{
    return length > 0 ? std::string(buffer) : std::string();
}

std::string OneLine(std::string text)
{
    text = WithoutLineEnd(text);
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

} // namespace

std::string WebRecordRoom()
{
    char why[512] = {};
    const int length = web_record_room(why, sizeof why);
    CountWebSuspension();
    return TakeText(length, why);
}

bool WebKeepRecord(const std::string& line, std::string& why)
{
    char text[512] = {};
    const int length = web_keep_record(line.c_str(), text, sizeof text);
    CountWebSuspension();
    why = TakeText(length, text);
    return why.empty();
}

void RunWebStation(double goneAfterSeconds)
{
    using Clock = StationRules::Clock;
    using Step = StationRules::Step;
    WebFrontEnd& ui = WebFront();
    CUpdaterDlg& dlg = WebDlg();
    StationRules rules(std::chrono::duration<double>(goneAfterSeconds), true);
    StationTotals totals;
    TransferRecord last;             // the transfer's, until recorded
    std::optional<CSerialPort> line; // open while a flashed device is probed
    std::optional<GoneProbe> probe;
    ui.SetStationMode(true);
    for (;;) {
        if (web_station_stopping())
            rules.Stop();
        if (rules.Shown() != StationRules::State::ToRemove) {
            probe.reset(); // closes the line
            line.reset();
        }
        web_station_show(static_cast<int>(rules.Shown()), rules.Phase().c_str(), rules.Alert());
        std::string error;
        switch (rules.Next()) {
        case Step::LookForAdapter: {
            // The page selects the port it found: the transfer opens the selection.
            const int index = web_station_find_port();
            CountWebSuspension();
            rules.Adapter(index >= 0);
            break;
        }
        case Step::CheckRecordRoom:
            error = WebRecordRoom();
            rules.RecordRoom(error.empty(), error);
            break;
        case Step::Transfer: {
            ui.StartTransfer();
            const auto start = std::chrono::system_clock::now();
            dlg.OnUpdate();
            const TransferSeen& seen = ui.Seen();
            last = PageRecord(dlg, seen, dlg.m_strPortName, start, std::chrono::system_clock::now());
            StationRules::TransferEnd end;
            end.deviceAnswered = seen.deviceAnswered;
            end.gaveUp = ui.GaveUp();
            end.fileRefused
                = seen.ending == TransferEnding::LoadFailed || seen.ending == TransferEnding::SignatureRefused;
            end.why = OneLine(seen.lastMessage);
            end.word = last.outcome;
            end.failed = last.exitStatus != kExitOk && last.exitStatus != kExitUserBreak;
            rules.TransferEnded(end);
            break;
        }
        case Step::Record: {
            totals.Add(last.exitStatus == kExitOk              ? StationTotals::Result::Updated
                           : last.exitStatus == kExitUserBreak ? StationTotals::Result::BrokenOff
                                                               : StationTotals::Result::Failed,
                       last.start);
            const double seconds = std::chrono::duration<double>(last.end - last.start).count();
            const auto perHour = totals.PerHour(std::chrono::system_clock::now());
            const bool failed = last.exitStatus != kExitOk && last.exitStatus != kExitUserBreak;
            const bool kept = WebKeepRecord(LogLine(last), error);
            web_station_outcome((last.outcome + " in " + FormatDuration(seconds)
                                 + (last.message.empty() ? "" : ": " + OneLine(last.message)))
                                    .c_str(),
                                failed, totals.updated, totals.failed, totals.brokenOff, perHour.value_or(-1));
            rules.Recorded(kept, error);
            break;
        }
        case Step::Probe: {
            auto answeredAt = Clock::now();
            if (!web_station_same_port()) {
                rules.Probed(StationRules::ProbeResult::Gone, answeredAt);
                break;
            }
            if (!probe) {
                line.emplace();
                probe.emplace(dlg.m_strPortName, *line);
            }
            const auto result = probe->Probe(answeredAt);
            rules.Probed(result, result == StationRules::ProbeResult::Answered ? answeredAt : Clock::now());
            break;
        }
        case Step::Wait:
            web_station_sleep(
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(rules.Delay()).count()));
            CountWebSuspension();
            rules.Waited(Clock::now());
            break;
        case Step::StopStation:
            web_station_outcome(rules.Notice().c_str(), 1, totals.updated, totals.failed, totals.brokenOff, -1);
            rules.StationStopped();
            break;
        case Step::Stopped:
            web_station_show(static_cast<int>(rules.Shown()), rules.Phase().c_str(), 0);
            ui.SetStationMode(false);
            return;
        }
    }
}
