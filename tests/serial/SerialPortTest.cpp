#include "serial/SerialPort.h"
#include "serial/PortAccess.h"
#include "support/Pty.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kBaud = 57600;

std::vector<uint8_t> AllByteValues()
{
    std::vector<uint8_t> all(256);
    std::iota(all.begin(), all.end(), 0);
    return all;
}

// Runs f once and measures it on the steady clock, which a change of the system time cannot
// disturb. What f returns is dropped, so tests carry a result out through a captured variable.
template <typename F>
Clock::duration Timed(F&& f)
{
    auto start = Clock::now();
    f();
    return Clock::now() - start;
}

class SerialPortOnPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed assertion here makes GoogleTest skip the test body, so the fixture's tests may
        // rely on an open port.
        ASSERT_TRUE(port.Open(pty.SlavePath(), kBaud, 100)) << port.LastError();
    }

    // Declared before port and so destroyed after it: the port closes while the pty object still
    // exists.
    Pty pty;
    CSerialPort port;
};

// --- opening and closing ------------------------------------------------------

TEST_F(SerialPortOnPty, SecondOpenFailsAndLeavesThePortWorking)
{
    Pty other;
    EXPECT_FALSE(port.Open(other.SlavePath(), kBaud, 1));
    EXPECT_TRUE(port.IsOpen());

    // Still the first pty, still under the setting 100 (a 1 would give up
    // long before the byte comes).
    std::thread late([&] {
        std::this_thread::sleep_for(30ms);
        pty.Write("A");
    });
    uint8_t b = 0;
    EXPECT_TRUE(port.Read(&b, 1)) << port.LastError();
    // Joined before the assertion below can leave the function, since destroying a joinable
    // std::thread calls std::terminate.
    late.join();
    EXPECT_EQ(b, 'A');
    ASSERT_TRUE(port.Write(reinterpret_cast<const uint8_t*>("B"), 1));
    EXPECT_EQ(pty.Read(1, 2s), std::vector<uint8_t>{'B'});
}

TEST(SerialPort, OpenOfMissingDeviceFailsAndStaysClosed)
{
    CSerialPort port;
    EXPECT_FALSE(port.Open("/dev/no-such-serial-device", kBaud, 100));
    EXPECT_FALSE(port.IsOpen());
    EXPECT_NE(port.LastError().find("No such file or directory"), std::string::npos)
        << port.LastError();
    EXPECT_EQ(port.LastErrorKind(), SerialError::NoSuchPort);

    uint8_t b = 0x55;
    EXPECT_FALSE(port.Read(&b, 1));
    EXPECT_FALSE(port.Write(&b, 1));
    EXPECT_FALSE(port.SetTimeout(100));
    // The text describes the latest failure, here that of SetTimeout, and no longer the failed
    // Open checked above.
    EXPECT_EQ(port.LastError(), "port is not open");
    EXPECT_EQ(port.LastErrorKind(), SerialError::NotOpen);
    EXPECT_TRUE(port.Close());
}

TEST(SerialPort, OpenFailuresAfterTheDescriptorLeaveThePortClosed)
{
    // A file that is not a terminal gets opened, then refused by tcgetattr;
    // an unsupported rate is refused before anything is opened.
    char file[] = "/tmp/serial-not-a-tty-XXXXXX";
    // mkstemp writes the final name over the X characters, so the array must be writable and holds
    // a usable path only after this call.
    int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    Pty pty;
    CSerialPort port;

    EXPECT_FALSE(port.Open(file, kBaud, 100));
    EXPECT_FALSE(port.IsOpen());
    EXPECT_NE(port.LastError().find("not a serial device"), std::string::npos) << port.LastError();
    EXPECT_EQ(port.LastErrorKind(), SerialError::NotSerial);

    EXPECT_FALSE(port.Open(pty.SlavePath(), 12345, 100));
    EXPECT_FALSE(port.IsOpen());
    EXPECT_NE(port.LastError().find("baud"), std::string::npos);
    EXPECT_EQ(port.LastErrorKind(), SerialError::Unsupported);

    // A later Open starts afresh.
    EXPECT_TRUE(port.Open(pty.SlavePath(), kBaud, 100)) << port.LastError();
    // A successful Open has to clear the text and kind left behind by the two refusals.
    EXPECT_TRUE(port.LastError().empty());
    EXPECT_EQ(port.LastErrorKind(), SerialError::None);
    unlink(file);
}

