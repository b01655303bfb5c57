/*
 * Feeds the simulated device by hand, with no pty in between, and compares what it puts on the
 * line with expected answers. A test passes bytes to Feed, calls LineIdle where the host would
 * stop and wait, and drains the output as text; the session record then shows what the device
 * accepted. The order matters, because command bytes that could also begin a record are held until
 * the line goes idle, unless the block sizes are known in advance. Later tests cover the text form
 * of faults and the files a session writes.
 */
#include "sim/Simulator.h"
#include "support/TempDir.h"
#include "transfer/Protocol.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

using sim::Device;
using sim::DeviceOptions;
using sim::Fault;
using Bytes = std::vector<uint8_t>;

namespace {

// What the device put on the line since the last call: bytes in hex, "~" for one
// silent read, "HUP" for a hang-up.
std::string Answer(Device& device)
{
    // Taking the output empties it, so each call sees only what is new. Two waits and an
    // acknowledgement come back as "33 33 11", two silent reads before one as "~ ~ 11".
    std::string out;
    for (const auto& e : device.TakeOutput()) {
        if (!out.empty())
            out += ' ';
        if (e.kind == Device::Emission::Kind::Byte)
            out += sim::HexBytes({e.byte});
        else
            out += e.kind == Device::Emission::Kind::Silence ? "~" : "HUP";
    }
    return out;
}

// The ways in which one host write can be cut up on its way in; the answers must not depend on the
// choice.
enum class Feeding { WholeFrames, ByteByByte, RandomChunks };

std::string FeedingName(Feeding f)
{
    switch (f) {
    case Feeding::WholeFrames: return "Frames";
    case Feeding::ByteByByte: return "Bytes";
    case Feeding::RandomChunks: return "Chunks";
    }
    // Reached only by a value outside the enumerators; compilers may warn about a missing return
    // without it.
    return "";
}

// One host write and the answer expected once the host waits.
struct Step {
    Bytes write;
    std::string answer;
};

// Feeds the steps the way the host writes them; the line goes idle only where the host
// reads, i.e. after each step. Returns the first mismatch, or "".
std::string Play(Device& device, const std::vector<Step>& steps, Feeding feeding, unsigned seed = 1)
{
    // The standard fixes this generator's sequence for a given seed, so a cut that fails comes
    // again on the next run.
    std::mt19937 random(seed);
    for (size_t i = 0; i < steps.size(); ++i) {
        const Bytes& w = steps[i].write;
        if (feeding == Feeding::WholeFrames) {
            device.Feed(w);
        } else {
            for (size_t at = 0; at < w.size();) {
                // Random pieces are 1 to 7 bytes long, shortened where less of the write is left.
                const size_t n = feeding == Feeding::ByteByByte
                    ? 1
                    : std::min<size_t>(w.size() - at, 1 + random() % 7);
                device.Feed(w.data() + at, n);
                at += n;
            }
        }
        // Without this, a held command would not be acted on and its answer would turn up in a
        // later step.
        device.LineIdle();
        const std::string got = Answer(device);
        // Ends at the first wrong answer, because from there on the device may no longer be in the
        // state that later steps assume.
        if (got != steps[i].answer)
            return "step " + std::to_string(i) + " (w " + sim::HexBytes(w) + "): answered \"" + got +
                   "\", expected \"" + steps[i].answer + "\"";
    }
    return "";
}

Fault F(const std::string& text)
{
    // A text that does not parse is reported as a test failure and replaced by a default Fault, so
    // the caller still gets a value to go on with.
    std::string error;
    auto fault = sim::ParseFault(text, &error);
    EXPECT_TRUE(fault) << text << ": " << error;
    return fault.value_or(Fault{});
}

// Frames of a session, named for readable tables.
const Bytes kSync{CMD_SYNC}, kStart{CMD_START}, kSelect{CMD_SELECT}, kFinish{CMD_FINISH};
// An id frame is the id followed by its check byte, for example A0 5F for the id 0xA0.
Bytes Id(uint8_t id) { return {id, IdFrameCheck(id)}; }
// A record is a two-byte length, high byte first, and then that many bytes: 00 02 BB CC carries
// two, and kRec2 is a complete record that carries none.
const Bytes kRec0{0x00, 0x02, 0xBB, 0xCC};
const Bytes kRec1{0x00, 0x01, 0xAA};
const Bytes kRec2{0x00, 0x00};
const std::string kAck = "11", kReady = "88", kNone = "";

// sync, start, block 0 (id 5: kRec0, kRec1, kRec2), block 1 (id 7: kRec1)
std::vector<Step> Session(std::vector<Step> replace = {}, size_t at = 0)
{
    // Steps count from 0, so at = 3 is the id frame of block 0, 5 its second record and 8 the id
    // frame of block 1. The step at that index gives way to the whole of replace: four steps put
    // in at 5 make 11 - 1 + 4 = 14. With an empty replace the plain session comes back, whatever
    // at is.
    std::vector<Step> s{{kSync, kAck}, {kStart, kReady},      {kSelect, kNone},    {Id(5), kAck},
                        {kRec0, kAck}, {kRec1, kAck},         {kRec2, kAck},       {kSelect, kNone},
                        {Id(7), kAck}, {kRec1, kAck},         {kFinish, kNone}};
    if (!replace.empty()) {
        // The insert calls begin() again, because the erase has invalidated iterators at and after
        // this point.
        s.erase(s.begin() + static_cast<long>(at));
        s.insert(s.begin() + static_cast<long>(at), replace.begin(), replace.end());
    }
    return s;
}

struct SessionCase {
    std::string name;
    std::vector<std::string> faults;
    std::vector<Step> steps;
    std::vector<size_t> acceptedRecords; // per target
    // False where the dialogue ends without CMD_FINISH being taken, as after a hang-up.
    bool finished = true;
};

// Each row pairs faults with the dialogue they must cause. Rows built by Session change one step,
// so the steps around it must still be answered as usual; rows that take another course spell out
// every step. RecordWaits, for example, replaces step 5 by a single write of kRec1 answered "33 33
// 11": two waits and then the acknowledgement, with no resend by the host. A target counts even
// when it took no record, hence {0, 1} after a cancelled id.
std::vector<SessionCase> SessionCases()
{
    // A fault changes the answer but not always the outcome. After a silent answer to an id or
    // record the frame has still been taken, so the host goes on without resending; after garbage
    // the same frame has to come again. The order of faults matters: with wait on record 0 listed
    // before cancel on all records of the block, kRec0 gets "33 11" and kRec1 gets "44". After a
    // hang-up nothing more is answered, and even CMD_FINISH leaves the session unfinished.
    return {
        {"Plain", {}, Session(), {3, 1}},
        {"BadIdFrameThenBareResend", {},
         Session({{Bytes{0x05, 0x00}, "22"}, {Id(5), kAck}}, 3), {3, 1}},
        {"IdCancelledThenNextSelect", {"id:0=cancel"},
         {{kSync, kAck}, {kStart, kReady}, {kSelect, kNone}, {Id(5), "44"}, {kSelect, kNone},
          {Id(7), kAck}, {kRec1, kAck}, {kFinish, kNone}}, {0, 1}},
        {"IdCancelledThenBareIdAccepted", {"id:0=cancel"},
         Session({{Id(5), "44"}, {Id(5), kAck}}, 3), {3, 1}},
        {"IdGarbageTwice", {"id:1=garbage:0x5A*2"},
         Session({{Id(7), "5A"}, {Id(7), "5A"}, {Id(7), kAck}}, 8), {3, 1}},
        {"IdSilentIsStillSelected", {"id:0=silent"}, Session({{Id(5), kNone}}, 3), {3, 1}},
        {"RecordWaits", {"record:0:1=wait*2"}, Session({{kRec1, "33 33 11"}}, 5), {3, 1}},
        {"RecordGarbageResent", {"record:0:1=garbage:0x22*3"},
         Session({{kRec1, "22"}, {kRec1, "22"}, {kRec1, "22"}, {kRec1, kAck}}, 5), {3, 1}},
        {"RecordSilentReads", {"record:0:0=silent*2"}, Session({{kRec0, "~ ~ 11"}}, 4), {3, 1}},
        {"RecordSilentForeverStillTaken", {"record:1:0=silent"}, Session({{kRec1, kNone}}, 9), {3, 1}},
        {"RecordCancelEndsTarget", {"record:0:1=cancel"},
         {{kSync, kAck}, {kStart, kReady}, {kSelect, kNone}, {Id(5), kAck}, {kRec0, kAck},
          {kRec1, "44"}, {kSelect, kNone}, {Id(7), kAck}, {kRec1, kAck}, {kFinish, kNone}}, {1, 1}},
        {"EveryRecordWaits", {"record:*:*=wait"},
         {{kSync, kAck}, {kStart, kReady}, {kSelect, kNone}, {Id(5), kAck}, {kRec0, "33 11"},
          {kRec1, "33 11"}, {kSelect, kNone}, {Id(7), kAck}, {kRec2, "33 11"}, {kFinish, kNone}}, {2, 1}},
        {"FirstMatchingFaultWins", {"record:0:0=wait", "record:0:*=cancel"},
         {{kSync, kAck}, {kStart, kReady}, {kSelect, kNone}, {Id(5), kAck}, {kRec0, "33 11"},
          {kRec1, "44"}, {kFinish, kNone}}, {1}},
        {"HangUpAtRecord", {"record:0:1=hangup"},
         {{kSync, kAck}, {kStart, kReady}, {kSelect, kNone}, {Id(5), kAck}, {kRec0, kAck},
          {kRec1, "HUP"}, {kRec1, kNone}, {kFinish, kNone}}, {1}, false},
        {"StartLateAcks", {"start=bytes:0x11,0x11"}, Session({{kStart, "11 11 88"}}, 1), {3, 1}},
        {"StartUnanswered", {"start=silent"}, Session({{kStart, kNone}}, 1), {3, 1}},
        {"StartWaits", {"start=wait*1"}, Session({{kStart, "33 88"}}, 1), {3, 1}},
        {"SyncProbeGarbled", {"sync:1=garbage:0x00"},
         Session({{kSync, kAck}, {kSync, "00"}, {kSync, kAck}}, 0), {3, 1}},
        {"SyncGarbageCount", {"sync:0=garbage:0x00*3"}, Session({{kSync, "00 00 00"}, {kSync, kAck}}, 0), {3, 1}},
        {"SyncSilentProbe", {"sync:0=silent"}, Session({{kSync, kNone}, {kSync, kAck}}, 0), {3, 1}},
        {"EveryProbeCancelled", {"sync:*=cancel"},
         {{kSync, "44"}, {kSync, "44"}, {kSync, "44"}}, {}, false},
        {"RestartAfterFailure", {},
         {{kSync, kAck}, {kStart, kReady}, {kSelect, kNone}, {Id(5), kAck}, {kRec0, kAck},
          // the host gave up; a new attempt probes again in the records phase
          {kSync, kAck}, {kSync, kAck}, {kStart, kReady}, {kSelect, kNone}, {Id(5), kAck},
          {kRec0, kAck}, {kFinish, kNone}}, {1, 1}},
        {"StrayBytesBeforeSessionIgnored", {},
         Session({{Bytes{0x00, 0x55, 0xFF}, kNone}, {kSync, kAck}}, 0), {3, 1}},
    };
}

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

// Combine forms all pairs, so each dialogue runs once for each way of cutting the writes.
class DeviceSession : public testing::TestWithParam<std::tuple<SessionCase, Feeding>> {};

TEST_P(DeviceSession, AnswersEachFrameAndKeepsWhatCame)
{
    const auto& [c, feeding] = GetParam();
    DeviceOptions options;
    for (const auto& f : c.faults)
        options.faults.push_back(F(f));
    Device device(options);
    EXPECT_EQ(Play(device, c.steps, feeding), "");

    const sim::Session& s = device.session();
    EXPECT_EQ(s.finished, c.finished);
    // Stops on a wrong number of targets, because the loop below uses one index for both lists.
    ASSERT_EQ(s.targets.size(), c.acceptedRecords.size());
    for (size_t k = 0; k < c.acceptedRecords.size(); ++k)
        EXPECT_EQ(s.targets[k].records.size(), c.acceptedRecords[k]) << "target " << k;

    // received must hold every byte written, including refused frames, stray bytes before the
    // session and bytes sent after a hang-up.
    Bytes all;
    for (const auto& step : c.steps)
        all.insert(all.end(), step.write.begin(), step.write.end());
    EXPECT_EQ(s.received, all);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceSession,
    testing::Combine(testing::ValuesIn(SessionCases()),
                     testing::Values(Feeding::WholeFrames, Feeding::ByteByByte, Feeding::RandomChunks)),
    [](const auto& info) {
        // Both parts are needed to keep the names unique, as each case appears with several
        // feedings, for example Plain_Bytes and Plain_Chunks.
        return std::get<0>(info.param).name + "_" + FeedingName(std::get<1>(info.param));
    });

TEST(Device, KeepsRecordFramesResendsIncluded)
{
    DeviceOptions options;
    options.faults = {F("record:0:1=garbage:0x22*2"), F("id:1=cancel")};
    Device device(options);
    ASSERT_EQ(Play(device,
                   {{kSync, kAck}, {kStart, kReady}, {kSelect, kNone}, {Id(5), kAck}, {kRec0, kAck},
                    {kRec1, "22"}, {kRec1, "22"}, {kRec1, kAck}, {kSelect, kNone}, {Id(7), "44"},
                    {kFinish, kNone}},
                   Feeding::WholeFrames),
              "");
    const auto& t = device.session().targets;
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].id, 5);
    EXPECT_TRUE(t[0].selected);
    EXPECT_FALSE(t[0].cancelled);
    // kRec0 came once and kRec1 three times: two refused tries and the accepted one. records keeps
    // only accepted frames, so it has two entries against four here.
    ASSERT_EQ(t[0].frames.size(), 4u);
    EXPECT_FALSE(t[0].frames[1].accepted);
    EXPECT_EQ(t[0].frames[1].reply, Bytes{0x22});
    EXPECT_TRUE(t[0].frames[3].accepted);
    EXPECT_EQ(t[0].records, (std::vector<Bytes>{kRec0, kRec1}));
    Bytes block = kRec0;
    block.insert(block.end(), kRec1.begin(), kRec1.end());
    EXPECT_EQ(t[0].AcceptedBytes(), block);

    // A cancelled id still makes a target, with its id frame kept but selected left false.
    EXPECT_EQ(t[1].id, 7);
    EXPECT_FALSE(t[1].selected);
    EXPECT_TRUE(t[1].cancelled);
    EXPECT_EQ(t[1].idFrames, std::vector<Bytes>{Id(7)});
    EXPECT_TRUE(device.session().finished);
}

