#pragma once

#include "transfer/Protocol.h"

#include <chrono>
#include <optional>
#include <string>

// A station flashes one device after another on a port: it waits for a
// device, flashes it, records it and waits until that device has gone, so
// that no device is flashed twice by accident. These are its rules, apart
// from any thread, clock, port or screen: whoever drives a station
// (updater-cli station, the page) does the step Next() names, tells how it
// went, and the same events give the same steps.
//
//   Next()            the driver does                  then tells
//   LookForAdapter    is the port's device node there? Adapter(present)
//   CheckRecordRoom   can the log take one more record? RecordRoom(ok, why)
//   Transfer          one transfer, probing included   TransferEnded(end)
//   Record            count, report and log the outcome Recorded(ok, why)
//   Probe             ask the flashed device (GoneProbe) Probed(result, at)
//   Wait              sleep for Delay()                Waited(now)
//   StopStation       say Notice(); every port stops   StationStopped()
//   Stopped           nothing more
//
// Stop() (a break, another port stopped the station) may come between any
// two steps: Next() is Stopped from then on, once a transfer that ended has
// been recorded and a record that could not be written has been said.
class StationRules {
public:
    using Clock = std::chrono::steady_clock;

    enum class Step { LookForAdapter, CheckRecordRoom, Transfer, Record, Probe, Wait, StopStation, Stopped };

    // What the port shows while no transfer is drawn.
    enum class State {
        Waiting,  // for an adapter, or for a device to answer
        Opening,  // a transfer runs (its own line is shown once it shows something)
        Unusable, // the port or the update file failed; tried again soon
        ToRemove, // flashed: waiting until the device has gone
        Stopped,
    };

    // How a transfer ended, as far as the rules care.
    struct TransferEnd {
        bool deviceAnswered = false; // the probing ended with an answer: a device took part
        bool gaveUp = false;         // the driver broke the probing off (the adapter went)
        bool fileRefused = false;    // the loader refused the update file
        std::string why;             // its message on one line; empty when it said none
        std::string word;            // the outcome in a word: "updated", "partial", "failed", ...
        bool failed = false;         // neither a success nor a user break
    };

    enum class ProbeResult {
        Answered,   // an ACK came: the device is still there
        Unanswered, // nothing, or anything but an ACK
        Gone,       // the node went, another took its place, or the port can no longer be used
        Held,       // not asked: another program has the line open and may take the answer
    };

    // `goneAfter`: how long a line must stay quiet to probes before its device
    // counts as gone. `withRecord`: each device needs room for its record
    // before it is touched.
    StationRules(std::chrono::duration<double> goneAfter, bool withRecord);

    Step Next() const { return m_step; }
    // For Step::Wait: how long.
    Clock::duration Delay() const { return m_delay; }
    // For Step::StopStation: the line that says why.
    const std::string& Notice() const { return m_notice; }

    State Shown() const { return m_state; }
    const std::string& Phase() const { return m_phase; }
    bool Alert() const { return m_alert; } // the phase follows a failure

    void Adapter(bool present);
    void RecordRoom(bool ok, const std::string& why);
    void TransferEnded(const TransferEnd& end);
    void Recorded(bool ok, const std::string& why);
    // `at`: when the last answer came (Answered), or now. `heldBy`: for
    // Held, who has the line open ("ModemManager (pid 812)").
    void Probed(ProbeResult result, Clock::time_point at, const std::string& heldBy = {});
    void Waited(Clock::time_point now);
    // After StopStation: Notice() was said and every port is told to stop.
    void StationStopped();
    void Stop();

private:
    void Show(State state, std::string phase, bool alert = false);
    void LookForAdapter();
    void Wait(Clock::duration delay, Step then);
    void StopStation(const std::string& why);

    const std::chrono::duration<double> m_goneAfter;
    const bool m_withRecord;
    Step m_step = Step::LookForAdapter;
    Step m_afterWait = Step::LookForAdapter;
    Clock::duration m_delay{};
    std::string m_notice;
    State m_state = State::Waiting;
    std::string m_phase;
    bool m_alert = false;
    // The outcome recorded last, for the phase while its device is removed.
    std::string m_recordedWord;
    bool m_recordedFailed = false;
    bool m_stopAfterRecord = false;
    // While a flashed device is probed:
    bool m_probing = false;
    Clock::time_point m_lastAnswer;
    int m_unanswered = 0;
};

// The rules' times.
namespace station {
// How often a missing adapter is looked for.
inline constexpr auto kPresenceInterval = std::chrono::milliseconds(250);
// How long a port that failed shows why before it is tried again.
inline constexpr auto kRetryInterval = std::chrono::seconds(2);
// Between a transfer's end and the first probe: the device takes the last
// bytes first. (Opening a pseudo-terminal again at once can lose what its
// other side has not read yet.)
inline constexpr auto kSettleTime = std::chrono::milliseconds(500);
// The pause between two probes of a flashed device.
inline constexpr auto kGoneProbeInterval = std::chrono::milliseconds(200);
// One probe's reply waits up to the read time-out of one byte (twice
// REPLY_TIMEOUT), then the pause: a device that is still there is seen at
// most this far apart, so the gone-after time must be longer.
inline constexpr double kProbeRoundSeconds = 2 * REPLY_TIMEOUT / 1000.0 + kGoneProbeInterval.count() / 1000.0;
inline constexpr double kMinGoneAfterSeconds = 0.5;
static_assert(kMinGoneAfterSeconds > kProbeRoundSeconds);
inline constexpr double kDefaultGoneAfterSeconds = 5;
// A device is gone only after this many probes in a row went unanswered, so
// a machine too busy to probe on time does not take a device for gone.
inline constexpr int kUnansweredProbes = 2;
} // namespace station

// What a station's devices came to, and how fast they come.
struct StationTotals {
    enum class Result { Updated, Failed, BrokenOff };

    unsigned updated = 0, failed = 0, brokenOff = 0;
    std::optional<std::chrono::system_clock::time_point> firstStart; // of the first device's transfer

    void Add(Result result, std::chrono::system_clock::time_point start);
    unsigned Devices() const { return updated + failed + brokenOff; }
    // Devices per hour, once a few devices or minutes have passed (before, a
    // rate means nothing).
    std::optional<double> PerHour(std::chrono::system_clock::time_point now) const;
};