TEST(SerialPort, AcceptsTheCommonBaudRates)
{
    Pty pty;
    for (uint32_t baud : {1200u, 2400u, 4800u, 9600u, 19200u, 38400u, 57600u, 115200u, 230400u,
                          460800u, 921600u}) {
        // A new port for each rate: its destructor frees the device at the end of the pass,
        // without which the next Open would find it in use.
        CSerialPort port;
        EXPECT_TRUE(port.Open(pty.SlavePath(), baud, 100)) << baud << ": " << port.LastError();
    }
}

TEST_F(SerialPortOnPty, CloseTwiceAndReopen)
{
    EXPECT_TRUE(port.Close());
    EXPECT_FALSE(port.IsOpen());
    EXPECT_TRUE(port.Close());
    uint8_t b = 0;
    EXPECT_FALSE(port.Read(&b, 1));
    // The descriptor and the lock are gone: the device opens again.
    CSerialPort again;
    EXPECT_TRUE(again.Open(pty.SlavePath(), kBaud, 100)) << again.LastError();
}

TEST(SerialPort, DestructorReleasesThePort)
{
    Pty pty;
    {
        CSerialPort port;
        ASSERT_TRUE(port.Open(pty.SlavePath(), kBaud, 100));
    }
    CSerialPort again;
    EXPECT_TRUE(again.Open(pty.SlavePath(), kBaud, 100)) << again.LastError();
}

TEST_F(SerialPortOnPty, SecondOpenOfAPortInUseFailsInThisProcess)
{
    // Both ports live in one process, a case that per-process locks such as fcntl record locks
    // would let through.
    CSerialPort second;
    EXPECT_FALSE(second.Open(pty.SlavePath(), kBaud, 100));
    EXPECT_FALSE(second.IsOpen());
    EXPECT_NE(second.LastError().find("in use"), std::string::npos) << second.LastError();
    EXPECT_EQ(second.LastErrorKind(), SerialError::InUse);
}

TEST_F(SerialPortOnPty, SecondOpenOfAPortInUseFailsInAnotherProcess)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CSerialPort second;
        // The child reports by exit code: 0 when it was refused, 1 when it got in. _exit skips
        // destructors, so the child's inherited copy of the fixture's port does not run its
        // closing code on the shared terminal.
        _exit(second.Open(pty.SlavePath(), kBaud, 100) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other process could open the port";

    // Once released here, another process gets it.
    port.Close();
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CSerialPort second;
        // The codes are the other way round now: 0 means that the port opened.
        _exit(second.Open(pty.SlavePath(), kBaud, 100) ? 0 : 1);
    }
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SerialPort, CloseRestoresTheSettingsFoundAtOpen)
{
    Pty pty;
    // A descriptor of the test's own, opened before the port takes the device and kept to the end,
    // reads the settings before, during and after.
    int slave = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios cooked{};
    ASSERT_EQ(tcgetattr(slave, &cooked), 0);
    // Switches on flags that Open has to clear, so the last checks can tell a real restore from
    // settings that never changed.
    cooked.c_lflag |= ICANON | ECHO;
    cooked.c_iflag |= ICRNL | IXON;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &cooked), 0);

    CSerialPort port;
    ASSERT_TRUE(port.Open(pty.SlavePath(), kBaud, 100)) << port.LastError();
    termios during{};
    ASSERT_EQ(tcgetattr(slave, &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(during.c_iflag & (ICRNL | IXON | IXOFF | IXANY | ISTRIP | PARMRK), 0u);
    EXPECT_EQ(during.c_oflag & OPOST, 0u);
    // CSIZE masks the whole size field, so equality with CS8 means eight data bits and also no
    // parity, one stop bit and no RTS/CTS.
    EXPECT_EQ(during.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(during.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // With VMIN and VTIME both 0 a read returns at once with whatever is there. The driver does no
    // waiting, so the time-out has to come from the port's own code.
    EXPECT_EQ(during.c_cc[VMIN], 0);
    EXPECT_EQ(during.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B57600));

    port.Close();
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    EXPECT_EQ(after.c_iflag & (ICRNL | IXON), static_cast<tcflag_t>(ICRNL | IXON));
    close(slave);
}

// --- the read time-out rule -------------------------------------------------

TEST_F(SerialPortOnPty, OneByteReadWithNothingComingGivesUpAfterTwiceTheSetting)
{
    uint8_t b = 0;
    auto took = Timed([&] { EXPECT_FALSE(port.Read(&b, 1)); });
    // The limit for one byte is 1 * 100 + 100 = 200 ms; the check allows 10 ms less.
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 1000ms);
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(port.LastErrorKind(), SerialError::TimedOut) << port.LastError();
}

TEST_F(SerialPortOnPty, OneByteReadEndsSoonAfterALateByte)
{
    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        pty.Write("\x42");
    });
    uint8_t b = 0;
    bool ok = false;
    auto took = Timed([&] { ok = port.Read(&b, 1); });
    late.join();
    EXPECT_TRUE(ok) << port.LastError();
    EXPECT_EQ(b, 0x42);
    EXPECT_GE(took, 45ms);
    EXPECT_LT(took, 180ms); // well before the 200 ms give-up
}

