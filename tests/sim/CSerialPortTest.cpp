// The simulator through the real POSIX serial backend: the same pty, termios and
// read time-out rule the programs use.

#include "TestHost.h"
#include "sim/Simulator.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using sim::PtySimulator;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds a record from two length bytes, high one first, and a patterned payload. The first
// payload byte is then replaced, so length must be at least 1. 0xA005 with 0xFA starts A0 05 FA,
// which reads like a select with the id frame of 5.
Bytes LongRecord(size_t length, uint8_t first)
{
    Bytes r{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
    r.resize(length + 2);
    for (size_t i = 2; i < r.size(); ++i)
        r[i] = static_cast<uint8_t>(i * 7);
    r[2] = first;
    return r;
}

struct PortCase {
    std::string name;
    std::vector<const char*> faults;
    // When set, the simulator is told each block's size beforehand and need not work out from the
    // line where a block ends.
    bool knownSizes;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class ThroughCSerialPort : public testing::TestWithParam<PortCase> {};

TEST_P(ThroughCSerialPort, WholeSessionArrivesIntact)
{
    // Every byte value, and records whose first bytes look like CMD_SELECT + an id
    // frame, CMD_FINISH and CMD_SYNC.
    Bytes all{0x00, 0xFE};
    // The two bytes above are the length 0x00FE = 254, so exactly 254 payload bytes follow, 0x01
    // to 0xFE.
    for (int i = 0; i < 0xFE; ++i)
        all.push_back(static_cast<uint8_t>(i + 1));
    Bytes block0 = LongRecord(0xA005, 0xFA);
    block0.insert(block0.end(), all.begin(), all.end());
    Bytes block1 = all;
    const Bytes tail = LongRecord(0xA200, 0x00);
    block1.insert(block1.end(), tail.begin(), tail.end());
    const std::vector<sim::FileBlock> blocks{{0x05, block0}, {0xA4, block1}, {0x11, LongRecord(0xA4A4, 0x5B)}};

    sim::PtyOptions options;
    options.timeLimitMs = 120000;
    options.silenceMs = 150;
    // The parsed result is dereferenced directly, so each fault text in the case table must be
    // valid.
    for (const char* f : GetParam().faults)
        options.device.faults.push_back(*sim::ParseFault(f));
    if (GetParam().knownSizes)
        for (const auto& b : blocks)
            options.device.blockSizes.push_back(b.data.size());
    PtySimulator simulator(options);
    std::string error;
    ASSERT_TRUE(simulator.Start(&error)) << error;

    CSerialPort port;
    // A trial open: where the port cannot open the pty, the test is skipped instead of failed. The
    // port is closed again before the host gets it.
    if (!port.Open(simulator.SlavePath(), UPDATE_BAUD_RATE, OPEN_TIMEOUT))
        GTEST_SKIP() << "CSerialPort cannot open the pty: " << port.LastError();
    port.Close();

    test_host::ProtocolHost host(port);
    const auto outcome = host.Run(simulator.SlavePath(), blocks);
    ASSERT_TRUE(outcome.finished) << outcome.failure;
    EXPECT_EQ(outcome.targetsCompleted, 3);
    // The results are read only once the simulator has ended, so the last bytes of the session are
    // in them.
    ASSERT_TRUE(simulator.WaitUntilDone(10s));
    EXPECT_EQ(simulator.Ended(), PtySimulator::End::Finished);
    const sim::Session s = simulator.Results();
    ASSERT_EQ(s.targets.size(), 3u);
    for (size_t k = 0; k < blocks.size(); ++k) {
        EXPECT_EQ(s.targets[k].id, blocks[k].id);
        EXPECT_TRUE(s.targets[k].AcceptedBytes() == blocks[k].data) << "block " << k;
    }
    EXPECT_FALSE(port.IsOpen());
}

// The case name becomes part of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Sessions, ThroughCSerialPort,
    testing::Values(PortCase{"Plain", {}, false}, PortCase{"KnownSizes", {}, true},
                    PortCase{"Faults",
                             {"sync:2=garbage:0x00", "start=bytes:0x11,0x11", "id:1=garbage:0x88*3",
                              "record:0:0=wait*3", "record:0:1=silent*2", "record:1:last=garbage*2"},
                             false}),
    [](const auto& info) { return info.param.name; });

} // namespace
