// The transfer driver against an in-memory device or a scripted port: exact
// orders of writes and reads, what the user sees, and the guards against
// malformed data sections. No time passes here; the pty tests cover the line.

#include "ScriptedPort.h"
#include "SimFaults.h"
#include "UpdateFiles.h"

#include "app/UpdaterDlg.h"
#include "sim/Simulator.h"
#include "support/FakeFrontEnd.h"
#include "support/TempDir.h"
#include "support/WorkedExample.h"
#include "transfer/Protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

using namespace updfiles;

namespace {

// Remembers RecordAcknowledged, which the plain fake ignores.
class RateFrontEnd : public FakeFrontEnd {
public:
    // One entry per call, as (row, bytes acknowledged so far, block size). The byte counts include
    // each record's two length bytes, so a record with 8 data bytes adds 10.
    std::vector<std::tuple<int, size_t, size_t>> acks;
    void RecordAcknowledged(int row, size_t acked, size_t blockSize) override
    {
        acks.emplace_back(row, acked, blockSize);
    }
};

// One dialog with a device in memory.
struct MemoryRig {
    // The port is built on the rig's own device, so what the dialog writes reaches the simulator
    // directly and its session can be inspected after the run.
    explicit MemoryRig(sim::DeviceOptions options = {}) : device(std::move(options)), port(device) {}

    // Saves the text as the update file and presses the update button on it. OnUpdate carries the
    // transfer to its end before it returns, so trace, screen and device can be checked straight
    // afterwards. A test that wants faults or pump hooks has to set them up before this call.
    void Run(const std::string& fileText)
    {
        path = dir.Write("update.upd", fileText);
        ui.fieldFileName = path;
        ui.dlg = &dlg;
        dlg.OnUpdate();
    }

    // The trace from the first write after READY on.
    std::vector<std::string> TraceAfterStart() const
    {
        // The trace is held in a local so that the searched range and the copied range belong to
        // the same vector.
        const auto trace = port.Trace();
        // The first "r 88" is the READY reply. It is left out of the result, and a run that never
        // got READY gives an empty list, which differs from a run that stopped at once, whose list
        // still holds "close".
        auto it = std::find(trace.begin(), trace.end(), "r 88");
        return it == trace.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, trace.end());
    }

    // The text contains the path, which is empty until Run has written the file, so call this
    // after Run.
    std::string WrongFormat() const { return "Update Cancelled - wrong fileformat in " + path + "."; }

    // The state each ending has to leave behind, whether success, failure or break: port and file
    // closed, busy flag cleared and the screen back in idle mode. OnUpdate breaks off a running
    // transfer when pressed again, so a busy flag left set would turn the next start into a break.
    void ExpectEndedClosed() const
    {
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(dlg.m_pFile, nullptr);
        EXPECT_FALSE(dlg.m_bBusy);
        EXPECT_TRUE(ui.idle);
    }

    // The order of these members matters. The port refers to the device, and the dialog refers to
    // the front end and the port, so each must be declared after what it uses. Destruction runs
    // the other way round, so the dialog goes first and the directory with the file last.
    TempDir dir;
    RateFrontEnd ui;
    sim::Device device;
    sim::MemorySerialPort port;
    CUpdaterDlg dlg{ui, &port};
    std::string path;
};

// Turns string literals into the vector type that the traces and event lists have, so that a whole
// sequence is compared in one step and a failure prints both sides.
std::vector<std::string> Lines(std::initializer_list<const char*> lines) { return {lines.begin(), lines.end()}; }

// The front end's PortAdvice in the box, on a line after the ending's text,
// where the port could not be opened or the device did not answer.
const std::string kAdvice = "COM1: a finding of the doctor.";
bool AsksForAdvice(TransferEnding e)
{
    return e == TransferEnding::PortOpenFailed || e == TransferEnding::StartFailed || e == TransferEnding::NoReply;
}
std::string Boxed(TransferEnding e, const std::string& text)
{
    if (!AsksForAdvice(e))
        return text;
    return text + (text.back() == '\n' ? "" : "\n") + kAdvice;
}

// --- the worked example, step by step -------------------------------------

