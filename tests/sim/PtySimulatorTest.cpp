/*
 * Runs the simulator on a real pseudo-terminal and checks it from the host's end, with bytes
 * passing through the kernel and real time going by. Tests fill in the options, start the
 * simulator and open its slave path, either with a complete protocol host or as a raw line driven
 * byte by byte. The simulator works on its own meanwhile, so results that depend on the end are
 * read after WaitUntilDone or Stop. Lower time bounds are often set below the nominal delay to
 * leave slack.
 */
#include "TestHost.h"
#include "sim/Simulator.h"
#include "transfer/Protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using sim::PtyOptions;
using sim::PtySimulator;
using test_host::RawLine;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// The first block is one record: length 00 08 and 8 data bytes, 10 in all. The second splits into
// 00 01 AA and 00 02 BB CC, so 3 + 4 = 7 bytes.
const std::vector<sim::FileBlock> kBlocks{
    {0x01, {0x00, 0x08, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}},
    {0x02, {0x00, 0x01, 0xAA, 0x00, 0x02, 0xBB, 0xCC}},
};

PtyOptions Options(std::initializer_list<const char*> faults = {})
{
    PtyOptions options;
    options.timeLimitMs = 60000; // a broken test must not hang the suite
    for (const char* f : faults)
        options.device.faults.push_back(*sim::ParseFault(f));
    return options;
}

// ASSERT needs a void function and leaves just this helper; the calling test carries on.
void Start(PtySimulator& simulator)
{
    std::string error;
    ASSERT_TRUE(simulator.Start(&error)) << error;
    ASSERT_FALSE(simulator.SlavePath().empty());
}

// Probes until the first REPLY_ACK; returns when it came, or nothing.
std::optional<Clock::time_point> ProbeUntilAck(RawLine& line, std::chrono::milliseconds limit)
{
    // Each round sends a probe and waits up to 20 ms, so slow answers can still be under way on
    // return. Tests that go on to another command first read them off, or the next reply would
    // seem to be an ACK.
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        line.Write({CMD_SYNC});
        const auto got = line.Read(1, 20ms);
        if (got == Bytes{REPLY_ACK})
            return Clock::now();
    }
    return std::nullopt;
}

TEST(PtySimulator, WholeSessionThroughTheKernelTty)
{
    PtySimulator simulator(Options({"record:1:0=wait*2", "record:1:1=garbage:0x5A*1"}));
    Start(simulator);
    test_host::RawLinePort port;
    test_host::ProtocolHost host(port);
    const auto outcome = host.Run(simulator.SlavePath(), kBlocks);
    EXPECT_TRUE(outcome.finished) << outcome.failure;
    EXPECT_EQ(outcome.targetsCompleted, 2);
    EXPECT_EQ(outcome.frameWrites, 6);
    // The host can return before the simulator has handled the last byte, so this wait comes
    // before Results.
    ASSERT_TRUE(simulator.WaitUntilDone(10s));
    EXPECT_EQ(simulator.Ended(), PtySimulator::End::Finished);
    EXPECT_EQ(simulator.EndText(), "finished");

    const sim::Session s = simulator.Results();
    EXPECT_TRUE(s.finished);
    EXPECT_GE(s.syncProbes, static_cast<unsigned>(SYNC_ACK_COUNT));
    ASSERT_EQ(s.targets.size(), 2u);
    EXPECT_EQ(s.targets[0].id, 0x01);
    EXPECT_EQ(s.targets[0].AcceptedBytes(), kBlocks[0].data);
    EXPECT_EQ(s.targets[1].AcceptedBytes(), kBlocks[1].data);
    // The resent record is logged as a frame of its own, so two records give three frames, while
    // AcceptedBytes counts it once.
    EXPECT_EQ(s.targets[1].frames.size(), 3u);
    EXPECT_EQ(s.targets[1].frames[0].reply, (Bytes{REPLY_WAIT, REPLY_WAIT, REPLY_ACK}));
    // All 256 byte values would pass: the record bytes arrived unchanged, 0x11 included.
    EXPECT_EQ(s.received.back(), CMD_FINISH);
}