TEST(Device, SilentUntilSwitchedOnThenIgnoresChosenProbes)
{
    DeviceOptions options;
    options.startsOff = true;
    options.ignoreSyncProbes = 2;
    Device device(options);
    EXPECT_EQ(Play(device, {{kSync, kNone}, {kSync, kNone}, {kStart, kNone}}, Feeding::WholeFrames), "");
    device.SwitchOn();
    EXPECT_EQ(Play(device, {{kSync, kNone}, {kSync, kNone}, {kSync, kAck}, {kSync, kAck}},
                   Feeding::WholeFrames),
              "");
    // Three bytes came while the device was off and two probes were ignored after that: 3 + 2 = 5.
    // syncProbes counts just the two answered probes, and the start sent while the device was off
    // is not counted in starts.
    EXPECT_EQ(device.session().droppedBytes, 5u);
    EXPECT_EQ(device.session().syncProbes, 2u);
    EXPECT_EQ(device.session().starts, 0u);
}

TEST(Device, NothingIsAnsweredAfterFinish)
{
    Device device;
    ASSERT_EQ(Play(device, Session(), Feeding::WholeFrames), "");
    // The device keeps its state from one Play call to the next, so these two bytes arrive after
    // CMD_FINISH.
    EXPECT_EQ(Play(device, {{kSync, kNone}, {kStart, kNone}}, Feeding::WholeFrames), "");
    EXPECT_EQ(device.session().droppedBytes, 2u);
}

