// The station's rules, driven as updater-cli station and the page drive
// them: each case is a script of what the driver saw, and what the rules
// asked for after each event.

#include "app/StationRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using Step = StationRules::Step;
using State = StationRules::State;
using Probe = StationRules::ProbeResult;

namespace {

// One event and what must follow it. `at` is seconds on the station's clock.
struct Event {
    // Names the StationRules call that the replay loop makes for this event. The tables fill the
    // fields by position, so a field added or moved here shifts the meaning of every row.
    enum Kind { Adapter, Room, Ended, Recorded, Probed, Waited, Stop, StationStopped } kind;
    bool ok = true;  // Adapter: present; Room, Recorded: ok
    double at = 0;   // Probed, Waited
    // A row that writes {} here gets the enumerator of value zero, not this default. That does no
    // harm in the rows of other kinds, because only Probed reads the field.
    Probe probe = Probe::Unanswered;
    StationRules::TransferEnd end{};
    std::string why; // Room, Recorded: the error
    Step next;       // the step asked for next
    std::string phase = {}; // when given, what the port shows
};

// The end of a transfer in which a device answered. In the cases this leads to Step::Record
// whatever the word, "cancelled" included; `failed` is set apart from the word, so a caller must
// pass both.
StationRules::TransferEnd Answered(const char* word, bool failed = false)
{
    return {true, false, false, "", word, failed};
}
// The end of a transfer that reached no device, so nothing is recorded. The parameters are not in
// the order of the struct: `fileRefused` comes first here but third there, after `gaveUp`.
// NoDevice("Not an update file", true) therefore blames the file, and a true third argument means
// that the probing was broken off.
StationRules::TransferEnd NoDevice(std::string why, bool fileRefused = false, bool gaveUp = false)
{
    return {false, gaveUp, fileRefused, std::move(why), "failed", true};
}

// One script, replayed from a new StationRules. `name` becomes part of the test's name, so it must
// be unique and made of letters and digits. `withRecord` decides whether CheckRecordRoom comes
// before Transfer; Step::Record follows an answered device either way.
struct Case {
    const char* name;
    bool withRecord;
    std::vector<Event> events;
};

// The road of one good device, up to its removal.
std::vector<Event> FlashOneAt(double t)
{
    // Six events, so in a failure's trace the first event that a case adds is "event 6". The phase
    // stays "opening the port" after the transfer ends and changes once the record is made. The
    // last wait ends at t and starts the first probe, which makes t the moment from which a silent
    // device's quiet is counted.
    return {
        {Event::Adapter, false, 0, {}, {}, {}, Step::Wait, "waiting for an adapter"},
        {Event::Waited, true, t, {}, {}, {}, Step::LookForAdapter},
        {Event::Adapter, true, 0, {}, {}, {}, Step::Transfer, "opening the port"},
        {Event::Ended, true, 0, {}, Answered("updated"), {}, Step::Record, "opening the port"},
        {Event::Recorded, true, 0, {}, {}, {}, Step::Wait, "updated: remove the device"},
        {Event::Waited, true, t, {}, {}, {}, Step::Probe},
    };
}

// Takes `a` by value, so the shared opening is extended in a copy and can be returned without
// touching the caller's list.
std::vector<Event> Then(std::vector<Event> a, const std::vector<Event>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Without a phase the replay checks just the next step, so a row names the phase where the text
// matters.
Event ProbedAt(double at, Probe probe, Step next, std::string phase = {})
{
    return {Event::Probed, true, at, probe, {}, {}, next, std::move(phase)};
}
// Step::Probe is the default because a wait between probes leads to the next one; a script that
// has already stopped passes Step::Stopped instead.
Event WaitedAt(double at, Step next = Step::Probe) { return {Event::Waited, true, at, {}, {}, {}, next}; }

// With a gone-after of 1 s, a silent device is gone when it has missed two probes and been quiet
// that long. In the first case the last answer is at 0.4: the miss at 1.3 is the second but comes
// after 0.9 s, the one at 1.6 after 1.2 s. A held line clears earlier misses: the miss at 0.8 no
// longer counts at 20.4, and 20.8 is just 0.8 s after the last held probe, so the device is given
// up at 21.2.
const std::vector<Case> kCases = {
    {"QuietForGoneAfterAndTwoProbesIsGone", false,
     Then(FlashOneAt(0), {ProbedAt(0.4, Probe::Answered, Step::Wait), WaitedAt(0.6),
                          ProbedAt(1.0, Probe::Unanswered, Step::Wait), WaitedAt(1.1),
                          // two unanswered in a row, but less than 1 s (gone-after) since the last answer
                          ProbedAt(1.3, Probe::Unanswered, Step::Wait, "updated: remove the device"), WaitedAt(1.4),
                          ProbedAt(1.6, Probe::Unanswered, Step::LookForAdapter, "waiting for an adapter")})},
    {"DeviceThatKeepsAnsweringIsNeverTakenForGone", false,
     Then(FlashOneAt(0), {ProbedAt(0.4, Probe::Answered, Step::Wait), WaitedAt(5), ProbedAt(10, Probe::Answered, Step::Wait),
                          WaitedAt(60), ProbedAt(100, Probe::Answered, Step::Wait, "updated: remove the device")})},
    {"OneUnansweredProbeAfterALongPauseIsNotGone", false,
     // A machine too busy to probe for a while: one miss is not enough.
     Then(FlashOneAt(0), {ProbedAt(30, Probe::Unanswered, Step::Wait), WaitedAt(30.2),
                          ProbedAt(30.6, Probe::Answered, Step::Wait), WaitedAt(31),
                          ProbedAt(31.4, Probe::Unanswered, Step::Wait)})},
    {"QuietIsCountedFromTheFirstProbeNotFromTheTransfer", false,
     Then(FlashOneAt(100), {ProbedAt(100.4, Probe::Unanswered, Step::Wait), WaitedAt(100.6),
                            ProbedAt(100.8, Probe::Unanswered, Step::Wait), WaitedAt(101.0),
                            ProbedAt(101.2, Probe::Unanswered, Step::LookForAdapter)})},
    // ModemManager opened the port and reads what the device answers: while
    // it is there no probe counts, and the quiet is counted from its leaving.
    {"LineHeldByAnotherProgramIsNeverTakenForGone", false,
     Then(FlashOneAt(0), {ProbedAt(0.4, Probe::Answered, Step::Wait), WaitedAt(0.6),
                          ProbedAt(0.8, Probe::Unanswered, Step::Wait), WaitedAt(1.0),
                          ProbedAt(1.2, Probe::Held, Step::Wait,
                                   "updated: remove the device; held by ModemManager (pid 812), waiting"),
                          WaitedAt(10), ProbedAt(20, Probe::Held, Step::Wait), WaitedAt(20.2),
                          ProbedAt(20.4, Probe::Unanswered, Step::Wait, "updated: remove the device"),
                          WaitedAt(20.6), ProbedAt(20.8, Probe::Unanswered, Step::Wait), WaitedAt(21.0),
                          ProbedAt(21.2, Probe::Unanswered, Step::LookForAdapter)})},
    {"HeldLineStillEndsWhenTheNodeGoes", false,
     Then(FlashOneAt(0), {ProbedAt(0.4, Probe::Held, Step::Wait), WaitedAt(0.6),
                          ProbedAt(0.6, Probe::Gone, Step::LookForAdapter, "waiting for an adapter")})},
    {"NodeGoneEndsTheWaitAtOnce", false,
     Then(FlashOneAt(0), {ProbedAt(0.4, Probe::Answered, Step::Wait), WaitedAt(0.6),
                          ProbedAt(0.6, Probe::Gone, Step::LookForAdapter, "waiting for an adapter")})},
    {"FailedDeviceIsShownAsFailedUntilRemoved", false,
     {{Event::Adapter, true, 0, {}, {}, {}, Step::Transfer},
      {Event::Ended, true, 0, {}, Answered("failed", true), {}, Step::Record},
      {Event::Recorded, true, 0, {}, {}, {}, Step::Wait, "failed: remove the device"}}},
    {"PortThatFailsIsShownThenTriedAgain", false,
     {{Event::Adapter, true, 0, {}, {}, {}, Step::Transfer},
      {Event::Ended, true, 0, {}, NoDevice("Can't open COM port"), {}, Step::Wait, "cannot use the port: Can't open COM port"},
      {Event::Waited, true, 2, {}, {}, {}, Step::LookForAdapter, "waiting for an adapter"}}},
    {"FileThatIsRefusedIsNamedAsTheFile", false,
     {{Event::Adapter, true, 0, {}, {}, {}, Step::Transfer},
      {Event::Ended, true, 0, {}, NoDevice("Not an update file", true), {}, Step::Wait,
       "cannot use the update file: Not an update file"}}},
    {"ProbingBrokenOffIsNoDevice", false,
     {{Event::Adapter, true, 0, {}, {}, {}, Step::Transfer},
      {Event::Ended, true, 0, {}, NoDevice("Update Cancelled - User Break", false, true), {}, Step::LookForAdapter,
       "waiting for an adapter"},
      {Event::Adapter, true, 0, {}, {}, {}, Step::Transfer},
      {Event::Ended, true, 0, {}, NoDevice(""), {}, Step::LookForAdapter}}},
    {"DeviceIsNotTouchedWithoutRoomForItsRecord", true,
     {{Event::Adapter, true, 0, {}, {}, {}, Step::CheckRecordRoom},
      {Event::Room, false, 0, {}, {}, "disk full", Step::StopStation},
      {Event::StationStopped, true, 0, {}, {}, {}, Step::Stopped, "stopped"}}},
    {"RecordThatCannotBeWrittenStopsTheStation", true,
     {{Event::Adapter, true, 0, {}, {}, {}, Step::CheckRecordRoom},
      {Event::Room, true, 0, {}, {}, {}, Step::Transfer, "opening the port"},
      {Event::Ended, true, 0, {}, Answered("updated"), {}, Step::Record},
      {Event::Recorded, false, 0, {}, {}, "disk full", Step::StopStation}}},
    {"BreakDuringATransferIsRecordedBeforeTheStop", false,
     {{Event::Adapter, true, 0, {}, {}, {}, Step::Transfer},
      {Event::Ended, true, 0, {}, Answered("cancelled"), {}, Step::Record},
      {Event::Stop, true, 0, {}, {}, {}, Step::Record},
      {Event::Recorded, true, 0, {}, {}, {}, Step::Stopped, "stopped"}}},
    {"RecordLostWhileStoppingIsStillSaid", true,
     // A break (or another port's lost record) came first: the loss is said all the same.
     {{Event::Adapter, true, 0, {}, {}, {}, Step::CheckRecordRoom},
      {Event::Room, true, 0, {}, {}, {}, Step::Transfer},
      {Event::Ended, true, 0, {}, Answered("cancelled"), {}, Step::Record},
      {Event::Stop, true, 0, {}, {}, {}, Step::Record},
      {Event::Recorded, false, 0, {}, {}, "disk full", Step::StopStation},
      {Event::Stop, true, 0, {}, {}, {}, Step::StopStation},
      {Event::StationStopped, true, 0, {}, {}, {}, Step::Stopped, "stopped"}}},
    {"StopWhileWaitingStopsAtOnce", false,
     Then(FlashOneAt(0), {{Event::Stop, true, 0, {}, {}, {}, Step::Stopped, "stopped"},
                          ProbedAt(5, Probe::Unanswered, Step::Stopped), WaitedAt(6, Step::Stopped)})},
    {"EventsForAnotherStepChangeNothing", false,
     {{Event::Recorded, true, 0, {}, {}, {}, Step::LookForAdapter},
      {Event::Ended, true, 0, {}, Answered("updated"), {}, Step::LookForAdapter},
      {Event::Adapter, true, 0, {}, {}, {}, Step::Transfer},
      {Event::Adapter, false, 0, {}, {}, {}, Step::Transfer}}},
};

// Adds nothing to the parameter. Its instantiated tests are listed under "Cases/StationRulesTest",
// which keeps them apart from the plain TEST of the same suite name below.
class StationRulesTest : public testing::TestWithParam<Case> {};

TEST_P(StationRulesTest, AsksForTheStepsOfItsRules)
{
    const Case& c = GetParam();
    // The 1 s here is the gone-after time on which the probe times in the table are built;
    // changing it invalidates them.
    StationRules rules(1s, c.withRecord);
    // A fixed base instead of the real clock, so the result does not depend on how fast the test
    // runs.
    const auto t0 = StationRules::Clock::time_point{} + 1h;
    // Turns a table time into a time point, 0.4 becoming t0 + 400 ms. The cast is explicit because
    // fractional seconds do not convert to whole clock ticks by themselves.
    const auto at = [&](double s) {
        return t0 + std::chrono::duration_cast<StationRules::Clock::duration>(std::chrono::duration<double>(s));
    };
    EXPECT_EQ(rules.Next(), Step::LookForAdapter);
    for (size_t k = 0; k < c.events.size(); ++k) {
        // Counts from 0. A wrong step does not end the replay, so later failures may just follow
        // from the first; start with the lowest event number.
        SCOPED_TRACE("event " + std::to_string(k));
        const Event& e = c.events[k];
        switch (e.kind) {
        case Event::Adapter: rules.Adapter(e.ok); break;
        case Event::Room: rules.RecordRoom(e.ok, e.why); break;
        case Event::Ended: rules.TransferEnded(e.end); break;
        case Event::Recorded: rules.Recorded(e.ok, e.why); break;
        // The holder's name is passed with every probe, whatever its result. The rules may show it
        // for Probe::Held alone: the unanswered probe at 20.4 expects the plain "updated: remove
        // the device" again.
        case Event::Probed: rules.Probed(e.probe, at(e.at), "ModemManager (pid 812)"); break;
        case Event::Waited: rules.Waited(at(e.at)); break;
        // Can arrive in the middle of another step. A wait turns into Stopped at once, while a
        // pending Record or StopStation stays the next step until its own result is reported.
        case Event::Stop: rules.Stop(); break;
        case Event::StationStopped: rules.StationStopped(); break;
        }
        EXPECT_EQ(rules.Next(), e.next);
        // An empty phase means that the row makes no claim about the text, not that the text
        // should be empty.
        if (!e.phase.empty()) {
            EXPECT_EQ(rules.Phase(), e.phase);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StationRulesTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StationRulesTest, WaitsAndNoticesSayWhatTheStationDoes)
{
    StationRules rules(5s, true);
    rules.Adapter(false);
    EXPECT_EQ(rules.Delay(), station::kPresenceInterval);
    // The default time point will do, as the wait for an adapter ends whatever the time.
    rules.Waited({});
    rules.Adapter(true);
    // The reason is passed in whole and must come back inside the notice, between what failed and
    // what becomes of the device and the station.
    rules.RecordRoom(false, "no room for the record in 'a.log'");
    EXPECT_EQ(rules.Notice(),
              "cannot record the update: no room for the record in 'a.log'; the device was not touched; the station stops");

    StationRules flashed(5s, false);
    flashed.Adapter(true);
    // The word "partial" does not raise the alert by itself in this call; the failure is told by
    // the second argument.
    flashed.TransferEnded(Answered("partial", true));
    flashed.Recorded(true, "");
    EXPECT_EQ(flashed.Delay(), station::kSettleTime);
    EXPECT_EQ(flashed.Shown(), State::ToRemove);
    EXPECT_TRUE(flashed.Alert());
    // Ends the settle time. After the first probe is answered, the delay is the shorter or longer
    // pause between probes, no longer the one that follows a transfer.
    flashed.Waited({});
    flashed.Probed(Probe::Answered, {});
    EXPECT_EQ(flashed.Delay(), station::kGoneProbeInterval);

    StationRules failing(5s, false);
    failing.Adapter(true);
    // A port that fails is neither recorded nor waited on for removal: the state is Unusable and
    // the delay is the retry interval.
    failing.TransferEnded(NoDevice("Can't open COM port"));
    EXPECT_EQ(failing.Delay(), station::kRetryInterval);
    EXPECT_EQ(failing.Shown(), State::Unusable);
}

TEST(StationTotalsTest, RateOnlyAfterAFewDevicesOrMinutes)
{
    // A fixed moment well past the epoch; PerHour takes the current time as an argument, so no
    // real waiting is needed.
    const auto start = std::chrono::system_clock::time_point{} + 1000h;
    StationTotals t;
    EXPECT_FALSE(t.PerHour(start + 1h));
    // Added before the device that started 10 s earlier. Were the first one added taken as the
    // beginning, the rate at 6 minutes would be 2 devices in 350 s, about 20.6 and not 20.
    t.Add(StationTotals::Result::Updated, start + 10s); // the earliest start counts, whatever the order
    t.Add(StationTotals::Result::Failed, start);
    EXPECT_FALSE(t.PerHour(start + 4min));
    // Two devices in 6 minutes, a tenth of an hour, make 20 an hour. At 4 minutes the same two
    // give no rate yet.
    EXPECT_DOUBLE_EQ(*t.PerHour(start + 6min), 20.0);
    t.Add(StationTotals::Result::BrokenOff, start + 20s);
    // The third device brings a rate after a single minute: 3 in a sixtieth of an hour is 180. A
    // broken-off transfer counts as a device here.
    EXPECT_DOUBLE_EQ(*t.PerHour(start + 1min), 180.0);
    // Checks three counters at once: with three devices added, 111 comes out only if each counter
    // is 1.
    EXPECT_EQ(t.updated + 10 * t.failed + 100 * t.brokenOff, 111u);
}

} // namespace
