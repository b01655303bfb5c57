/*
 * Tests the in-memory serial port joined to a simulated device, first call by call and then with a
 * protocol host on top. Faults are written as text, parsed into the device's options and set
 * before the device is built; the port then carries bytes between host and device. Afterwards the
 * tests compare views of the same session: the port's call trace, the device's session record and
 * the host's outcome. The last suite repeats each fault with and without block sizes given to the
 * device.
 */
#include "TestHost.h"
#include "sim/Simulator.h"
#include "transfer/Protocol.h"

#include <gtest/gtest.h>

using sim::Device;
using sim::DeviceOptions;
using sim::MemorySerialPort;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

namespace {

bool W(ISerialPort& port, Bytes bytes) { return port.Write(bytes.data(), static_cast<uint32_t>(bytes.size())); }
// Tells whether n bytes came and drops their values; the tests find those in the trace instead.
// The buffer limits n to 16.
bool R(ISerialPort& port, uint32_t n = 1)
{
    uint8_t buffer[16] = {};
    return port.Read(buffer, n);
}

// Each text has to be a valid fault, because the parse result is dereferenced without a test.
DeviceOptions WithFaults(std::initializer_list<const char*> faults)
{
    DeviceOptions options;
    for (const char* f : faults)
        options.faults.push_back(*sim::ParseFault(f));
    return options;
}

// The worked example's two blocks.
const std::vector<sim::FileBlock> kBlocks{
    {0x01, {0x00, 0x08, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}},
    {0x02, {0x00, 0x01, 0xAA, 0x00, 0x02, 0xBB, 0xCC}},
};

TEST(MemorySerialPort, LogsEveryCallInOrder)
{
    // Faults are numbered by block, then record: the frame 00 01 AA is record 0:0 and gets a WAIT
    // before its ACK, and 00 00 is record 0:1, whose first read stays empty.
    DeviceOptions options = WithFaults({"record:0:0=wait", "record:0:1=silent*1"});
    options.ignoreSyncProbes = 1;
    Device device(options);
    MemorySerialPort port(device);
    EXPECT_TRUE(port.Open("COM3", UPDATE_BAUD_RATE, OPEN_TIMEOUT));
    EXPECT_TRUE(port.SetTimeout(PROBE_TIMEOUT));
    EXPECT_FALSE(R(port));           // nothing queued: fails at once
    W(port, {CMD_SYNC});             // ignored: the device is not on yet
    EXPECT_FALSE(R(port));
    W(port, {CMD_SYNC});
    EXPECT_TRUE(R(port));
    W(port, {CMD_START});
    EXPECT_TRUE(port.SetTimeout(REPLY_TIMEOUT));
    EXPECT_TRUE(R(port));
    W(port, {CMD_SELECT});
    // An id frame is the id and its complement: 0x05 and 0xFA add up to 0xFF.
    W(port, {0x05, 0xFA});
    EXPECT_TRUE(R(port));
    // A record begins with its length in two bytes, high byte first, so 00 01 announces the single
    // byte AA.
    W(port, {0x00, 0x01, 0xAA});
    EXPECT_FALSE(R(port, 3));        // WAIT and ACK came, a third byte did not
    W(port, {0x00, 0x00});
    EXPECT_FALSE(R(port));           // one silent read
    EXPECT_TRUE(R(port));
    W(port, {CMD_FINISH});
    EXPECT_TRUE(port.Close());
    EXPECT_FALSE(W(port, {CMD_SYNC})); // closed

    // A read is one entry holding the bytes that did arrive, with "-" where it ran short: asking
    // for three bytes after 00 01 AA gives "r 33 11 -". A refused write is marked "!".
    EXPECT_EQ(port.Trace(), (Lines{"open COM3 57600 2000", "timeout 1", "r -", "w A4", "r -", "w A4",
                                   "r 11", "w A3", "timeout 100", "r 88", "w A0", "w 05 FA", "r 11",
                                   "w 00 01 AA", "r 33 11 -", "w 00 00", "r -", "r 11", "w A2", "close",
                                   "w A4 !"}));
    // Refused writes count too: eight went out while the port was open and the ninth is the one
    // after Close.
    EXPECT_EQ(port.Writes().size(), 9u);
    EXPECT_EQ(port.Writes()[4], (Bytes{0x05, 0xFA}));
    EXPECT_TRUE(device.Finished());
    EXPECT_EQ(port.OpenedName(), "COM3");
    EXPECT_EQ(port.TimeoutSetting(), REPLY_TIMEOUT);
}

TEST(MemorySerialPort, OpenFailsWhenMissingInUseOrOpenAlready)
{
    Device device;
    MemorySerialPort port(device);
    port.SetMissing(true);
    EXPECT_FALSE(port.Open("COM1", UPDATE_BAUD_RATE, OPEN_TIMEOUT));
    EXPECT_FALSE(port.IsOpen());
    EXPECT_FALSE(port.LastError().empty());
    EXPECT_FALSE(W(port, {CMD_SYNC}));
    EXPECT_FALSE(port.SetTimeout(PROBE_TIMEOUT));
    port.SetMissing(false);
    port.SetInUse(true);
    EXPECT_FALSE(port.Open("COM1", UPDATE_BAUD_RATE, OPEN_TIMEOUT));
    port.SetInUse(false);
    EXPECT_TRUE(port.Open("COM1", UPDATE_BAUD_RATE, OPEN_TIMEOUT));
    EXPECT_FALSE(port.Open("COM2", UPDATE_BAUD_RATE, PROBE_TIMEOUT)); // open already: untouched
    EXPECT_EQ(port.OpenedName(), "COM1");
    EXPECT_EQ(port.TimeoutSetting(), OPEN_TIMEOUT);
    EXPECT_TRUE(port.Close());
    EXPECT_TRUE(port.Close());
    EXPECT_TRUE(device.session().received.empty());
}

TEST(MemorySerialPort, HangUpKillsTheLine)
{
    // Block 1 holds two records, so the line drops on the very last one.
    Device device(WithFaults({"record:1:1=hangup"}));
    MemorySerialPort port(device);
    test_host::ProtocolHost host(port);
    const auto outcome = host.Run("COM1", kBlocks);
    EXPECT_FALSE(outcome.finished);
    EXPECT_EQ(outcome.failure, "Failed: Target is not responding");
    EXPECT_TRUE(port.HungUp());
    EXPECT_FALSE(port.LastError().empty());
    // Nothing written after the hang-up reached the device.
    EXPECT_EQ(device.session().targets.at(1).frames.size(), 2u);
    EXPECT_FALSE(port.Open("COM1", UPDATE_BAUD_RATE, OPEN_TIMEOUT));
}

// The host's view of each fault, through the protocol's own rules.
struct HostCase {
    std::string name;
    std::vector<const char*> faults;
    bool finished;
    // Empty on success; otherwise the host's message, or "start" when the device never reported
    // ready.
    std::string failure;
    int completed;
    int frameWrites; // id frames and records written, resends included
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in HostCase's namespace;
// failures then print the case name instead of raw bytes.
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

// Each case runs with and without the block sizes known to the device: the answers
// must not depend on the framing rule in use.
class MemoryLinkHost : public testing::TestWithParam<std::tuple<HostCase, bool>> {};

TEST_P(MemoryLinkHost, RunsTheWholeProtocol)
{
    const auto& [c, knownSizes] = GetParam();
    DeviceOptions options;
    options.ignoreSyncProbes = 3;
    if (knownSizes)
        options.blockSizes = {kBlocks[0].data.size(), kBlocks[1].data.size()};
    for (const char* f : c.faults)
        options.faults.push_back(*sim::ParseFault(f));
    Device device(options);
    MemorySerialPort port(device);
    test_host::ProtocolHost host(port);
    const auto outcome = host.Run("COM1", kBlocks);
    EXPECT_EQ(outcome.finished, c.finished);
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_EQ(outcome.targetsCompleted, c.completed);
    EXPECT_EQ(outcome.frameWrites, c.frameWrites);
    EXPECT_EQ(device.Finished(), c.finished);
    EXPECT_FALSE(port.IsOpen());
    // A declined last record completes the target for the host, not for the device.
    if (c.finished && c.completed == 2 && !device.session().targets.at(1).cancelled) {
        // Fatal, since the next lines index both targets.
        ASSERT_EQ(device.session().targets.size(), 2u);
        EXPECT_EQ(device.session().targets[0].AcceptedBytes(), kBlocks[0].data);
        EXPECT_EQ(device.session().targets[1].AcceptedBytes(), kBlocks[1].data);
    }
}

// A clean run writes 2 id frames and 3 records, so 5. A garbled answer costs one resend: three
// give 5 + 3 = 8, while the fourth in a row ends the session. WAIT and silence cost no resend, but
// the host gives up on the 20th silent read. A cancelled id skips that block's records, leaving 1
// + 3 = 4. The 14 cases run twice, giving 28 tests.
INSTANTIATE_TEST_SUITE_P(
    Faults, MemoryLinkHost,
    testing::Combine(testing::Values(
        HostCase{"Clean", {}, true, "", 2, 5},
        HostCase{"WaitsEverywhere", {"record:*:*=wait*5", "start=wait*2"}, true, "", 2, 5},
        HostCase{"LateAcksBeforeReady", {"start=bytes:0x11,0x11"}, true, "", 2, 5},
        HostCase{"NoReady", {"start=silent"}, false, "start", 0, 0},
        HostCase{"IdRejectedThrice", {"id:0=garbage*3"}, true, "", 2, 8},
        HostCase{"IdRejectedFourTimes", {"id:0=garbage*4"}, false, "CRC error. File damaged.", 0, 4},
        HostCase{"IdSilenceIsAcceptance", {"id:1=silent"}, true, "", 2, 5},
        HostCase{"IdCancelled", {"id:0=cancel"}, true, "", 1, 4},
        HostCase{"LastRecordGarbledFourTimes", {"record:1:1=garbage:0x88*4"}, false,
                 "CRC error. File damaged.", 1, 8},
        HostCase{"RecordSilent19Reads", {"record:0:0=silent*19"}, true, "", 2, 5},
        HostCase{"RecordSilent20Reads", {"record:0:0=silent*20"}, false,
                 "Failed: Target is not responding", 0, 2},
        HostCase{"RecordNeverAnswered", {"record:1:0=silent"}, false,
                 "Failed: Target is not responding", 1, 4},
        HostCase{"FirstRecordCancelled", {"record:1:0=cancel"}, true, "", 1, 4},
        // Declining the last record still completes the target.
        HostCase{"LastRecordCancelled", {"record:1:last=cancel"}, true, "", 2, 5}),
        testing::Bool()),
    [](const auto& info) {
        // GoogleTest needs unique names made of letters, digits and underscores; the suffix tells
        // the two runs of a case apart.
        return std::get<0>(info.param).name + (std::get<1>(info.param) ? "_KnownSizes" : "_Paused");
    });

} // namespace
