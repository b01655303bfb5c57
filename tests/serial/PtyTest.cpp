/*
 * Checks the pseudo-terminal helper against a plain slave descriptor, with no serial port class
 * involved. Bytes go in through the helper's Write and are read at the slave, then travel back
 * into its Read, whose time limit is also measured. The remaining cases cover a helper with no
 * slave open and one whose master has been closed.
 */
#include "support/Pty.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <numeric>

using namespace std::chrono_literals;

namespace {

// The helper on its own, with the slave opened by plain open(2): every byte
// value passes unchanged both ways, so other tests can trust it.
TEST(PtyHelper, PassesAllByteValuesBothWays)
{
    Pty pty;
    int slave = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0) << pty.SlavePath();

    std::vector<uint8_t> all(256);
    std::iota(all.begin(), all.end(), 0);

    ASSERT_TRUE(pty.Write(all));
    std::vector<uint8_t> atSlave;
    // One read may return fewer than 256 bytes, so pieces are gathered until all are there; the 2
    // s poll makes a lost byte fail the test instead of hanging it.
    while (atSlave.size() < all.size()) {
        pollfd pfd{slave, POLLIN, 0};
        ASSERT_GT(poll(&pfd, 1, 2000), 0);
        uint8_t buf[512];
        ssize_t k = read(slave, buf, sizeof buf);
        ASSERT_GT(k, 0);
        atSlave.insert(atSlave.end(), buf, buf + k);
    }
    EXPECT_EQ(atSlave, all);

    ASSERT_EQ(write(slave, all.data(), all.size()), 256);
    EXPECT_EQ(pty.Read(256, 2000ms), all);
    close(slave);
}

TEST(PtyHelper, ReadReturnsWhatCameByTheTimeout)
{
    Pty pty;
    int slave = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    ASSERT_EQ(write(slave, "ab", 2), 2);
    auto start = std::chrono::steady_clock::now();
    // Five bytes are asked for and two exist, so only the time limit can end this call.
    auto got = pty.Read(5, 100ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, (std::vector<uint8_t>{'a', 'b'}));
    EXPECT_GE(took, 90ms);
    EXPECT_LT(took, 2000ms);
    close(slave);
}

TEST(PtyHelper, ReadWaitsWhileNoSlaveIsOpen)
{
    Pty pty;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(pty.Read(1, 50ms).empty());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
}

TEST(PtyHelper, WriteFailsAfterCloseMaster)
{
    Pty pty;
    pty.CloseMaster();
    EXPECT_EQ(pty.MasterFd(), -1);
    EXPECT_FALSE(pty.Write("x"));
    EXPECT_TRUE(pty.Read(1, 10ms).empty());
}

} // namespace