// --- framing -------------------------------------------------------------------------

Bytes Record(size_t length, uint8_t first, uint8_t fill = 0x5A)
{
    // The length goes in high byte first, so 0xA005 gives A0 05; more than 0xFFFF would not fit in
    // the two bytes.
    Bytes r{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
    r.resize(length + 2, fill);
    // An empty record ends after its length bytes and has no place for first.
    if (length > 0)
        r[2] = first;
    return r;
}

// Records whose length bytes look like commands: the first three bytes of each would
// pass as CMD_SELECT + a valid id frame, or the first byte as CMD_FINISH / CMD_SYNC.
struct LongRecordCase {
    std::string name;
    Bytes record;
};

void PrintTo(const LongRecordCase& c, std::ostream* os) { *os << c.name; }

class LongRecord : public testing::TestWithParam<std::tuple<LongRecordCase, Feeding>> {};

TEST_P(LongRecord, IsTakenAsARecordNotACommand)
{
    const auto& [c, feeding] = GetParam();
    Device device;
    // The record goes in twice, once right after the id frame and once after an accepted record,
    // and a real select follows to show that commands are still recognised. The line pauses only
    // after a whole record, so bytes keep coming after the third one, which rules out a select.
    const std::vector<Step> steps{{kSync, kAck}, {kStart, kReady}, {kSelect, kNone}, {Id(5), kAck},
                                  {c.record, kAck}, {c.record, kAck}, {kSelect, kNone}, {Id(6), kAck},
                                  {kRec1, kAck}, {kFinish, kNone}};
    EXPECT_EQ(Play(device, steps, feeding), "");
    const auto& t = device.session().targets;
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].records, (std::vector<Bytes>{c.record, c.record}));
    EXPECT_TRUE(device.session().finished);
}

