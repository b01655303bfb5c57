// Many ports' transfers on one thread (LineLoop): each port's waits go to the
// loop, which runs the others meanwhile. On real pseudo-terminals, through the
// serial port the transfers use.

#include "runner/LineLoop.h"
#include "serial/LineWait.h"
#include "serial/SerialPort.h"
#include "support/Pty.h"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::unique_ptr<Pty>> MakePtys(size_t n)
{
    std::vector<std::unique_ptr<Pty>> ptys;
    for (size_t k = 0; k < n; ++k)
        ptys.push_back(std::make_unique<Pty>());
    return ptys;
}

// Every port writes its byte and waits for its reply; the device side answers
// only once every port has written, last port first. Run one after another,
// the first port would wait in vain.
TEST(LineLoopTest, PortsOnOneThreadEachGetTheirOwnReplyWhicheverAnswersFirst)
{
    constexpr size_t kPorts = 8;
    auto ptys = MakePtys(kPorts);
    std::vector<int> ok(kPorts, 0);
    std::mutex lock;
    std::set<std::thread::id> threads;

    std::thread device([&] {
        std::vector<uint8_t> asked(kPorts, 0);
        for (size_t k = 0; k < kPorts; ++k) {
            const auto got = ptys[k]->Read(1, 5s);
            asked[k] = got.empty() ? 0 : got[0];
        }
        for (size_t k = kPorts; k-- > 0;) {
            const uint8_t reply = static_cast<uint8_t>(asked[k] + 100);
            ptys[k]->Write(&reply, 1);
        }
    });
    RunTogether(kPorts, [&](size_t k) {
        {
            std::lock_guard hold(lock);
            threads.insert(std::this_thread::get_id());
        }
        CSerialPort port;
        ASSERT_TRUE(port.Open(ptys[k]->SlavePath(), 57600, 3000)) << port.LastError();
        const uint8_t ask = static_cast<uint8_t>(k + 1);
        ASSERT_TRUE(port.Write(&ask, 1)) << port.LastError();
        uint8_t reply = 0;
        ASSERT_TRUE(port.Read(&reply, 1)) << "port " << k << ": " << port.LastError();
        ok[k] = reply == ask + 100;
        port.Close();
    });
    device.join();
    for (size_t k = 0; k < kPorts; ++k)
        EXPECT_TRUE(ok[k]) << "port " << k;
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(*threads.begin(), std::this_thread::get_id());
}

// What a wait can end in besides a reply, each beside a port that is busy
// meanwhile: a time-out (never cut short), a reply that came while the port
// was not waiting (an armed wait left over must neither lose it nor wake the
// wrong wait), the device gone, and a descriptor number used again by the
// next port opened.
TEST(LineLoopTest, TimeOutsLateRepliesHangUpsAndReusedDescriptors)
{
    auto ptys = MakePtys(4);
    std::atomic<bool> timedOutWhole{false}, lateReplyRead{false}, hangUpSeen{false}, reusedRead{false};
    std::atomic<int> busyRounds{0};
    RunTogether(3, [&](size_t k) {
        if (k == 0) {
            CSerialPort port;
            ASSERT_TRUE(port.Open(ptys[0]->SlavePath(), 57600, 100)) << port.LastError();
            uint8_t byte = 0;
            const auto began = Clock::now();
            const bool got = port.Read(&byte, 1);
            timedOutWhole = !got && port.LastErrorKind() == SerialError::TimedOut && Clock::now() - began >= 200ms;
            // The reply comes while this port pauses, not waiting on its line.
            ptys[0]->Write("\x42");
            line_wait::PauseFor(50ms);
            port.SetTimeout(2000);
            lateReplyRead = port.Read(&byte, 1) && byte == 0x42;
            port.Close();
            // Most likely the same descriptor number, another device.
            CSerialPort next;
            ASSERT_TRUE(next.Open(ptys[1]->SlavePath(), 57600, 2000)) << next.LastError();
            ptys[1]->Write("\x17");
            reusedRead = next.Read(&byte, 1) && byte == 0x17;
        } else if (k == 1) {
            CSerialPort port;
            ASSERT_TRUE(port.Open(ptys[2]->SlavePath(), 57600, 3000)) << port.LastError();
            std::thread unplug([&] {
                std::this_thread::sleep_for(100ms);
                ptys[2]->CloseMaster();
            });
            uint8_t byte = 0;
            hangUpSeen = !port.Read(&byte, 1) && port.LastErrorKind() == SerialError::Disconnected;
            unplug.join();
        } else {
            // Talks to its device all the while.
            CSerialPort port;
            ASSERT_TRUE(port.Open(ptys[3]->SlavePath(), 57600, 2000)) << port.LastError();
            for (int round = 0; round < 20; ++round) {
                ASSERT_TRUE(ptys[3]->Write("\x01"));
                uint8_t byte = 0;
                if (port.Read(&byte, 1) && byte == 1)
                    ++busyRounds;
            }
        }
    });
    EXPECT_TRUE(timedOutWhole);
    EXPECT_TRUE(lateReplyRead);
    EXPECT_TRUE(hangUpSeen);
    EXPECT_TRUE(reusedRead);
    EXPECT_EQ(busyRounds, 20);
}