TEST(TransferOrder, WorkedExampleWritesReadsAndScreen)
{
    MemoryRig rig;
    rig.Run(worked_example::Text());

    // Sync takes five probes A4, each answered by ACK 11. A target is then chosen with A0 and a
    // frame of its id and the complement, 01 and FE, which add up to FF. A record goes out with
    // its length in front, high byte first: 00 08 and then eight data bytes. The next write waits
    // for the reply, so writes and reads alternate strictly.
    EXPECT_EQ(rig.port.Trace(),
              Lines({"open COM1 57600 2000", "timeout 1", "r -",                          // drain
                     "w A4", "r 11", "w A4", "r 11", "w A4", "r 11", "w A4", "r 11", "w A4", "r 11",
                     "w A3", "timeout 100", "r 88",                                        // start
                     "w A0", "w 01 FE", "r 11", "w 00 08 10 20 30 40 50 60 70 80", "r 11",
                     "w A0", "w 02 FD", "r 11", "w 00 01 AA", "r 11", "w 00 02 BB CC", "r 11",
                     "w A2", "close"}));
    EXPECT_EQ(rig.port.OpenedName(), "COM1");
    EXPECT_EQ(rig.dlg.m_strPortName, "COM1");

    // The screen, in order: busy, running, rows, then the box before the status line.
    const std::string done = "2 of 2 Targets updated successfully.";
    std::vector<std::string> screen;
    // Other events are dropped here, so the expected list below pins the order of the visible
    // steps without depending on whatever else the fake records.
    for (const auto& e : rig.ui.events)
        if (e.rfind("SetRow", 0) == 0 || e.rfind("MessageBox", 0) == 0 || e.rfind("SetIdleMode", 0) == 0 ||
            e.rfind("FocusDialog", 0) == 0 || e.rfind("WriteTexts", 0) == 0)
            screen.push_back(e);
    const std::string file = rig.path + " | ";
    // The percentages are whole numbers rounded down. The second block has 7 bytes, 3 for 00 01 AA
    // and 4 for 00 02 BB CC, so after its first record 3 * 100 / 7 gives 42. The first block is a
    // single record and goes from 0 straight to 100.
    EXPECT_EQ(screen, (std::vector<std::string>{
                          "WriteTexts: " + file + kDefaultStatus,
                          "WriteTexts: " + file + "Connect device, switch device off then on",
                          "SetIdleMode: busy",
                          "WriteTexts: " + file + "running update",
                          "SetRowProgress 0: 0", "SetRowText 0: 0%", "SetRowProgress 0: 100", "SetRowText 0: 100%",
                          "SetRowProgress 1: 0", "SetRowText 1: 0%",
                          "SetRowProgress 1: 42", "SetRowText 1: 42%", "SetRowProgress 1: 100", "SetRowText 1: 100%",
                          "MessageBox: " + done,
                          "WriteTexts: " + file + done,
                          "SetIdleMode: idle",
                          "FocusDialog"}));
    EXPECT_EQ(rig.ui.rows[0].progress, 100); // a finished row's bar is full, even a one-record one
    EXPECT_EQ(rig.ui.rows[1].progress, 100);
    EXPECT_EQ(rig.dlg.m_nTargetsUpdated, 2);
    // The running total restarts with each block: 10 of 10 for the first row, then 3 and 3 + 4 = 7
    // of 7 for the second.
    EXPECT_EQ(rig.ui.acks, (std::vector<std::tuple<int, size_t, size_t>>{{0, 10, 10}, {1, 3, 7}, {1, 7, 7}}));
    rig.ExpectEndedClosed();
    rig.device.LineIdle(); // FINISH is a command only once the line has gone quiet
    EXPECT_TRUE(rig.device.Finished());
}

// --- sync and start -----------------------------------------------------------

struct SyncCase {
    // Becomes part of the gtest test name, so it must be unique in the suite and made of letters
    // and digits, without spaces.
    const char* name;
    // The replies in the order the transfer reads them, with nullopt for a read that gets nothing.
    // The first nullopt ends the drain; what follows answers the probes and then the start
    // command.
    std::vector<std::optional<uint8_t>> reads; // drain, sync and start
    // How many times A4 is written. Each probe takes one read, so this is also the number of
    // scripted reads between the drain and the start.
    int probes;
    bool started;
};

class SyncAndStart : public ::testing::TestWithParam<SyncCase> {};

// Feeds one scripted series of replies to a transfer without any blocks, so the outcome depends on
// sync and start alone. The start command must go out exactly once in each case, including those
// where READY stays away.
TEST_P(SyncAndStart, ProbesAndOutcome)
{
    const SyncCase& c = GetParam();
    TempDir dir;
    FakeFrontEnd ui;
    ScriptedPort port;
    port.reads.assign(c.reads.begin(), c.reads.end());
    port.emptyReadsAfterScript = 0;
    CUpdaterDlg dlg(ui, &port);
    // A data section that is only the end marker: READY leads straight to FINISH.
    ui.fieldFileName = dir.Write("u.upd", Header(3) + kEndMarker);
    dlg.OnUpdate();

    EXPECT_EQ(std::count(port.trace.begin(), port.trace.end(), "w A4"), c.probes);
    EXPECT_EQ(std::count(port.trace.begin(), port.trace.end(), "w A3"), 1);
    // REPLY_TIMEOUT comes right after CMD_START.
    auto start = std::find(port.trace.begin(), port.trace.end(), "w A3");
    // A fatal check, because the next line looks at the entry after the one found and would run
    // past the end if there were none.
    ASSERT_NE(start, port.trace.end());
    EXPECT_EQ(*(start + 1), "timeout 100");
    ASSERT_EQ(ui.messageBoxes.size(), 1u);
    if (c.started) {
        // Three targets come from the header, and none is updated because the data section has no
        // blocks.
        EXPECT_EQ(ui.messageBoxes[0], "0 of 3 Targets updated successfully.");
        // The last entry is "close", so the one before it is the last byte sent, the FINISH
        // command.
        EXPECT_EQ(port.trace[port.trace.size() - 2], "w A2");
    } else {
        EXPECT_EQ(ui.messageBoxes[0], "Failed: Target is not responding.");
        // A device that did not report READY must not be sent FINISH either.
        EXPECT_EQ(std::count(port.trace.begin(), port.trace.end(), "w A2"), 0);
    }
    EXPECT_EQ(ui.fieldStatus, ui.messageBoxes[0]);
    EXPECT_EQ(port.trace.back(), "close");
    EXPECT_EQ(dlg.m_pFile, nullptr);
    EXPECT_TRUE(ui.idle);
}