// A0 05 FA reads as a select with the id frame of 5, and A0 FF 00 as one for 0xFF. The longest
// record has 65535 payload bytes and so takes 65537 on the line.
INSTANTIATE_TEST_SUITE_P(
    Framing, LongRecord,
    testing::Combine(testing::Values(LongRecordCase{"SelectLike", Record(0xA005, 0xFA)},
                                     LongRecordCase{"SelectLikeMax", Record(0xA0FF, 0x00)},
                                     LongRecordCase{"FinishLike", Record(0xA200, 0xA2)},
                                     LongRecordCase{"SyncLike", Record(0xA4A4, 0xA4)},
                                     LongRecordCase{"LongestRecord", Record(0xFFFF, 0xA0)}),
                     testing::Values(Feeding::WholeFrames, Feeding::ByteByByte, Feeding::RandomChunks)),
    [](const auto& info) {
        return std::get<0>(info.param).name + "_" + FeedingName(std::get<1>(info.param));
    });

TEST(Framing, OrdinaryRecordsAreNeverMistakenWhereverTheLinePauses)
{
    // Records below 0xA000 bytes, cut anywhere and with pauses anywhere: all arrive.
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        Device device;
        // All fed at once and answered in order after one pause. The select itself gets no answer,
        // so the three replies belong to sync, start and the id frame.
        device.Feed(Bytes{CMD_SYNC, CMD_START, CMD_SELECT, 0x42, IdFrameCheck(0x42)});
        device.LineIdle();
        ASSERT_EQ(Answer(device), "11 88 11");
        std::vector<Bytes> sent;
        for (int r = 0; r < 30; ++r) {
            // About a third of the records carry 0 to 3 bytes, the others at most 2999 = 0x0BB7.
            // The first byte therefore stays at 0x0B or below and cannot look like a command.
            const size_t length = random() % 3 == 0 ? random() % 4 : random() % 3000;
            Bytes record = Record(length, static_cast<uint8_t>(random()));
            // Starts at 3 because index 2 already holds a random byte passed to Record.
            for (size_t i = 3; i < record.size(); ++i)
                record[i] = static_cast<uint8_t>(random());
            for (size_t at = 0; at < record.size();) {
                const size_t n = std::min<size_t>(record.size() - at, 1 + random() % 5);
                device.Feed(record.data() + at, n);
                at += n;
                // About half of the pieces are followed by a pause, which must not draw an answer
                // while the record is incomplete.
                if (random() % 2)
                    device.LineIdle();
                if (at < record.size()) {
                    ASSERT_EQ(Answer(device), "") << "answered a partial record";
                }
            }
            device.LineIdle();
            // Exactly one acknowledgement for the whole record, however many pieces and pauses it
            // took.
            ASSERT_EQ(Answer(device), "11");
            sent.push_back(record);
        }
        device.Feed(Bytes{CMD_FINISH});
        device.LineIdle();
        EXPECT_TRUE(device.session().finished);
        EXPECT_EQ(device.session().targets.at(0).records, sent);
    }
}

