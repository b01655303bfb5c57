// Whole transfers end to end: the logic with its real serial port opens the
// slave of a pseudo-terminal, the simulated device answers on the master.
// Each test checks what the user saw, the bytes the device received, and that
// the port and the file were closed.

#include "SimFaults.h"
#include "UpdateFiles.h"

#include "app/UpdaterDlg.h"
#include "sim/Simulator.h"
#include "support/FakeFrontEnd.h"
#include "support/TempDir.h"
#include "support/WorkedExample.h"
#include "transfer/Protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace updfiles;
using namespace std::chrono_literals;

namespace {

sim::PtyOptions WithFaults(std::vector<sim::Fault> faults)
{
    sim::PtyOptions options;
    options.device.faults = std::move(faults);
    return options;
}

size_t ProbesAtFront(const Bytes& received)
{
    size_t probes = 0;
    while (probes < received.size() && received[probes] == CMD_SYNC)
        ++probes;
    return probes;
}

// Polls the device's results until `done` holds for them (10 s at most).
template <class Done>
sim::Session WaitFor(const sim::PtySimulator& device, Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    sim::Session s = device.Results();
    while (!done(s) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        s = device.Results();
    }
    return s;
}

class PtyRig {
public:
    explicit PtyRig(sim::PtyOptions options = {}) : m_sim(std::move(options))
    {
        std::string error;
        if (!m_sim.Start(&error))
            throw std::runtime_error("simulator: " + error);
        ui.dlg = &dlg;
        dlg.m_strPortOverride = m_sim.SlavePath();
    }

    void Run(const std::string& fileText)
    {
        path = dir.Write("update.upd", fileText);
        ui.fieldFileName = path;
        dlg.OnUpdate();
    }

    // What the device has seen once `done` holds for it: the simulator reads
    // the line in its own thread, so the last bytes may still be on their way.
    template <class Done>
    sim::Session Settled(Done done)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done(m_sim.Results()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(20ms); // nothing more may come
        m_sim.Stop();
        return m_sim.Results();
    }
    sim::Session SettledAt(size_t bytesExpected)
    {
        return Settled([&](const sim::Session& s) { return s.received.size() >= bytesExpected; });
    }

    // Checks the wire: five probes or more (an answer late by a few ms costs a
    // probe more), then exactly `afterSync`.
    void ExpectWire(const Bytes& afterSync)
    {
        session = Settled([&](const sim::Session& s) {
            return s.received.size() >= ProbesAtFront(s.received) + afterSync.size();
        });
        const Bytes& got = session.received;
        const size_t probes = ProbesAtFront(got);
        EXPECT_GE(probes, static_cast<size_t>(SYNC_ACK_COUNT));
        EXPECT_EQ(sim::HexBytes(Bytes(got.begin() + probes, got.end())), sim::HexBytes(afterSync));
    }

    void ExpectClosedAndIdle()
    {
        EXPECT_FALSE(dlg.Port().IsOpen());
        EXPECT_EQ(dlg.m_pFile, nullptr);
        EXPECT_FALSE(dlg.m_bBusy);
        EXPECT_TRUE(ui.idle);
    }

    // The one box shown, which the status line repeats.
    void ExpectEnding(const std::string& text)
    {
        EXPECT_EQ(ui.messageBoxes, std::vector<std::string>{text});
        EXPECT_EQ(ui.fieldStatus, text);
    }

    std::vector<std::string> RowTexts() const
    {
        std::vector<std::string> texts;
        for (const auto& r : ui.rows)
            texts.push_back(r.text);
        return texts;
    }

    const std::string& SlavePath() const { return m_sim.SlavePath(); }

    std::string WrongFormat() const { return "Update Cancelled - wrong fileformat in " + path + "."; }