TEST_F(SerialPortOnPty, ShortReadFailsWithTheBytesThatCameInTheBuffer)
{
    ASSERT_TRUE(pty.Write("\x01\x02\x03"));
    // 0xEE marks untouched places: the fourth must keep it, as only three bytes came.
    uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // Three bytes then silence: ends at the 100 ms gap, not at 4*100+100.
    auto took = Timed([&] { EXPECT_FALSE(port.Read(buf, 4)); });
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[1], 2);
    EXPECT_EQ(buf[2], 3);
    EXPECT_EQ(buf[3], 0xEE);
    EXPECT_EQ(port.LastErrorKind(), SerialError::TimedOut) << port.LastError();
    EXPECT_GE(took, 90ms);
    EXPECT_LT(took, 450ms);
}

TEST_F(SerialPortOnPty, BytesWithGapsWithinTheSettingMakeOneRead)
{
    // Gaps of 40 ms under the setting 100 do not end the read, although the
    // whole takes longer than one setting.
    std::thread slow([&] {
        // Four gaps make about 160 ms, more than one setting but below the overall limit of 4 *
        // 100 + 100 = 500 ms.
        for (char c : std::string("wxyz")) {
            std::this_thread::sleep_for(40ms);
            pty.Write(std::string_view(&c, 1));
        }
    });
    uint8_t buf[4] = {};
    EXPECT_TRUE(port.Read(buf, 4)) << port.LastError();
    slow.join();
    EXPECT_EQ(std::string(buf, buf + 4), "wxyz");
}

TEST_F(SerialPortOnPty, TimeoutSettingChangesTheGiveUpTime)
{
    uint8_t b = 0;
    ASSERT_TRUE(port.SetTimeout(1));
    // The limit is now 1 * 1 + 1 = 2 ms. The later setting of 300 gives 300 + 300 = 600 ms, hence
    // the lower bound of 590 ms there.
    auto shortTook = Timed([&] { EXPECT_FALSE(port.Read(&b, 1)); });
    EXPECT_LT(shortTook, 100ms);

    ASSERT_TRUE(port.SetTimeout(300));
    auto longTook = Timed([&] { EXPECT_FALSE(port.Read(&b, 1)); });
    EXPECT_GE(longTook, 590ms);
    EXPECT_LT(longTook, 2000ms);
}

TEST_F(SerialPortOnPty, ZeroByteReadAndWriteSucceedAtOnce)
{
    // A length of 0 is a success although no byte is waiting, so it must not be taken for a
    // time-out.
    uint8_t b = 0;
    EXPECT_TRUE(port.Read(&b, 0));
    EXPECT_TRUE(port.Write(&b, 0));
}

// --- data integrity -------------------------------------------------------------

TEST_F(SerialPortOnPty, AllByteValuesPassUnchangedBothWays)
{
    const auto all = AllByteValues();
    ASSERT_TRUE(port.Write(all.data(), static_cast<uint32_t>(all.size()))) << port.LastError();
    EXPECT_EQ(pty.Read(all.size() + 1, 300ms), all); // +1: nothing extra, no echo

    ASSERT_TRUE(pty.Write(all));
    std::vector<uint8_t> got(all.size());
    ASSERT_TRUE(port.Read(got.data(), static_cast<uint32_t>(got.size()))) << port.LastError();
    EXPECT_EQ(got, all);
    uint8_t extra = 0;
    EXPECT_FALSE(port.Read(&extra, 1)) << "an extra byte came: " << int(extra);
}