TEST(Framing, CommandBytesWaitForThePause)
{
    Device device;
    ASSERT_EQ(Play(device, {{kSync, kAck}, {kStart, kReady}, {kSelect, kNone}, {Id(5), kAck}, {kRec1, kAck}},
                   Feeding::WholeFrames),
              "");
    // CMD_SELECT and a valid id frame are held until the host waits for the answer...
    device.Feed(Bytes{CMD_SELECT, 0x06, IdFrameCheck(0x06)});
    // No answer yet, because the same three bytes could begin a record of 0xA006 bytes.
    EXPECT_EQ(Answer(device), "");
    EXPECT_TRUE(device.HasHeldBytes());
    device.LineIdle();
    EXPECT_EQ(Answer(device), "11");
    // ...and so is CMD_FINISH.
    device.Feed(kRec1);
    device.LineIdle();
    EXPECT_EQ(Answer(device), "11");
    device.Feed(kFinish);
    EXPECT_FALSE(device.Finished());
    device.LineIdle();
    EXPECT_TRUE(device.Finished());
    EXPECT_EQ(device.session().targets.size(), 2u);
}

TEST(Framing, KnownBlockSizesFrameExactly)
{
    // With the block sizes known, a record starting like a select is a record even when
    // the line pauses right after its third byte, and a command needs no pause.
    const Bytes record = Record(0xA005, 0xFA);
    DeviceOptions options;
    // Block 0 is 40967 + 3 = 40970 bytes long and block 1 is 3. Frames refused with 0x22 do not
    // use up these sizes, so the two resends of kRec1 below still belong to block 0.
    options.blockSizes = {record.size() + kRec1.size(), kRec1.size()};
    options.faults = {F("record:0:last=garbage:0x22*2"), F("record:1:last=wait")};
    Device device(options);
    device.Feed(Bytes{CMD_SYNC, CMD_START, CMD_SELECT, 0x05, IdFrameCheck(0x05)});
    EXPECT_EQ(Answer(device), "11 88 11");
    // With 40970 bytes still due, A0 05 FA can only be the start of a record, so the pause changes
    // nothing.
    device.Feed(record.data(), 3);
    device.LineIdle();
    EXPECT_EQ(Answer(device), "");
    device.Feed(record.data() + 3, record.size() - 3);
    EXPECT_EQ(Answer(device), "11");
    for (int i = 0; i < 3; ++i)
        device.Feed(kRec1);
    EXPECT_EQ(Answer(device), "22 22 11"); // the last record of block 0
    // Block 0 is complete, so the next byte must be a command and the answer comes without
    // LineIdle.
    device.Feed(Bytes{CMD_SELECT, 0x06, IdFrameCheck(0x06)});
    EXPECT_EQ(Answer(device), "11");
    device.Feed(kRec1);
    EXPECT_EQ(Answer(device), "33 11"); // the last (and only) record of block 1
    device.Feed(kFinish);
    EXPECT_TRUE(device.Finished());
    EXPECT_EQ(device.session().targets[0].records, (std::vector<Bytes>{record, kRec1}));
}