TEST(PtySimulator, SilentUntilSwitchedOn)
{
    PtyOptions options = Options();
    options.onAfterMs = 500;
    PtySimulator simulator(options);
    // Taken before Start so that the delay cannot be measured too short; 400 ms leaves slack below
    // the 500 set.
    const auto started = Clock::now();
    Start(simulator);
    RawLine line(simulator.SlavePath());
    ASSERT_TRUE(line.IsOpen());
    const auto firstAck = ProbeUntilAck(line, 20s);
    ASSERT_TRUE(firstAck);
    EXPECT_GE(*firstAck - started, 400ms);
    const auto s = simulator.Results();
    EXPECT_TRUE(s.switchedOn);
    EXPECT_GT(s.droppedBytes, 0u); // probes before the switch-on were read and dropped
    simulator.Stop();
    EXPECT_EQ(simulator.Ended(), PtySimulator::End::Stopped);
}

TEST(PtySimulator, PacesLikeALineOfTheGivenBaud)
{
    // 1000 bytes at 19200 baud are 0.52 s on the wire; the answer cannot come sooner.
    PtyOptions options = Options();
    // The wire time counts ten bits for each byte, start and stop bit included: 10000 / 19200.
    options.baud = 19200;
    PtySimulator simulator(options);
    Start(simulator);
    RawLine line(simulator.SlavePath());
    ASSERT_TRUE(ProbeUntilAck(line, 20s));
    line.Read(16, 100ms); // late answers to extra probes
    line.Write({CMD_START});
    ASSERT_EQ(line.Read(1, 5s), Bytes{REPLY_READY});
    line.Write({CMD_SELECT, 0x01, IdFrameCheck(0x01)});
    ASSERT_EQ(line.Read(1, 5s), Bytes{REPLY_ACK});
    Bytes record(1000, 0x3C);
    // 0x03E6 is 3 * 256 + 230 = 998; with the two length bytes the record fills the 1000 bytes
    // exactly.
    record[0] = 0x03;
    record[1] = 0xE6; // L = 998
    const auto sent = Clock::now();
    line.Write(record);
    ASSERT_EQ(line.Read(1, 10s), Bytes{REPLY_ACK});
    EXPECT_GE(Clock::now() - sent, 400ms);
}

// A USB adapter's chip holds what the device sends until 62 bytes are
// waiting or its latency timer runs out.
TEST(PtySimulator, AnAdapterHoldsTheAnswersUntilItsPacketIsFullOrItsTimerEnds)
{
    PtyOptions options = Options();
    options.latencyMs = 255;
    PtySimulator simulator(options);
    Start(simulator);
    RawLine line(simulator.SlavePath());
    const auto probed = Clock::now();
    // ProbeUntilAck would not do here: its 20 ms reads end long before the 255 ms timer. Sending
    // 100 probes at once fills one packet of 62, which comes without waiting for the timer, and
    // leaves 38 answers that do wait.
    line.Write(Bytes(100, CMD_SYNC)); // one REPLY_ACK each
    EXPECT_EQ(line.Read(sim::kAdapterPacketBytes, 10s), Bytes(sim::kAdapterPacketBytes, REPLY_ACK));
    EXPECT_LT(Clock::now() - probed, 255ms) << "a full packet does not wait for the timer";
    EXPECT_EQ(line.Read(100 - sim::kAdapterPacketBytes, 10s), Bytes(100 - sim::kAdapterPacketBytes, REPLY_ACK));
    EXPECT_GE(Clock::now() - probed, 255ms);

    // One answer alone waits for the whole timer.
    const auto started = Clock::now();
    line.Write({CMD_START});
    ASSERT_EQ(line.Read(1, 10s), Bytes{REPLY_READY});
    EXPECT_GE(Clock::now() - started, 255ms);
}