TEST_F(SerialPortOnPty, BytesTheTerminalLayerLikesToChangePassAlone)
{
    // One at a time, so a byte swallowed or expanded is named by the failure.
    // A short setting for the check that nothing extra came: bytes on a pty
    // arrive within microseconds.
    ASSERT_TRUE(port.SetTimeout(20));
    // Under the usual termios defaults 0x03, 0x1A and 0x1C raise signals, 0x04 ends the input,
    // 0x11 and 0x13 control the flow, 0x7F erases, and line ends may be translated. 0xFF would be
    // doubled if PARMRK were set.
    const uint8_t cases[] = {0x00, 0x03, 0x04, 0x0A, 0x0D, 0x11, 0x13, 0x1A, 0x1C, 0x7F, 0xFF};
    for (uint8_t v : cases) {
        SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << int(v));
        ASSERT_TRUE(port.Write(&v, 1));
        // Two bytes are asked for, so an expanded byte would show as a second one; a correct
        // result waits out the 60 ms.
        EXPECT_EQ(pty.Read(2, 60ms), std::vector<uint8_t>{v});

        ASSERT_TRUE(pty.Write(&v, 1));
        uint8_t got[2] = {0xEE, 0xEE};
        EXPECT_TRUE(port.Read(got, 1));
        EXPECT_EQ(got[0], v);
        EXPECT_FALSE(port.Read(got + 1, 1)) << "extra byte 0x" << std::hex << int(got[1]);
    }
}

// --- writes ----------------------------------------------------------------------

TEST_F(SerialPortOnPty, LargeWriteCompletesWhileThePeerDrainsSlowly)
{
    std::vector<uint8_t> big(64 * 1024);
    // Adding i / 256 shifts the pattern from one 256-byte stretch to the next: index 0 holds 0 and
    // index 256 holds 1. A lost or swapped stretch therefore shows up in the comparison.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7 + i / 256);

    std::vector<uint8_t> received;
    std::thread reader([&] {
        // Only this thread touches received until the join, so no lock is needed.
        while (received.size() < big.size()) {
            auto chunk = pty.Read(512, 1000ms);
            // A second without data ends the loop, so a failed write cannot leave the join waiting
            // for ever.
            if (chunk.empty())
                break;
            received.insert(received.end(), chunk.begin(), chunk.end());
            std::this_thread::sleep_for(2ms);
        }
    });
    bool ok = port.Write(big.data(), static_cast<uint32_t>(big.size()));
    reader.join();
    EXPECT_TRUE(ok) << port.LastError();
    EXPECT_EQ(received.size(), big.size());
    EXPECT_TRUE(received == big);
}

TEST(SerialPort, WriteNobodyTakesFailsWithinItsBound)
{
    // At 4 Mbaud 256 KiB need 0.7 s on the line; the bound adds 2 s. Nobody
    // reads the master, so the pty fills up and the write must give up.
    Pty pty;
    // At 57600 baud the same bytes would take about 45 s on the line; the high rate is what keeps
    // the bound short.
    CSerialPort port;
    ASSERT_TRUE(port.Open(pty.SlavePath(), 4000000, 100)) << port.LastError();
    std::vector<uint8_t> big(256 * 1024, 0x5A);
    bool ok = true;
    auto took = Timed([&] { ok = port.Write(big.data(), static_cast<uint32_t>(big.size())); });
    EXPECT_FALSE(ok);
    EXPECT_NE(port.LastError().find("timed out"), std::string::npos) << port.LastError();
    EXPECT_EQ(port.LastErrorKind(), SerialError::TimedOut);
    // About 2.7 s is expected; 10 s leaves room for a busy machine and still catches a write that
    // does not give up.
    EXPECT_LT(took, 10s);
    // Not a disconnection: once the peer reads, the port works again.
    pty.Read(big.size(), 200ms);
    uint8_t b = 1;
    EXPECT_TRUE(port.Write(&b, 1)) << port.LastError();
    EXPECT_TRUE(port.Close());
}