TEST(Framing, BareIdFrameAfterRejectionIsToldFromSelectByThePause)
{
    // After a rejected id frame, A0 5F alone is the id frame of 0xA0; A0 5F A0 is
    // CMD_SELECT with the id frame of 0x5F.
    for (const bool bare : {true, false}) {
        Device device;
        // 0x01 is not the check byte of id 1, so the frame is refused with 22, and the host may
        // send another id frame or a new select.
        device.Feed(Bytes{CMD_SYNC, CMD_START, CMD_SELECT, 0x01, 0x01});
        device.LineIdle();
        ASSERT_EQ(Answer(device), "11 88 22");
        device.Feed(Id(0xA0));
        if (!bare)
            device.Feed(Bytes{IdFrameCheck(0x5F)});
        device.LineIdle();
        // The answer is the same in both cases, and only the targets tell them apart: a bare frame
        // retries the refused target, while a select adds a second one.
        EXPECT_EQ(Answer(device), "11");
        const auto& t = device.session().targets;
        ASSERT_EQ(t.size(), bare ? 1u : 2u);
        EXPECT_EQ(t.back().id, bare ? 0xA0 : 0x5F);
    }
}

// --- fault syntax ---------------------------------------------------------------------

TEST(FaultSyntax, ParsesAndFormatsBack)
{
    // Input on the left, normal form on the right. A garbage fault without a byte gets 0x22, a
    // sync without an index gets 0, and bytes are printed in hex, so a decimal 17 comes back as
    // 0x11.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"record:1:3=wait*2", "record:1:3=wait*2"},
        {"id:0=cancel", "id:0=cancel"},
        {"record:0:last=garbage:0x22*4", "record:0:last=garbage:0x22*4"},
        {"record:1:2=silent", "record:1:2=silent"},
        {"record:1:2=silent*3", "record:1:2=silent*3"},
        {"record:0:5=hangup", "record:0:5=hangup"},
        {"record:*:*=wait", "record:*:*=wait"},
        {"id:*=garbage", "id:*=garbage:0x22"},
        {"sync=garbage:0", "sync:0=garbage:0x00"},
        {"sync:*=silent", "sync:*=silent"},
        {"start=bytes:0x11,17", "start=bytes:0x11,0x11"},
        {"start=silent", "start=silent"},
    };
    for (const auto& [text, formatted] : cases) {
        std::string error;
        const auto fault = sim::ParseFault(text, &error);
        ASSERT_TRUE(fault) << text << ": " << error;
        EXPECT_EQ(sim::FormatFault(*fault), formatted);
    }
    const auto f = sim::ParseFault("record:2:last=garbage:0x7F*4");
    ASSERT_TRUE(f);
    // Checked field by field, since a text that formats back alike does not show what was stored;
    // the word last is kept as kLastRecord.
    EXPECT_EQ(f->point, sim::FaultPoint::Record);
    EXPECT_EQ(f->block, 2);
    EXPECT_EQ(f->index, sim::kLastRecord);
    EXPECT_EQ(f->action, sim::FaultAction::Garbage);
    EXPECT_EQ(f->byte, 0x7F);
    EXPECT_EQ(f->count, 4u);
}