// A pause gives the thread to the others, and work handed aside (a log's
// lock another program holds) runs on a thread of its own: here each waits
// for something only another port's work can do.
TEST(LineLoopTest, PausesAndWorkAsideLetTheOtherPortsRun)
{
    std::atomic<bool> paused{false}, asideDone{false}, sawPauseWhileAside{false};
    std::atomic<bool> pausesEndedByAside{false}, pauseGaveWay{false};
    RunTogether(3, [&](size_t k) {
        if (k == 0) {
            line_wait::RunAside([&] {
                const auto until = Clock::now() + 10s;
                while (!paused && Clock::now() < until)
                    std::this_thread::sleep_for(1ms);
                sawPauseWhileAside = paused.load();
            });
            asideDone = true;
        } else if (k == 1) {
            line_wait::PauseFor(1ms);
            paused = true;
            for (int round = 0; round < 10000 && !asideDone; ++round)
                line_wait::PauseFor(1ms);
            pausesEndedByAside = asideDone.load();
        } else {
            for (int round = 0; round < 10000 && !paused; ++round)
                line_wait::PauseFor(1ms);
            pauseGaveWay = paused.load();
        }
    });
    EXPECT_TRUE(sawPauseWhileAside);
    EXPECT_TRUE(pausesEndedByAside);
    EXPECT_TRUE(pauseGaveWay);
}

// Runs `body` in a child process whose system calls `refused` fail with
// their errno, as a container's or a service's filter makes them fail (it
// cannot be taken off again, hence the child). The child's exit status: 0
// when `body` held, 1 when not, 3 when no filter could be set; -1 when it
// never ended, -2 when it died of a signal (an abort).
int StatusWithCallsRefused(const std::vector<std::pair<long, int>>& refused, const std::function<bool()>& body)
{
    const pid_t child = fork();
    if (child < 0)
        return 3;
    if (child == 0) {
        std::vector<sock_filter> code{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
        for (const auto& [call, error] : refused) {
            code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1));
            code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(error)));
        }
        code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        sock_fprog filter{static_cast<unsigned short>(code.size()), code.data()};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
            _exit(3);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    const auto until = Clock::now() + 20s;
    pid_t reaped = 0;
    while ((reaped = waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < until)
        std::this_thread::sleep_for(10ms);
    if (reaped == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// Where the loop's own means are refused it still runs every port, each
// beside one that hands work aside and one that reads its device's reply:
// a filter older than epoll_pwait2 refuses it with EPERM rather than ENOSYS
// (Docker's older profiles, systemd's SystemCallFilter), and a cgroup's
// limit on tasks leaves no thread for the work aside. Taking every sleep for
// a signal left replies unseen and the wait for the work aside spinning for
// ever; an aborted program leaves every other device half-written.
TEST(LineLoopTest, PortsRunWhereTheFineTimedSleepOrAThreadAsideIsRefused)
{
    const struct {
        const char* what;
        std::vector<std::pair<long, int>> refused;
    } cases[] = {
        {"epoll_pwait2 refused", {{__NR_epoll_pwait2, EPERM}}},
        {"no thread to be had", {{__NR_clone3, ENOSYS}, {__NR_clone, EAGAIN}}},
    };
    for (const auto& c : cases) {
        Pty pty;
        // Before the filter: the device's side needs a thread.
        std::thread device([&] {
            std::this_thread::sleep_for(300ms);
            pty.Write("\x5a");
        });
        const int status = StatusWithCallsRefused(c.refused, [&] {
            std::atomic<bool> replied{false}, asideDone{false};
            RunTogether(2, [&](size_t k) {
                if (k == 0) {
                    CSerialPort port;
                    uint8_t byte = 0;
                    replied = port.Open(pty.SlavePath(), 57600, 2000) && port.Read(&byte, 1) && byte == 0x5a;
                } else {
                    line_wait::RunAside([&] { asideDone = true; });
                }
            });
            return replied && asideDone;
        });
        device.join();
        ASSERT_NE(status, 3) << c.what << ": no system-call filter here";
        EXPECT_EQ(status, 0) << c.what << (status == -1 ? ": never ended" : status == -2 ? ": aborted" : ": failed");
    }
}

} // namespace