// A pseudo-terminal keeps its queue to itself: the bytes are taken to leave
// at the line's rate, and the reply time-outs must not run before they have.
// An answer that comes earlier ends the wait; a close lets them leave first.
TEST_F(SerialPortOnPty, WrittenBytesTakeTheLineTimeBeforeTheReplyTimeOutsRun)
{
    const std::vector<uint8_t> second(kBaud / 10, 0x5A); // one second on the line
    const auto lineTime = 1s;
    uint8_t b = 0;
    ASSERT_TRUE(port.SetTimeout(10)); // a reply byte is waited for 20 ms

    struct Case {
        const char* name;
        bool answer;  // the peer answers 50 ms after the write began
        bool closing; // the port is closed instead of read
    };
    for (const Case c : {Case{"silent peer", false, false}, Case{"early answer", true, false},
                         Case{"close", false, true}}) {
        SCOPED_TRACE(c.name);
        std::thread peer([&] {
            if (!c.answer)
                return;
            std::this_thread::sleep_for(50ms);
            const uint8_t ack = 0x11;
            pty.Write(&ack, 1);
        });
        const auto took = Timed([&] {
            ASSERT_TRUE(port.Write(second.data(), static_cast<uint32_t>(second.size()))) << port.LastError();
            if (c.closing) {
                EXPECT_TRUE(port.Close());
            } else {
                EXPECT_EQ(port.Read(&b, 1), c.answer) << port.LastError();
            }
        });
        peer.join();
        if (c.answer) {
            EXPECT_EQ(b, 0x11);
            EXPECT_LT(took, 800ms);
        } else {
            EXPECT_GE(took, lineTime);
        }
        EXPECT_FALSE(pty.Read(second.size(), 2s).empty());
        if (c.closing) {
            ASSERT_TRUE(port.Open(pty.SlavePath(), kBaud, 10)) << port.LastError();
        }
    }
}

// --- the peer hanging up -------------------------------------------------------

TEST_F(SerialPortOnPty, HangUpMakesReadAndWriteFailPromptly)
{
    ASSERT_TRUE(port.SetTimeout(2000));
    std::thread hangUp([&] {
        std::this_thread::sleep_for(50ms);
        pty.CloseMaster();
    });
    uint8_t buf[4] = {};
    // Under the setting 2000 a time-out would take 10 s; a hang-up must not.
    auto took = Timed([&] { EXPECT_FALSE(port.Read(buf, 4)); });
    hangUp.join();
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(port.LastError(), "device disconnected");
    EXPECT_EQ(port.LastErrorKind(), SerialError::Disconnected);

    // Later calls fail at once rather than waiting or spinning.
    took = Timed([&] {
        EXPECT_FALSE(port.Read(buf, 4));
        EXPECT_FALSE(port.Write(buf, 4)); // and no SIGPIPE kills us
    });
    EXPECT_LT(took, 500ms);
    EXPECT_TRUE(port.Close());
}

// Probing asks at every probe whether the line went: the descriptor tells,
// whether or not a read or write has met the hang-up yet; a quiet line, a
// time-out or the node's name taken away is not a line gone.
TEST_F(SerialPortOnPty, NodeGoneIsWhatTheDescriptorTells)
{
    uint8_t b = 0;
    EXPECT_FALSE(port.Read(&b, 1)); // nothing came: a time-out
    EXPECT_FALSE(port.NodeGone());
    b = 0xA4;
    ASSERT_TRUE(port.Write(&b, 1)) << port.LastError();
    EXPECT_FALSE(port.NodeGone());
    {
        // Opened through a link that goes away (udev renames its links): the line is still there.
        Pty other;
        const std::string link = ::testing::TempDir() + "node-gone-link";
        std::remove(link.c_str());
        ASSERT_EQ(symlink(other.SlavePath().c_str(), link.c_str()), 0);
        CSerialPort linked;
        ASSERT_TRUE(linked.Open(link, kBaud, 1)) << linked.LastError();
        std::remove(link.c_str());
        EXPECT_FALSE(linked.NodeGone());
    }

    struct Case {
        const char* name;
        bool readFirst; // a read meets the hang-up before the question
    };
    for (const Case c : {Case{"asked at once", false}, Case{"after the read that met it", true}}) {
        SCOPED_TRACE(c.name);
        Pty line;
        CSerialPort probe;
        ASSERT_TRUE(probe.Open(line.SlavePath(), kBaud, 1)) << probe.LastError();
        EXPECT_FALSE(probe.NodeGone());
        line.CloseMaster();
        if (c.readFirst) {
            EXPECT_FALSE(probe.Read(&b, 1));
            EXPECT_EQ(probe.LastErrorKind(), SerialError::Disconnected);
        }
        EXPECT_TRUE(probe.NodeGone());
        EXPECT_TRUE(probe.Close());
        EXPECT_FALSE(probe.NodeGone()) << "a closed port has no line to lose";
    }
}