TEST(FaultSyntax, RejectsWithAReason)
{
    // Besides broken syntax the list has values that are well formed but not allowed: a count of
    // 0, a count on cancel or hangup, a byte above 0xFF and a negative index.
    for (const std::string text :
         {"", "record:1:3", "=wait", "record:1=wait", "record:x:1=wait", "id=cancel", "start:1=wait",
          "reboot=wait", "id:0=explode", "id:0=wait*0", "id:0=wait*x", "id:0=cancel*2",
          "id:0=garbage:0x100", "id:0=garbage:zz", "start=bytes:", "start=bytes:1,,2", "sync:-1=wait",
          "record:0:first=wait", "id:0=hangup*3"}) {
        // New for each text, so that a reason left by an earlier one cannot satisfy the check.
        std::string error;
        EXPECT_FALSE(sim::ParseFault(text, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

// --- what is written to a directory -----------------------------------------------------

TEST(SessionFiles, OneFilePerTargetWithTheAcceptedRecords)
{
    DeviceOptions options;
    options.faults = {F("record:1:0=garbage*1"), F("id:2=cancel")};
    Device device(options);
    ASSERT_EQ(Play(device,
                   {{kSync, kAck}, {kStart, kReady}, {kSelect, kNone}, {Id(0x05), kAck}, {kRec0, kAck},
                    {kRec1, kAck}, {kSelect, kNone}, {Id(0xAB), kAck}, {kRec2, "22"}, {kRec2, kAck},
                    {kSelect, kNone}, {Id(0x10), "44"}, {kFinish, kNone}},
                   Feeding::WholeFrames),
              "");
    TempDir dir;
    std::string error;
    // The out directory does not exist yet, so WriteTo has to make it.
    ASSERT_TRUE(device.session().WriteTo(dir.Path() + "out", &error)) << error;
    auto read = [&](const std::string& name) {
        std::ifstream in(dir.Path() + "out/" + name, std::ios::binary);
        // Tells a missing file from an empty one. Both would read as no bytes, and the cancelled
        // target below is expected to have an empty file.
        EXPECT_TRUE(in) << name;
        return Bytes(std::istreambuf_iterator<char>(in), {});
    };
    Bytes block0 = kRec0;
    block0.insert(block0.end(), kRec1.begin(), kRec1.end());
    EXPECT_EQ(read("block00-id05.bin"), block0);
    // kRec2 was sent twice and refused once, yet the file holds it a single time.
    EXPECT_EQ(read("block01-idAB.bin"), kRec2);
    EXPECT_EQ(read("block02-id10.bin"), Bytes{});
    EXPECT_EQ(read("received.bin"), device.session().received);

    const std::string summary = device.session().Summary();
    // The two bytes are the length bytes of kRec2, whose payload is empty; the two frames include
    // the refused try.
    EXPECT_NE(summary.find("block 1 id 0xAB: 1 record(s) accepted, 2 byte(s), 2 frame(s)"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("block 2 id 0x10: not selected, cancelled"), std::string::npos) << summary;
    EXPECT_NE(summary.find("CMD_FINISH received"), std::string::npos) << summary;
}

TEST(SessionFiles, ReportsADirectoryThatCannotBeMade)
{
    TempDir dir;
    // The temporary stream is closed at the end of the statement and leaves a regular file,
    // beneath which no directory can be made.
    std::ofstream(dir.Path() + "file") << "x";
    std::string error;
    EXPECT_FALSE(Device().session().WriteTo(dir.Path() + "file/sub", &error));
    EXPECT_NE(error.find("file/sub"), std::string::npos) << error;
}

} // namespace