// Short names that keep the reply scripts readable as sequences: silence, ACK and READY. The port
// cases further down use them too.
constexpr std::optional<uint8_t> N = std::nullopt;
constexpr std::optional<uint8_t> A = REPLY_ACK;
constexpr std::optional<uint8_t> R = REPLY_READY;

// The start needs five ACKs that no other byte interrupts. With silence inside, 1 + 4 ACKs and one
// empty read make 6 probes. With 00 after four ACKs the count begins again, so 4 + 1 + 5 makes 10.
// ACKs that arrive after the start command are read past without another probe, and the first
// silence there ends the attempt.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyncAndStart,
    ::testing::Values(
        SyncCase{"FiveAcks", {N, A, A, A, A, A, R}, 5, true},
        // Silence inside the run does no harm; another byte starts it again.
        SyncCase{"SilenceInsideRun", {N, A, N, A, A, A, A, R}, 6, true},
        SyncCase{"OtherByteRestartsRun", {N, A, A, A, A, 0x00, A, A, A, A, A, R}, 10, true},
        // Stale bytes are drained before probing, so they cannot break the run.
        SyncCase{"StaleInputDrained", {0x55, 0x66, N, A, A, A, A, A, R}, 5, true},
        SyncCase{"LateAcksBeforeReady", {N, A, A, A, A, A, A, A, R}, 5, true},
        SyncCase{"SilenceInsteadOfReady", {N, A, A, A, A, A, N}, 5, false},
        SyncCase{"SilenceAfterLateAck", {N, A, A, A, A, A, A, N}, 5, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- choosing and opening the port -------------------------------------------

struct PortCase {
    const char* name;
    // The zero-based index in the port list, so 4 stands for COM5; -1 means nothing is selected.
    int selection;
    // A port name that takes precedence over the selection; an empty string leaves the choice to
    // the list. The word override is special only in certain places of a declaration, so it can
    // name a field.
    const char* override;
    bool openFails;
    const char* opened;  // the name given to Open; null: Open not called
    const char* message;
};

class PortChoice : public ::testing::TestWithParam<PortCase> {};

// Checks which name reaches Open and what the user is told. Whatever the outcome, the port must
// end closed, the file released and the screen idle.
TEST_P(PortChoice, NameMessageAndNothingLeftOpen)
{
    const PortCase& c = GetParam();
    TempDir dir;
    FakeFrontEnd ui;
    ScriptedPort port;
    port.openFails = c.openFails;
    // Enough replies for the whole worked example: silence for the drain, five ACKs for sync,
    // READY, and then five ACKs for two id frames and three records. Only the case that opens its
    // port gets to use them.
    port.reads = {N, A, A, A, A, A, R, A, A, A, A, A};
    CUpdaterDlg dlg(ui, &port);
    dlg.m_strPortOverride = c.override;
    ui.portSelection = c.selection;
    ui.fieldFileName = dir.Write("u.upd", worked_example::Text());
    dlg.OnUpdate();

    // Any count above zero becomes true. The name is replaced by an empty string when null, since
    // a std::string must not be built from a null pointer; the resulting text then matches no
    // trace entry.
    const bool opened = std::count(port.trace.begin(), port.trace.end(),
                                   std::string("open ") + (c.opened ? c.opened : "") + " 57600 2000");
    EXPECT_EQ(opened, c.opened != nullptr);
    ASSERT_EQ(ui.messageBoxes.size(), 1u);
    EXPECT_EQ(ui.messageBoxes[0], c.message);
    // Both ways of failing before the transfer starts are held to the same rule: the screen must
    // not even have gone busy.
    if (c.openFails || !c.opened) {
        // Nothing was written; the status line keeps the loader's prompt.
        EXPECT_TRUE(port.writes.empty());
        EXPECT_EQ(ui.fieldStatus, kDefaultStatus);
        EXPECT_EQ(ui.EventsStartingWith("SetIdleMode: busy").size(), 0u);
    }
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(dlg.m_pFile, nullptr);
    EXPECT_TRUE(ui.idle);
}

// NoSelection has a port that would open, so its message can come only from the missing selection.
// OverrideWins selects entry 2, which would be COM3, and must still open the override; it is the
// one case that runs to completion.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortChoice,
    ::testing::Values(
        PortCase{"FifthEntryIsCom5", 4, "", true, "COM5", "Error: COM5 in use or does not exist.\n"},
        PortCase{"FirstEntryIsCom1", 0, "", true, "COM1", "Error: COM1 in use or does not exist.\n"},
        PortCase{"NoSelection", -1, "", false, nullptr, "No comport select, select comport !"},
        PortCase{"OverrideNeedsNoSelection", -1, "/dev/ttyUSB7", true, "/dev/ttyUSB7",
                 "Error: /dev/ttyUSB7 in use or does not exist.\n"},
        PortCase{"OverrideWins", 2, "/dev/ttyACM0", false, "/dev/ttyACM0",
                 "2 of 2 Targets updated successfully."}),
    [](const auto& info) { return std::string(info.param.name); });

// The file is loaded and checked before the port is touched, so a refused file leaves the trace
// completely empty, without even an open.
TEST(TransferOrder, FailedLoadOpensNoPort)
{
    TempDir dir;
    FakeFrontEnd ui;
    ScriptedPort port;
    CUpdaterDlg dlg(ui, &port);
    ui.fieldFileName = dir.Write("u.upd", "not an update file\n");
    dlg.OnUpdate();
    EXPECT_TRUE(port.trace.empty());
    EXPECT_EQ(dlg.m_pFile, nullptr);
    EXPECT_EQ(ui.EventsStartingWith("SetIdleMode: busy").size(), 0u);
}

// --- how it ended, as the front end is told ----------------------------------

// Every ending is told once, with the text the user sees, right before its
// message box (a break: before the status line); a refused header after the
// loader's own box.
TEST(TransferEnding, EachEndingIsToldOnceWithItsText)
{
    using sim::FaultAction;
    using sim::FaultPoint;
    struct Case {
        const char* name;
        std::vector<sim::Fault> faults;
        std::string file;
        int cancelAtPump;
        TransferEnding ending;
        std::string text;    // %s: the file's path
        std::string targets; // each row's ending as told: U updated, D declined, - not ended
    };
    const std::string two = worked_example::Text();
    const Case cases[] = {
        {"AllTargets", {}, two, 0, TransferEnding::Completed, "2 of 2 Targets updated successfully.", "UU"},
        {"TargetDeclined", {MakeFault(FaultPoint::IdFrame, 0, 0, FaultAction::Cancel)}, two, 0,
         TransferEnding::Completed, "1 of 2 Targets updated successfully.", "DU"},
        {"NoReady", {SilentForever(FaultPoint::Start)}, two, 0, TransferEnding::StartFailed,
         "Failed: Target is not responding.", "--"},
        {"SilentAfterRecord", {SilentForever(FaultPoint::Record)}, two, 0, TransferEnding::NoReply,
         "Failed: Target is not responding", "--"},
        {"RejectedRecord", {MakeFault(FaultPoint::Record, 0, 0, FaultAction::Garbage, 4)}, two, 0,
         TransferEnding::BadReplies, "CRC error. File damaged.", "--"},
        {"MalformedBlock", {}, Header(1) + "01 XYZ\n", 0, TransferEnding::BadFormat,
         "Update Cancelled - wrong fileformat in %s.", "-"},
        {"UserBreak", {}, two, 3, TransferEnding::UserBreak, "Update Cancelled - User Break", "--"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::DeviceOptions options;
        options.faults = c.faults;
        MemoryRig rig(options);
        rig.ui.cancelAtPump = c.cancelAtPump;
        rig.ui.portAdvice = kAdvice;
        rig.Run(c.file);
        std::string text = c.text;
        if (const size_t at = text.find("%s"); at != std::string::npos)
            text.replace(at, 2, rig.path);
        ASSERT_EQ(rig.ui.endings.size(), 1u);
        const auto& told = rig.ui.endings[0];
        EXPECT_EQ(told.ending, c.ending);
        EXPECT_EQ(told.text, text);
        EXPECT_EQ(rig.ui.fieldStatus, text);
        EXPECT_EQ(rig.ui.targetEndings, c.targets);
        ASSERT_LT(told.at, rig.ui.events.size());
        const bool box = c.ending != TransferEnding::UserBreak;
        // The advice is the box's only: told and status keep the ending's text.
        EXPECT_EQ(rig.ui.events[told.at], box ? "MessageBox: " + Boxed(c.ending, text) : "SetIdleMode: idle");
        EXPECT_EQ(rig.ui.portAdviceAsked,
                  AsksForAdvice(c.ending) ? std::vector<std::string>{"COM1"} : std::vector<std::string>{});
        rig.ExpectEndedClosed();
    }
}

TEST(TransferEnding, EndingsBeforeTheDeviceAreToldToo)
{
    struct Case {
        const char* name;
        std::string file;
        int selection;
        bool openFails;
        TransferEnding ending;
        std::string text; // %s: the file's path
        bool boxFollows;  // else the loader's box came before
    };
    const Case cases[] = {
        {"HeaderRefused", "not an update file\n", 0, false, TransferEnding::LoadFailed,
         "Error: wrong Fileformat in %s.\n", false},
        {"NoPortSelected", worked_example::Text(), -1, false, TransferEnding::NoPortSelected,
         "No comport select, select comport !", true},
        {"PortOpenFails", worked_example::Text(), 2, true, TransferEnding::PortOpenFailed,
         "Error: COM3 in use or does not exist.\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeFrontEnd ui;
        ScriptedPort port;
        port.openFails = c.openFails;
        CUpdaterDlg dlg(ui, &port);
        ui.portSelection = c.selection;
        ui.portAdvice = kAdvice;
        ui.fieldFileName = dir.Write("u.upd", c.file);
        dlg.OnUpdate();
        std::string text = c.text;
        if (const size_t at = text.find("%s"); at != std::string::npos)
            text.replace(at, 2, ui.fieldFileName);
        ASSERT_EQ(ui.endings.size(), 1u);
        EXPECT_EQ(ui.endings[0].ending, c.ending);
        EXPECT_EQ(ui.endings[0].text, text);
        ASSERT_FALSE(ui.messageBoxes.empty());
        EXPECT_EQ(ui.messageBoxes.back(), c.boxFollows ? Boxed(c.ending, text) : text);
        EXPECT_EQ(ui.portAdviceAsked,
                  AsksForAdvice(c.ending) ? std::vector<std::string>{"COM3"} : std::vector<std::string>{});
        if (c.boxFollows)
            EXPECT_EQ(ui.events.at(ui.endings[0].at), "MessageBox: " + Boxed(c.ending, text));
        else
            EXPECT_EQ(ui.endings[0].at, ui.events.size());
    }
}

// --- progress -------------------------------------------------------------------

TEST(TransferProgress, PercentBeforeEachRecordAndResendShowsItAgain)
{
    // Block 0: three records of 98 data bytes (n = 300), the second rejected once.
    // Block 1: a single record.
    sim::DeviceOptions options;
    // Target 0, record 1, one garbage reply: the second record of the first block has to be sent
    // twice.
    options.faults.push_back(MakeFault(sim::FaultPoint::Record, 0, 1, sim::FaultAction::Garbage, 1));
    MemoryRig rig(options);
    // Each record is 2 length bytes and 98 data bytes, so the block has 300 bytes and the steps
    // are 100/300 = 33, 200/300 = 66 and 300/300 = 100 percent. The different fill values let the
    // device's bytes show a record that was lost, doubled or swapped.
    const Bytes block0 = Concat({Record(98, 0), Record(98, 100), Record(98, 200)});
    const Bytes block1 = Record(5);
    rig.Run(Header(2) + Block(0x31, block0) + Block(0x32, block1) + kEndMarker);

    // The prefix matches both SetRowProgress and SetRowText. The pair for 33 appears twice because
    // the percentage is shown before each sending, and the rejected record had not moved it on.
    EXPECT_EQ(rig.ui.EventsStartingWith("SetRow"),
              Lines({"SetRowProgress 0: 0", "SetRowText 0: 0%", "SetRowProgress 0: 33", "SetRowText 0: 33%",
                     "SetRowProgress 0: 33", "SetRowText 0: 33%", "SetRowProgress 0: 66", "SetRowText 0: 66%",
                     "SetRowProgress 0: 100", "SetRowText 0: 100%", "SetRowProgress 1: 0", "SetRowText 1: 0%",
                     "SetRowProgress 1: 100", "SetRowText 1: 100%"}));
    EXPECT_EQ(rig.ui.rows[0].progress, 100);
    EXPECT_EQ(rig.ui.rows[1].progress, 100);
    // acked grows only by records answered ACK.
    EXPECT_EQ(rig.ui.acks, (std::vector<std::tuple<int, size_t, size_t>>{
                               {0, 100, 300}, {0, 200, 300}, {0, 300, 300}, {1, 7, 7}}));
    const auto& s = rig.device.session();
    ASSERT_EQ(s.targets.size(), 2u);
    EXPECT_EQ(s.targets[0].AcceptedBytes(), block0);
    // Frames count everything sent to the target, here three records and one repeat, while the
    // accepted bytes above hold each record once.
    EXPECT_EQ(s.targets[0].frames.size(), 4u); // one resend
    EXPECT_EQ(s.targets[1].AcceptedBytes(), block1);
    EXPECT_EQ(rig.ui.messageBoxes, Lines({"2 of 2 Targets updated successfully."}));
}

TEST(TransferProgress, RecordOfLengthZeroIsTwoBytes)
{
    // An empty record is still sent and must be acknowledged like any other; it does not end the
    // block. The block has 2 + 3 = 5 bytes, and the id frame is 07 with its complement F8.
    MemoryRig rig;
    rig.Run(Header(1) + Block(7, Concat({Record(0), Record(1, 0xEE)})) + kEndMarker);
    EXPECT_EQ(rig.TraceAfterStart(),
              Lines({"w A0", "w 07 F8", "r 11", "w 00 00", "r 11", "w 00 01 EE", "r 11", "w A2", "close"}));
}

// The largest block the buffer holds goes out whole.
TEST(TransferProgress, BlockOfExactlyBufferSize)
{
    MemoryRig rig;
    // Each record has 2 + 65534 = 65536 bytes, so four of them give 262144, or 40000 in hex. The
    // malformed case LengthAboveBuffer is one byte longer, and together the two fix the limit from
    // both sides.
    Bytes block;
    for (int i = 0; i < 4; ++i)
        block = Concat({block, Record(65534, static_cast<uint8_t>(i))});
    // Ties the sizes above to the constant: if the buffer size changes, this stops the test before
    // it checks something other than the limit.
    ASSERT_EQ(block.size(), DATA_BUFFER_SIZE);
    rig.Run(Header(1) + Block(1, block) + kEndMarker);
    EXPECT_EQ(rig.ui.messageBoxes, Lines({"1 of 1 Targets updated successfully."}));
    ASSERT_EQ(rig.device.session().targets.size(), 1u);
    EXPECT_EQ(rig.device.session().targets[0].AcceptedBytes(), block);
    EXPECT_EQ(rig.ui.rows[0].progress, 100);
}

// --- the file changes under the transfer ---------------------------------------

// Four blocks of two 40000-byte records each, the records filled from `seed`.
std::string LargeFileVersion(uint8_t seed)
{
    std::string text = Header(4);
    for (int b = 0; b < 4; ++b)
        text += Block(b + 1, Concat({Record(40000, static_cast<uint8_t>(seed + b)),
                                     Record(40000, static_cast<uint8_t>(seed + 16 + b))}));
    return text + kEndMarker;
}

// The file is read whole before the port is opened: rewritten on disk at any
// point of the transfer (same size, as a rebuild writes it), the device gets
// the version that was loaded, all of it, and nothing of the new one.
TEST(TransferFileChanged, RewriteDuringTheTransferSendsTheLoadedVersion)
{
    const std::string a = LargeFileVersion(0x00);
    const std::string b = LargeFileVersion(0x80);
    ASSERT_EQ(a.size(), b.size());

    struct Case {
        const char* when;
        int row; // rewrite at the first pump once this row shows "100%" (-1: the first pump)
    };
    for (const Case& c : {Case{"while probing", -1}, Case{"after block 0", 0}, Case{"after block 2", 2}}) {
        SCOPED_TRACE(c.when);
        MemoryRig rig;
        bool rewritten = false;
        rig.ui.onPump = [&](int) {
            if (rewritten || rig.ui.rows.size() != 4 || (c.row >= 0 && rig.ui.rows[c.row].text != "100%"))
                return;
            std::ofstream out(rig.path, std::ios::binary | std::ios::in | std::ios::out);
            ASSERT_TRUE(out.is_open());
            out.write(b.data(), static_cast<std::streamsize>(b.size()));
            rewritten = true;
        };
        rig.Run(a);
        ASSERT_TRUE(rewritten);

        EXPECT_EQ(rig.ui.messageBoxes, std::vector<std::string>{"4 of 4 Targets updated successfully."});
        const auto& s = rig.device.session();
        EXPECT_TRUE(s.finished);
        ASSERT_EQ(s.targets.size(), 4u);
        for (size_t t = 0; t < 4; ++t)
            EXPECT_EQ(s.targets[t].AcceptedBytes(), Concat({Record(40000, static_cast<uint8_t>(t)),
                                                            Record(40000, static_cast<uint8_t>(16 + t))}));
        rig.ExpectEndedClosed();
    }
}

// --- malformed data sections ---------------------------------------------------

struct MalformedCase {
    const char* name;
    std::string file;
    std::vector<std::string> afterStart; // the trace after READY, "close" included
    // One text for each target in the header. Rows already show "0%" when loaded, so that text
    // does not mean the block was begun, as the case with an unreadable first id shows.
    std::vector<std::string> rowTexts;
};

class MalformedData : public ::testing::TestWithParam<MalformedCase> {};

// Compares everything sent after READY, so a single byte of the bad block or a FINISH at the end
// would make the case fail.
TEST_P(MalformedData, EndsAsWrongFormatBeforeSendingTheBadBlock)
{
    const MalformedCase& c = GetParam();
    MemoryRig rig;
    rig.Run(c.file);
    EXPECT_EQ(rig.TraceAfterStart(), c.afterStart);
    EXPECT_EQ(rig.ui.messageBoxes, std::vector<std::string>{rig.WrongFormat()});
    EXPECT_EQ(rig.ui.fieldStatus, rig.WrongFormat());
    std::vector<std::string> texts;
    for (const auto& row : rig.ui.rows)
        texts.push_back(row.text);
    EXPECT_EQ(texts, c.rowTexts);
    EXPECT_FALSE(rig.device.Finished());
    rig.ExpectEndedClosed();
}

// The bytes 00 02 10 11 and 00 01 20: two valid records that the cases below use as a correct
// block or as the correct start of a bad one.
const Bytes kGood = Concat({Record(2, 0x10), Record(1, 0x20)}); // 7 bytes

// The id frame goes out before the block's length and data are read, so it appears even when they
// are bad. 00040001 is 262145, one more than the buffer holds. A length of 00 05 with two bytes
// left runs past the block, and after 00 01 AA a single byte cannot hold another length. In
// LaterRecordRunsPast the good records in front are not sent either: a block is checked whole
// before its first record goes out.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedData,
    ::testing::Values(
        MalformedCase{"LengthZero", Header(1) + "01 00000000 00 00\n00\n",
                      Lines({"w A0", "w 01 FE", "r 11", "close"}), {"0%"}},
        MalformedCase{"LengthAllOnesReadsNegative", Header(1) + "01 FFFFFFFF 00 00\n00\n",
                      Lines({"w A0", "w 01 FE", "r 11", "close"}), {"0%"}},
        MalformedCase{"LengthWithMinus", Header(1) + "01 -0000002 00 00\n00\n",
                      Lines({"w A0", "w 01 FE", "r 11", "close"}), {"0%"}},
        MalformedCase{"LengthAboveBuffer", Header(1) + "01 00040001 00 00\n00\n",
                      Lines({"w A0", "w 01 FE", "r 11", "close"}), {"0%"}},
        MalformedCase{"LengthUnreadable", Header(1) + "01 XYZ\n", Lines({"w A0", "w 01 FE", "r 11", "close"}),
                      {"0%"}},
        MalformedCase{"DataByteUnreadable", Header(1) + "01 00000004 00 02 AA ZZ\n00\n",
                      Lines({"w A0", "w 01 FE", "r 11", "close"}), {"0%"}},
        MalformedCase{"RecordRunsPastBlock", Header(1) + Block(1, {0x00, 0x05, 0x01, 0x02}) + kEndMarker,
                      Lines({"w A0", "w 01 FE", "r 11", "close"}), {"0%"}},
        MalformedCase{"LoneByteAtEnd", Header(1) + Block(1, {0x00, 0x01, 0xAA, 0x00}) + kEndMarker,
                      Lines({"w A0", "w 01 FE", "r 11", "close"}), {"0%"}},
        MalformedCase{"LaterRecordRunsPast", Header(1) + Block(1, Concat({kGood, {0x00, 0x09, 0x01}})) + kEndMarker,
                      Lines({"w A0", "w 01 FE", "r 11", "close"}), {"0%"}},
        // The blocks before the bad one have reached the device.
        MalformedCase{"SecondBlockBad", Header(2) + Block(1, kGood) + Block(2, {0x00, 0x03, 0x01}) + kEndMarker,
                      Lines({"w A0", "w 01 FE", "r 11", "w 00 02 10 11", "r 11", "w 00 01 20", "r 11", "w A0",
                             "w 02 FD", "r 11", "close"}),
                      {"100%", "0%"}},
        MalformedCase{"MoreBlocksThanTargets", Header(1) + Block(1, kGood) + Block(2, kGood) + kEndMarker,
                      Lines({"w A0", "w 01 FE", "r 11", "w 00 02 10 11", "r 11", "w 00 01 20", "r 11", "close"}),
                      {"100%"}},
        MalformedCase{"BlockWithNoTargets", Header(0) + Block(1, kGood) + kEndMarker, Lines({"close"}), {}},
        MalformedCase{"NoEndMarker", Header(1) + Block(1, kGood),
                      Lines({"w A0", "w 01 FE", "r 11", "w 00 02 10 11", "r 11", "w 00 01 20", "r 11", "close"}),
                      {"100%"}},
        MalformedCase{"FirstIdUnreadable", Header(1) + "zz\n", Lines({"close"}), {"0%"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A block the device declined is still checked: the file is malformed whatever
// the device answers.
TEST(MalformedDeclined, BadRecordsInDeclinedBlockStillRejected)
{
    sim::DeviceOptions options;
    // The device answers the first id frame with CANCEL, read as 44 in the trace below.
    options.faults.push_back(MakeFault(sim::FaultPoint::IdFrame, 0, 0, sim::FaultAction::Cancel));
    MemoryRig rig(options);
    // The first block claims five data bytes and has one. The second is correct but must not be
    // selected, because the run ends at the first.
    rig.Run(Header(2) + Block(1, {0x00, 0x05, 0x01}) + Block(2, kGood) + kEndMarker);
    EXPECT_EQ(rig.TraceAfterStart(), Lines({"w A0", "w 01 FE", "r 44", "close"}));
    EXPECT_EQ(rig.ui.messageBoxes, std::vector<std::string>{rig.WrongFormat()});
    EXPECT_EQ(rig.ui.rows[0].text, "0%");
    rig.ExpectEndedClosed();
}

// --- user break -----------------------------------------------------------------

TEST(TransferBreak, DuringBlockReadSendsNoRecord)
{
    MemoryRig rig;
    // Press "Cancel Update" at the third pump after the id frame went out: the
    // first follows the id frame, the next ones each data byte read.
    int afterSelect = 0;
    // The id frame stays the last write while the block is being read, so each pump in that time
    // raises the counter; the conditions before it keep earlier pumps out. The counter equals 3
    // once, so the button is pressed a single time, with most of the 7 data bytes still unread.
    rig.ui.onPump = [&](int) {
        const auto writes = rig.port.Writes();
        if (!writes.empty() && writes.back() == Bytes{0x01, 0xFE} && ++afterSelect == 3)
            rig.dlg.OnUpdate();
    };
    rig.Run(Header(1) + Block(1, kGood) + kEndMarker);
    EXPECT_EQ(rig.TraceAfterStart(), Lines({"w A0", "w 01 FE", "r 11", "close"}));
    EXPECT_TRUE(rig.ui.messageBoxes.empty());
    EXPECT_EQ(rig.ui.fieldStatus, "Update Cancelled - User Break");
    EXPECT_EQ(rig.ui.rows[0].text, "0%");
    rig.ExpectEndedClosed();
}

TEST(TransferBreak, EndsEndlessWait)
{
    sim::DeviceOptions options;
    // The device answers the first record with WAIT 100000 times, far more than the test reads, so
    // the break has to end the run.
    options.faults.push_back(MakeFault(sim::FaultPoint::Record, 0, 0, sim::FaultAction::Wait, 100000));
    MemoryRig rig(options);
    // Compares for equality so that the button is pressed once; a second press after the break
    // could start a new update.
    rig.ui.onPump = [&](int count) {
        if (count == 500)
            rig.dlg.OnUpdate();
    };
    rig.Run(Header(1) + Block(1, kGood) + kEndMarker);
    const auto trace = rig.TraceAfterStart();
    // The record went out once and the WAITs were read until the break.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "w 00 02 10 11"), 1);
    // The limit is below 500 because the pumps before the record, during sync and while the block
    // is read, count as well.
    EXPECT_GT(std::count(trace.begin(), trace.end(), "r 33"), 400);
    EXPECT_EQ(trace.back(), "close");
    EXPECT_TRUE(rig.ui.messageBoxes.empty());
    EXPECT_EQ(rig.ui.fieldStatus, "Update Cancelled - User Break");
    rig.ExpectEndedClosed();
    // The next press starts afresh.
    EXPECT_FALSE(rig.dlg.m_bBusy);
}

} // namespace

// A line that never goes quiet must not hold the transfer in the drain, where
// nothing is pumped and the user could not break off.
TEST(TransferOrder, EndlessInputEndsTheDrainAndTheUserCanBreakOff)
{
    TempDir dir;
    FakeFrontEnd ui;
    ScriptedPort port;
    // Three times the limit, so the drain cannot end because the input runs dry. The bytes left
    // over answer the probes, and as 55 is not ACK the sync cannot succeed and goes on until the
    // user breaks off.
    port.reads.assign(3 * DRAIN_LIMIT, std::optional<uint8_t>(0x55));
    CUpdaterDlg dlg(ui, &port);
    // The fake front end needs the dialog to press its button at the third pump.
    ui.dlg = &dlg;
    ui.cancelAtPump = 3;
    ui.fieldFileName = dir.Write("u.upd", worked_example::Text());
    dlg.OnUpdate();

    const auto firstProbe = std::find(port.trace.begin(), port.trace.end(), "w A4");
    ASSERT_NE(firstProbe, port.trace.end());
    // Counts just the reads before the first probe: the drain must stop exactly at its limit. The
    // cast gives both sides a signed type, as std::count returns one.
    EXPECT_EQ(std::count(port.trace.begin(), firstProbe, "r 55"), static_cast<long>(DRAIN_LIMIT));
    // There is one pump for each probe, so a break at the third pump leaves three probes in the
    // trace.
    EXPECT_EQ(std::count(port.trace.begin(), port.trace.end(), "w A4"), 3);
    EXPECT_TRUE(ui.messageBoxes.empty());
    EXPECT_EQ(ui.fieldStatus, "Update Cancelled - User Break");
    EXPECT_EQ(port.trace.back(), "close");
    EXPECT_EQ(dlg.m_pFile, nullptr);
    EXPECT_TRUE(ui.idle);
}

// --- signed releases ------------------------------------------------------------

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The policy in the logic every front end drives: a refused file is refused
// before the port is opened, and what the check said is told with each load.
TEST(TransferSignature, RefusedBeforeThePortOpensAndSignerToldWithTheLoad)
{
    const std::string fixtures = std::string(UPDATER_FIXTURES_DIR) + "/signature/";
    const std::string example = ReadFile(std::string(UPDATER_EXAMPLES_DIR) + "/example.upd");
    const std::string signature = ReadFile(fixtures + "example.upd.minisig");
    std::string tampered = example;
    tampered[tampered.size() - 3] ^= 1;
    TrustStore keys;
    keys.AddKeyFile(fixtures + "release.pub");

    struct Case {
        const char* name;
        bool withKeys, require;
        std::string file;
        std::optional<std::string> signature;
        std::string signer; // how what the load told begins (a refusal tells its message)
        std::optional<SignatureFailure> refused;
    };
    const std::string signedBy = "Signed by 6B65ACFA90BDA6B0: Example firmware 1.0, approved QA 2026-12-10";
    for (const Case& c : {
             Case{"signed by a trusted key", true, false, example, signature, signedBy, {}},
             Case{"legacy signature", true, false, example, ReadFile(fixtures + "example.upd.legacy.minisig"),
                  "Signed by 6B65ACFA90BDA6B0: ", {}},
             Case{"no keys, not signed", false, false, example, {}, "Not signed", {}},
             Case{"a byte changed after signing", true, false, tampered, signature, "", SignatureFailure::SignatureInvalid},
             Case{"no signature beside it", true, false, example, {}, "", SignatureFailure::SignatureMissing},
             Case{"required, no key", false, true, example, signature, "", SignatureFailure::NoTrustedKey},
         }) {
        SCOPED_TRACE(c.name);
        MemoryRig rig;
        rig.dlg.m_trustStore = std::make_shared<const TrustStore>(c.withKeys ? keys : TrustStore{});
        rig.dlg.m_bRequireSignature = c.require;
        if (c.signature)
            rig.dir.Write("update.upd.minisig", *c.signature);
        rig.Run(c.file);
        ASSERT_EQ(rig.ui.signers.size(), 1u);
        ASSERT_EQ(rig.ui.endings.size(), 1u);
        if (!c.refused) {
            EXPECT_EQ(rig.ui.signers[0].rfind(c.signer, 0), 0u) << rig.ui.signers[0];
            EXPECT_EQ(rig.ui.endings[0].ending, TransferEnding::Completed);
            EXPECT_TRUE(rig.device.session().finished);
        } else {
            ASSERT_TRUE(rig.dlg.m_release);
            EXPECT_EQ(rig.dlg.m_release->verdict.failure, *c.refused);
            EXPECT_EQ(rig.ui.signers[0], rig.dlg.m_release->verdict.message);
            EXPECT_EQ(rig.ui.endings[0].ending, TransferEnding::SignatureRefused);
            EXPECT_EQ(rig.ui.messageBoxes, std::vector<std::string>{rig.dlg.m_release->verdict.message});
            EXPECT_TRUE(rig.port.Trace().empty()); // not even opened
            EXPECT_TRUE(rig.ui.EventsStartingWith("SetIdleMode: busy").empty());
        }
        rig.ExpectEndedClosed();
    }
}