TEST_F(SerialPortOnPty, WriteAfterHangUpFailsAtOnce)
{
    // No earlier call has met the hang-up, so Write has to discover it by itself.
    pty.CloseMaster();
    std::vector<uint8_t> data(4096, 0x33);
    auto took = Timed([&] { EXPECT_FALSE(port.Write(data.data(), 4096)); });
    // 4096 bytes take about 0.7 s at 57600 baud, so with the 2 s added a write that merely timed
    // out would need about 2.7 s and miss this bound.
    EXPECT_LT(took, 1000ms);
    EXPECT_EQ(port.LastError(), "device disconnected");
    EXPECT_EQ(port.LastErrorKind(), SerialError::Disconnected);
    EXPECT_TRUE(port.Close());
}

// The node made anew where the watched one was (removed and made again by
// root, a line still open on the old one): a program that opens the new one
// says nothing to the old one's watch, and is seen all the same. A node of
// /dev/null's numbers will do: the looks ask only whether it is a device.
TEST(LineLooks, SeeWhoOpensANodeMadeAnewAtTheSamePath)
{
    TempDir dir;
    const std::string node = dir.Path() + "ttyX";
    if (mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_SKIP() << "mknod: " << std::strerror(errno);
    const int old = open(node.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(old, 0);
    LineLooks looks(node);
    const auto lookFor = [&](Clock::duration span) {
        std::vector<std::string> seen;
        for (const auto end = Clock::now() + span; Clock::now() < end && seen.empty();
             std::this_thread::sleep_for(100ms))
            seen = looks.Look().holders;
        return seen;
    };
    // Past the first looks, which look at the processes anyway.
    EXPECT_TRUE(lookFor(1500ms).empty());
    ASSERT_EQ(unlink(node.c_str()), 0);
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    EXPECT_TRUE(lookFor(1500ms).empty());
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        execl("/bin/sh", "sh", "-c", "exec 3<>\"$0\" && exec sleep 30", node.c_str(), static_cast<char*>(nullptr));
        _exit(1);
    }
    const std::string fd = "/proc/" + std::to_string(holder) + "/fd/3";
    for (int k = 0; k < 200 && access(fd.c_str(), F_OK) != 0; ++k)
        std::this_thread::sleep_for(10ms);
    const auto seen = lookFor(3s);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(old);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("(pid " + std::to_string(holder) + ")"), std::string::npos) << seen[0];
}

// A child of ours between its fork and its exec holds every descriptor we
// have, the port's too, for a moment: no other program. Once it runs another
// program with the port still open, it is one, until it ends: the look at
// every process that saw it, shared for a second, no longer counts it.
TEST(LineLooks, ACopyOfUsOrAProgramThatHasEndedHoldsNothing)
{
    Pty pty;
    CSerialPort port;
    ASSERT_TRUE(port.Open(pty.SlavePath(), 57600, 100)) << port.LastError();
    const pid_t copy = fork();
    ASSERT_GE(copy, 0);
    if (copy == 0) {
        close(pty.MasterFd()); // the far side's holder is no other program either
        pause();
        _exit(0);
    }
    // The look at every process is shared for a second: one taken after the fork.
    std::this_thread::sleep_for(kSharedLookAge + 100ms);
    const std::vector<std::string> whileCopy = LookAtLine(pty.SlavePath()).holders;
    kill(copy, SIGKILL);
    waitpid(copy, nullptr, 0);
    EXPECT_TRUE(whileCopy.empty()) << whileCopy.front();

    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        execl("/bin/sh", "sh", "-c", "exec 3<>\"$0\" && exec sleep 30", pty.SlavePath().c_str(),
              static_cast<char*>(nullptr));
        _exit(1);
    }
    const std::string fd = "/proc/" + std::to_string(other) + "/fd/3";
    for (int k = 0; k < 200 && access(fd.c_str(), F_OK) != 0; ++k)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(kSharedLookAge + 100ms);
    const std::vector<std::string> withOther = LookAtLine(pty.SlavePath()).holders;
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    const std::vector<std::string> afterOther = LookAtLine(pty.SlavePath()).holders;
    EXPECT_TRUE(afterOther.empty()) << afterOther.front();
    ASSERT_EQ(withOther.size(), 1u);
    EXPECT_NE(withOther[0].find("(pid " + std::to_string(other) + ")"), std::string::npos) << withOther[0];
}

} // namespace
