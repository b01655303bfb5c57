#include "app/StationRules.h"

#include <utility>

using namespace station;

StationRules::StationRules(std::chrono::duration<double> goneAfter, bool withRecord)
    : m_goneAfter(goneAfter), m_withRecord(withRecord)
{
    LookForAdapter();
}

void StationRules::Show(State state, std::string phase, bool alert)
{
    m_state = state;
    m_phase = std::move(phase);
    m_alert = alert;
}

void StationRules::LookForAdapter()
{
    Show(State::Waiting, "waiting for an adapter");
    m_step = Step::LookForAdapter;
}

void StationRules::Wait(Clock::duration delay, Step then)
{
    m_delay = delay;
    m_afterWait = then;
    m_step = Step::Wait;
}

void StationRules::StopStation(const std::string& why)
{
    // Without its record the station cannot go on: the line must know what it flashed.
    m_notice = "cannot record the update: " + why + "; the station stops";
    m_step = Step::StopStation;
}

void StationRules::Adapter(bool present)
{
    if (m_step != Step::LookForAdapter)
        return;
    if (!present) {
        Wait(kPresenceInterval, Step::LookForAdapter);
        return;
    }
    // A device is touched only when its record can be written.
    if (m_withRecord) {
        m_step = Step::CheckRecordRoom;
        return;
    }
    Show(State::Opening, "opening the port");
    m_step = Step::Transfer;
}

void StationRules::RecordRoom(bool ok, const std::string& why)
{
    if (m_step != Step::CheckRecordRoom)
        return;
    if (!ok) {
        StopStation(why + "; the device was not touched");
        return;
    }
    Show(State::Opening, "opening the port");
    m_step = Step::Transfer;
}

void StationRules::TransferEnded(const TransferEnd& end)
{
    if (m_step != Step::Transfer)
        return;
    if (end.deviceAnswered) {
        // The transfer's own line stays shown until its outcome is recorded.
        m_step = Step::Record;
        m_recordedWord = end.word;
        m_recordedFailed = end.failed;
        return;
    }
    // Nobody answered: the adapter went, or the station broke the probing
    // off. Not a device.
    if (end.why.empty() || end.gaveUp) {
        LookForAdapter();
        return;
    }
    // The port or the file failed: tried again a little later, its reason
    // shown meanwhile. The loader's messages are about the file, not the port.
    Show(State::Unusable, (end.fileRefused ? "cannot use the update file: " : "cannot use the port: ") + end.why);
    Wait(kRetryInterval, Step::LookForAdapter);
}

void StationRules::Recorded(bool ok, const std::string& why)
{
    if (m_step != Step::Record)
        return;
    if (!ok) {
        StopStation(why);
        return;
    }
    if (m_stopAfterRecord) {
        m_step = Step::Stopped;
        Stop();
        return;
    }
    // A device that failed and still answers is waited for until it is
    // taken away: it is never flashed twice by accident.
    Show(State::ToRemove, m_recordedWord + ": remove the device", m_recordedFailed);
    Wait(kSettleTime, Step::Probe);
}

void StationRules::Waited(Clock::time_point now)
{
    if (m_step != Step::Wait)
        return;
    if (m_afterWait == Step::LookForAdapter) {
        LookForAdapter();
        return;
    }
    m_step = Step::Probe;
    if (!m_probing) {
        // The first probe after the settle time: the quiet is counted from here.
        m_probing = true;
        m_lastAnswer = now;
        m_unanswered = 0;
    }
}

void StationRules::Probed(ProbeResult result, Clock::time_point at, const std::string& heldBy)
{
    if (m_step != Step::Probe)
        return;
    if (result == ProbeResult::Gone) {
        m_probing = false;
        LookForAdapter();
        return;
    }
    // A line another program reads tells nothing of the device: its quiet
    // counts from when the line is ours alone again.
    if (result == ProbeResult::Held) {
        Show(State::ToRemove, m_recordedWord + ": remove the device; held by " + heldBy + ", waiting", m_recordedFailed);
        m_lastAnswer = at;
        m_unanswered = 0;
        Wait(kGoneProbeInterval, Step::Probe);
        return;
    }
    Show(State::ToRemove, m_recordedWord + ": remove the device", m_recordedFailed);
    if (result == ProbeResult::Answered) {
        m_lastAnswer = at;
        m_unanswered = 0;
    } else {
        ++m_unanswered;
    }
    // Gone: the line stayed quiet to probes for the gone-after time (the
    // device was switched off or has left its loader). Only an ACK counts as
    // an answer: a talkative device cannot keep the station waiting.
    if (m_unanswered >= kUnansweredProbes && at - m_lastAnswer >= m_goneAfter) {
        m_probing = false;
        LookForAdapter();
        return;
    }
    Wait(kGoneProbeInterval, Step::Probe);
}

void StationRules::Stop()
{
    // A transfer that ended is recorded first, a broken-off one too.
    if (m_step == Step::Record) {
        m_stopAfterRecord = true;
        return;
    }
    // A record that was lost is said, whatever else stops the station.
    if (m_step == Step::StopStation)
        return;
    Show(State::Stopped, "stopped");
    m_step = Step::Stopped;
}

void StationRules::StationStopped()
{
    if (m_step != Step::StopStation)
        return;
    Show(State::Stopped, "stopped");
    m_step = Step::Stopped;
}

// Devices per hour mean something only after a few devices, or minutes.
constexpr unsigned kDevicesForRate = 3;
constexpr auto kTimeForRate = std::chrono::minutes(5);

void StationTotals::Add(Result result, std::chrono::system_clock::time_point start)
{
    switch (result) {
    case Result::Updated:
        ++updated;
        break;
    case Result::Failed:
        ++failed;
        break;
    case Result::BrokenOff:
        ++brokenOff;
        break;
    }
    if (!firstStart || start < *firstStart)
        firstStart = start;
}

std::optional<double> StationTotals::PerHour(std::chrono::system_clock::time_point now) const
{
    const unsigned devices = Devices();
    if (!firstStart || devices == 0 || (devices < kDevicesForRate && now - *firstStart < kTimeForRate))
        return std::nullopt;
    const double hours = std::chrono::duration<double>(now - *firstStart).count() / 3600;
    return hours > 0 ? devices / hours : 0.0;
}