    TempDir dir;
    FakeFrontEnd ui;
    CUpdaterDlg dlg{ui};
    std::string path;
    sim::Session session;

private:
    sim::PtySimulator m_sim;
};

const Bytes kRecords300 = Concat({Record(98, 0), Record(98, 100), Record(98, 200)}); // n = 300
const Bytes kShort = Concat({Record(2, 0x10), Record(1, 0x20)});
// Two blocks: three records of 98 bytes for id 0x31, two short ones for id 0x32.
const std::string kTwoBlocks = Header(2) + Block(0x31, kRecords300) + Block(0x32, kShort) + kEndMarker;

Bytes Slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// --- the worked example ------------------------------------------------------------

TEST(TransferPty, WorkedExampleThroughCom1)
{
    PtyRig rig;
    // The dialog's own way: the first entry of the port list, COM1, names the pty.
    rig.dlg.m_strPortOverride.clear();
    rig.ui.portSelection = 0;
    ASSERT_EQ(setenv("UPDATER_COM1", rig.SlavePath().c_str(), 1), 0);
    rig.Run(worked_example::Text());
    unsetenv("UPDATER_COM1");

    rig.ExpectEnding("2 of 2 Targets updated successfully.");
    EXPECT_EQ(rig.dlg.m_strPortName, "COM1");
    EXPECT_EQ(rig.RowTexts(), (std::vector<std::string>{"100%", "100%"}));
    const auto blocks = worked_example::Blocks();
    rig.ExpectWire(Concat({{CMD_START}, Select(1), Bytes(blocks[0].data.begin(), blocks[0].data.end()), Select(2),
                           Bytes(blocks[1].data.begin(), blocks[1].data.end()), {CMD_FINISH}}));
    EXPECT_TRUE(rig.session.finished);
    ASSERT_EQ(rig.session.targets.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(rig.session.targets[k].id, blocks[k].id);
        EXPECT_EQ(rig.session.targets[k].AcceptedBytes(), Bytes(blocks[k].data.begin(), blocks[k].data.end()));
    }
    rig.ExpectClosedAndIdle();
}

// --- silent and absent devices -------------------------------------------------------

// The largest record a length field allows, on a line paced at the update's
// rate: it needs about 11 s on the wire, far more than the reply time-outs, which
// must start counting only once it has left.
TEST(TransferPty, LargestRecordOnAPacedLine)
{
    sim::PtyOptions options;
    options.baud = UPDATE_BAUD_RATE;
    PtyRig rig(options);
    const Bytes record = Record(65535, 0x5A);
    rig.Run(Header(1) + Block(0x21, record) + kEndMarker);

    rig.ExpectEnding("1 of 1 Targets updated successfully.");
    const sim::Session s = rig.Settled([](const sim::Session& s) { return s.finished; });
    EXPECT_TRUE(s.finished);
    ASSERT_EQ(s.targets.size(), 1u);
    EXPECT_TRUE(s.targets[0].AcceptedBytes() == record); // no dump of 64 KiB on failure
    EXPECT_EQ(s.targets[0].frames.size(), 1u);           // no resend
    rig.ExpectClosedAndIdle();
}

TEST(TransferPty, SilentDeviceDuringSyncEndsByUserBreak)
{
    sim::PtyOptions options;
    options.onAfterMs = 600000; // never switched on within the test
    PtyRig rig(options);
    rig.ui.cancelAtPump = 40;
    rig.Run(worked_example::Text());

    EXPECT_TRUE(rig.ui.messageBoxes.empty());
    EXPECT_EQ(rig.ui.fieldStatus, "Update Cancelled - User Break");
    // One probe per pass, nothing after the break.
    const sim::Session s = rig.SettledAt(40);
    EXPECT_EQ(s.received, Bytes(40, CMD_SYNC));
    EXPECT_EQ(rig.RowTexts(), (std::vector<std::string>{"0%", "0%"}));
    rig.ExpectClosedAndIdle();
}

TEST(TransferPty, NoReadyAfterStart)
{
    PtyRig rig(WithFaults({SilentForever(sim::FaultPoint::Start)}));
    rig.Run(worked_example::Text());
    rig.ExpectEnding("Failed: Target is not responding.");
    rig.ExpectWire({CMD_START});
    rig.ExpectClosedAndIdle();
}

TEST(TransferPty, SilenceAfterRecordFailsAtTwentiethEmptyRead)
{
    PtyRig rig(WithFaults({SilentForever(sim::FaultPoint::Record, 0, 1)}));
    rig.Run(kTwoBlocks);
    rig.ExpectEnding("Failed: Target is not responding");
    EXPECT_EQ(rig.dlg.m_nNoReplyCount, NO_REPLY_LIMIT);
    // The silent record is not written again: silence is not a rejection.
    rig.ExpectWire(Concat({{CMD_START}, Select(0x31), Slice(kRecords300, 0, 200)}));
    EXPECT_EQ(rig.RowTexts(), (std::vector<std::string>{"33%", "0%"}));
    rig.ExpectClosedAndIdle();
}

// The adapter pulled mid-block: reads and writes fail, and it ends like silence.
TEST(TransferPty, DeviceHangsUpMidBlock)
{
    PtyRig rig(WithFaults({MakeFault(sim::FaultPoint::Record, 0, 1, sim::FaultAction::HangUp)}));
    const auto start = std::chrono::steady_clock::now();
    rig.Run(kTwoBlocks);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    rig.ExpectEnding("Failed: Target is not responding");
    // At most twenty reads of their time-out each; a wide margin for a busy machine.
    EXPECT_LT(elapsed, 30s);
    rig.ExpectWire(Concat({{CMD_START}, Select(0x31), Slice(kRecords300, 0, 200)}));
    EXPECT_EQ(rig.RowTexts(), (std::vector<std::string>{"33%", "0%"}));
    rig.ExpectClosedAndIdle();
}

// --- rejections ------------------------------------------------------------------------

TEST(TransferPty, FourRejectionsThenCountCarriedIntoNextTransfer)
{
    TempDir dir;
    FakeFrontEnd ui;
    CUpdaterDlg dlg(ui);
    ui.dlg = &dlg;
    ui.fieldFileName = dir.Write("update.upd", kTwoBlocks);
    {
        sim::PtySimulator device(WithFaults({MakeFault(sim::FaultPoint::Record, 0, 0, sim::FaultAction::Garbage, 4)}));
        ASSERT_TRUE(device.Start());
        dlg.m_strPortOverride = device.SlavePath();
        dlg.OnUpdate();
        EXPECT_EQ(ui.messageBoxes, std::vector<std::string>{"CRC error. File damaged."});
        EXPECT_EQ(ui.fieldStatus, "CRC error. File damaged.");
        EXPECT_EQ(dlg.m_nBadReplyCount, BAD_REPLY_LIMIT);
        const sim::Session s = WaitFor(device, [](const sim::Session& r) {
            return !r.targets.empty() && r.targets[0].frames.size() >= 4;
        });
        ASSERT_EQ(s.targets.size(), 1u);
        // Written four times, the same record each time.
        ASSERT_EQ(s.targets[0].frames.size(), 4u);
        for (const auto& f : s.targets[0].frames)
            EXPECT_EQ(f.bytes, Slice(kRecords300, 0, 100));
        EXPECT_FALSE(s.finished);
        EXPECT_FALSE(dlg.Port().IsOpen());
        EXPECT_EQ(dlg.m_pFile, nullptr);
    }
    ui.messageBoxes.clear();
    {
        // The next transfer: the first unrecognised byte fails at once.
        sim::PtySimulator device(WithFaults({MakeFault(sim::FaultPoint::IdFrame, 0, 0, sim::FaultAction::Garbage, 1)}));
        ASSERT_TRUE(device.Start());
        dlg.m_strPortOverride = device.SlavePath();
        dlg.OnUpdate();
        EXPECT_EQ(ui.messageBoxes, std::vector<std::string>{"CRC error. File damaged."});
        const sim::Session s = WaitFor(device, [](const sim::Session& r) {
            return !r.targets.empty() && !r.targets[0].idFrames.empty();
        });
        std::this_thread::sleep_for(20ms); // and nothing after it
        ASSERT_EQ(s.targets.size(), 1u);
        EXPECT_EQ(s.targets[0].idFrames.size(), 1u);
        EXPECT_TRUE(s.targets[0].frames.empty());
        EXPECT_FALSE(dlg.Port().IsOpen());
        EXPECT_EQ(dlg.m_pFile, nullptr);
    }
}

TEST(TransferPty, RejectedIdFrameResentWithoutSelect)
{
    PtyRig rig(WithFaults({MakeFault(sim::FaultPoint::IdFrame, 0, 0, sim::FaultAction::Garbage, 2)}));
    rig.Run(kTwoBlocks);
    rig.ExpectEnding("2 of 2 Targets updated successfully.");
    rig.ExpectWire(Concat({{CMD_START}, Select(0x31), {0x31, 0xCE, 0x31, 0xCE}, kRecords300, Select(0x32), kShort,
                           {CMD_FINISH}}));
    rig.ExpectClosedAndIdle();
}

TEST(TransferPty, WaitRepliesReadWithoutWritingAgain)
{
    PtyRig rig(WithFaults({MakeFault(sim::FaultPoint::Record, 0, 1, sim::FaultAction::Wait, 3),
                           MakeFault(sim::FaultPoint::Record, 1, 0, sim::FaultAction::Wait, 25)}));
    rig.Run(kTwoBlocks);
    rig.ExpectEnding("2 of 2 Targets updated successfully.");
    // 25 WAITs in a row are not silence: they never reach the no-reply limit.
    rig.ExpectWire(Concat({{CMD_START}, Select(0x31), kRecords300, Select(0x32), kShort, {CMD_FINISH}}));
    EXPECT_EQ(rig.RowTexts(), (std::vector<std::string>{"100%", "100%"}));
    rig.ExpectClosedAndIdle();
}

// --- the device declines a target ------------------------------------------------------

struct DeclineCase {
    const char* name;
    sim::Fault fault;
    Bytes wire;                     // after the sync probes
    std::vector<std::string> rows;
    std::vector<int> bars;
    const char* ending;
};

class TransferPtyDecline : public ::testing::TestWithParam<DeclineCase> {};

TEST_P(TransferPtyDecline, RowsWireAndCount)
{
    const DeclineCase& c = GetParam();
    PtyRig rig(WithFaults({c.fault}));
    rig.Run(Header(3) + Block(0x31, kRecords300) + Block(0x32, kRecords300) + Block(0x33, kShort) + kEndMarker);
    rig.ExpectEnding(c.ending);
    rig.ExpectWire(c.wire);
    EXPECT_EQ(rig.RowTexts(), c.rows);
    std::vector<int> bars;
    for (const auto& r : rig.ui.rows)
        bars.push_back(r.progress);
    EXPECT_EQ(bars, c.bars);
    rig.ExpectClosedAndIdle();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransferPtyDecline,
    ::testing::Values(
        // The declined block is still read from the file; none of its records goes out.
        DeclineCase{"AtIdFrame", MakeFault(sim::FaultPoint::IdFrame, 1, 0, sim::FaultAction::Cancel),
                    Concat({{CMD_START}, Select(0x31), kRecords300, Select(0x32), Select(0x33), kShort, {CMD_FINISH}}),
                    {"100%", "cancelled", "100%"}, {100, 0, 100}, "2 of 3 Targets updated successfully."},
        DeclineCase{"MidBlock", MakeFault(sim::FaultPoint::Record, 1, 1, sim::FaultAction::Cancel),
                    Concat({{CMD_START}, Select(0x31), kRecords300, Select(0x32), Slice(kRecords300, 0, 200),
                            Select(0x33), kShort, {CMD_FINISH}}),
                    {"100%", "cancelled", "100%"}, {100, 33, 100}, "2 of 3 Targets updated successfully."},
        DeclineCase{"OnLastRecord", MakeFault(sim::FaultPoint::Record, 1, 2, sim::FaultAction::Cancel),
                    Concat({{CMD_START}, Select(0x31), kRecords300, Select(0x32), kRecords300, Select(0x33), kShort,
                            {CMD_FINISH}}),
                    {"100%", "100%", "100%"}, {100, 100, 100}, "3 of 3 Targets updated successfully."}),
    [](const auto& info) { return std::string(info.param.name); });

// --- malformed data sections ------------------------------------------------------------

TEST(TransferPty, MissingEndMarker)
{
    PtyRig rig;
    rig.Run(Header(2) + Block(0x31, kRecords300) + Block(0x32, kShort));
    rig.ExpectEnding(rig.WrongFormat());
    rig.ExpectWire(Concat({{CMD_START}, Select(0x31), kRecords300, Select(0x32), kShort}));
    EXPECT_EQ(rig.RowTexts(), (std::vector<std::string>{"100%", "100%"}));
    EXPECT_EQ(rig.dlg.m_nTargetsUpdated, 2);
    rig.ExpectClosedAndIdle();
}

struct GuardCase {
    const char* name;
    std::string secondBlock; // after a good first block for id 0x31
    unsigned targets;
    Bytes wireAfterFirst;    // what follows the first block on the wire
};

class TransferPtyGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(TransferPtyGuard, NothingOfTheBadBlockIsSent)
{
    const GuardCase& c = GetParam();
    PtyRig rig;
    rig.Run(Header(c.targets) + Block(0x31, kShort) + c.secondBlock + kEndMarker);
    rig.ExpectEnding(rig.WrongFormat());
    rig.ExpectWire(Concat({{CMD_START}, Select(0x31), kShort, c.wireAfterFirst}));
    EXPECT_EQ(rig.RowTexts()[0], "100%");
    if (rig.ui.rows.size() > 1) {
        EXPECT_EQ(rig.RowTexts()[1], "0%");
    }
    rig.ExpectClosedAndIdle();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransferPtyGuard,
    ::testing::Values(
        // The id frame has gone out when the length is read; no data byte follows.
        GuardCase{"LengthAllOnes", "32\nFFFFFFFF\n00 01 AA\n", 2, Select(0x32)},
        GuardCase{"RecordsPastBlock", Block(0x32, {0x00, 0x01, 0xAA, 0x00, 0x04, 0xBB}), 2, Select(0x32)},
        // A block without a row is not selected at all.
        GuardCase{"BlockBeyondTargets", Block(0x32, kShort), 1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