TEST(PtySimulator, SilentReadsDelayTheAnswer)
{
    PtyOptions options = Options({"start=silent*2"});
    // Two silent reads of 200 ms put REPLY_READY off by 400 ms; the check at 300 leaves slack.
    options.silenceMs = 200;
    PtySimulator simulator(options);
    Start(simulator);
    RawLine line(simulator.SlavePath());
    ASSERT_TRUE(ProbeUntilAck(line, 20s));
    line.Read(16, 100ms);
    const auto sent = Clock::now();
    line.Write({CMD_START});
    ASSERT_EQ(line.Read(1, 10s), Bytes{REPLY_READY});
    EXPECT_GE(Clock::now() - sent, 300ms);
}

TEST(PtySimulator, HangUpIsSeenByTheHost)
{
    PtySimulator simulator(Options({"id:0=hangup"}));
    Start(simulator);
    RawLine line(simulator.SlavePath());
    ASSERT_TRUE(ProbeUntilAck(line, 20s));
    line.Read(16, 100ms);
    line.Write({CMD_START});
    ASSERT_EQ(line.Read(1, 5s), Bytes{REPLY_READY});
    line.Write({CMD_SELECT, 0x01, IdFrameCheck(0x01)});
    // An empty result can mean a time-out or a dead line; this flag tells them apart.
    bool failed = false;
    EXPECT_TRUE(line.Read(1, 5s, &failed).empty());
    EXPECT_TRUE(failed) << "the read should fail, not time out";
    EXPECT_FALSE(line.Write({0x00, 0x00}));
    ASSERT_TRUE(simulator.WaitUntilDone(5s));
    EXPECT_EQ(simulator.Ended(), PtySimulator::End::HungUp);
    EXPECT_TRUE(simulator.Results().hungUp);
    // A new open of the line fails too: the device is gone.
    test_host::RawLinePort port;
    EXPECT_FALSE(port.Open(simulator.SlavePath(), UPDATE_BAUD_RATE, OPEN_TIMEOUT));
}

TEST(PtySimulator, SurvivesTheHostClosingAndReopening)
{
    PtySimulator simulator(Options());
    Start(simulator);
    // The line closes at the end of each round. A pseudo-terminal master can see a hang-up while
    // no slave is open, and that must not end the simulator.
    for (int i = 0; i < 3; ++i) {
        RawLine line(simulator.SlavePath());
        ASSERT_TRUE(line.IsOpen());
        ASSERT_TRUE(ProbeUntilAck(line, 10s)) << "open " << i;
    }
    EXPECT_EQ(simulator.Ended(), PtySimulator::End::Running);
}

TEST(PtySimulator, StopAndTimeLimitEndIt)
{
    {
        PtySimulator simulator(Options());
        Start(simulator);
        EXPECT_FALSE(simulator.WaitUntilDone(50ms));
        const auto before = Clock::now();
        simulator.Stop();
        EXPECT_LT(Clock::now() - before, 5s);
        EXPECT_EQ(simulator.Ended(), PtySimulator::End::Stopped);
        simulator.Stop(); // again: harmless
    }
    PtyOptions options = Options();
    // Replaces the 60 s guard from Options, so that the limit itself is what ends this run.
    options.timeLimitMs = 200;
    PtySimulator simulator(options);
    Start(simulator);
    ASSERT_TRUE(simulator.WaitUntilDone(10s));
    EXPECT_EQ(simulator.Ended(), PtySimulator::End::TimeLimit);
}

TEST(PtySimulator, ResultsCanBeReadWhileItRuns)
{
    PtySimulator simulator(Options());
    Start(simulator);
    // The reader calls Results without pause while the simulator adds bytes, so an unguarded copy
    // would be a data race that a race detector can report.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done)
            (void)simulator.Results().received.size();
    });
    RawLine line(simulator.SlavePath());
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(ProbeUntilAck(line, 10s));
    done = true;
    reader.join();
    // Each of the 20 calls took one ACK off the line, and an ACK answers one probe, so at least 20
    // probes were counted.
    EXPECT_GE(simulator.Results().syncProbes, 20u);
}

} // namespace
