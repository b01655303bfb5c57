#include "sim/Simulator.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool SetCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Raw both ways: any of ISIG, IXON, ICRNL, OPOST, ECHO left on corrupts binary data.
bool MakeRaw(int fd)
{
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        return false;
    ::cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

} // namespace

struct PtySimulator::Shared {
    explicit Shared(DeviceOptions options) : device(std::move(options)) {}

    mutable std::mutex mutex;
    std::condition_variable doneChanged;
    Device device;                 // under mutex
    End end = End::Running;        // under mutex
    std::string error;             // under mutex
    std::atomic<bool> stop{false};
    std::thread thread;
    int master = -1;
    int slave = -1; // held so the line exists before and between the host's opens
    int wake[2] = {-1, -1};
};

PtySimulator::PtySimulator(PtyOptions options) : m_options(std::move(options))
{
    if (m_options.onAfterMs > 0)
        m_options.device.startsOff = true;
}

PtySimulator::~PtySimulator()
{
    Stop();
    if (m_shared) {
        CloseFd(m_shared->master);
        CloseFd(m_shared->slave);
        CloseFd(m_shared->wake[0]);
        CloseFd(m_shared->wake[1]);
    }
}

bool PtySimulator::Start(std::string* error)
{
    auto fail = [&](std::string text) {
        if (error)
            *error = std::move(text);
        if (m_shared) {
            CloseFd(m_shared->master);
            CloseFd(m_shared->slave);
            CloseFd(m_shared->wake[0]);
            CloseFd(m_shared->wake[1]);
            m_shared.reset();
        }
        return false;
    };
    if (m_shared)
        return fail("already started");
    m_shared = std::make_shared<Shared>(m_options.device);
    Shared& s = *m_shared;

    s.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (s.master < 0)
        return fail(ErrnoText("posix_openpt"));
    if (!SetCloseOnExec(s.master) || ::grantpt(s.master) != 0 || ::unlockpt(s.master) != 0)
        return fail(ErrnoText("grantpt/unlockpt"));
    char name[128];
    if (::ptsname_r(s.master, name, sizeof name) != 0)
        return fail(ErrnoText("ptsname_r"));
    s.slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s.slave < 0)
        return fail(ErrnoText(name));
    if (!MakeRaw(s.slave))
        return fail(ErrnoText("tcsetattr"));
    if (::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(ErrnoText("pipe2"));
    m_slavePath = name;

    s.thread = std::thread([this] { Run(); });
    return true;
}

void PtySimulator::Stop()
{
    if (!m_shared)
        return;
    m_shared->stop = true;
    if (m_shared->wake[1] >= 0) {
        const char c = 0;
        [[maybe_unused]] auto n = ::write(m_shared->wake[1], &c, 1);
    }
    if (m_shared->thread.joinable())
        m_shared->thread.join();
}

bool PtySimulator::WaitUntilDone(std::chrono::milliseconds timeout)
{
    if (!m_shared)
        return true;
    std::unique_lock lock(m_shared->mutex);
    return m_shared->doneChanged.wait_for(lock, timeout,
                                          [&] { return m_shared->end != End::Running; });
}

PtySimulator::End PtySimulator::Ended() const
{
    if (!m_shared)
        return End::Error;
    std::lock_guard lock(m_shared->mutex);
    return m_shared->end;
}

std::string PtySimulator::EndText() const
{
    if (!m_shared)
        return "not started";
    std::lock_guard lock(m_shared->mutex);
    switch (m_shared->end) {
    case End::Running: return "running";
    case End::Finished: return "finished";
    case End::Stopped: return "stopped";
    case End::HungUp: return "hung up";
    case End::TimeLimit: return "time limit reached";
    case End::Error: return m_shared->error;
    }
    return {};
}

Session PtySimulator::Results() const
{
    if (!m_shared)
        return {};
    std::lock_guard lock(m_shared->mutex);
    return m_shared->device.session();
}

void PtySimulator::Run()
{
    Shared& s = *m_shared;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(m_options.timeLimitMs);
    const auto onAt = start + std::chrono::milliseconds(m_options.onAfterMs);
    // 10 bits a byte on the line (start, 8 data, stop).
    const auto byteTime = m_options.baud
        ? std::chrono::nanoseconds(10'000'000'000LL / m_options.baud)
        : std::chrono::nanoseconds(0);
    // How long the line must be quiet before held command bytes are decided. The host
    // writes CMD_SELECT and its id frame back to back, then waits for the answer.
    const auto quiet = std::chrono::milliseconds(3) + 3 * byteTime;

    struct Out {
        Device::Emission emission;
        Clock::time_point due;     // on the line
        Clock::time_point release; // at the host: later when an adapter holds it
        size_t packet = 0;         // the adapter's packet it travels in
    };
    struct In {
        std::vector<uint8_t> bytes;
        Clock::time_point due;
    };
    std::deque<Out> out;
    std::deque<In> in;
    auto outFree = start; // when the device's side of the line is free again
    auto inFree = start;  // when the last byte read has fully "arrived"
    auto lastInput = start;
    bool on = !m_options.device.startsOff;
    // The adapter's packet being filled: its number, bytes, and when its timer ends.
    const auto latency = std::chrono::milliseconds(m_options.latencyMs);
    size_t packet = 0, packetBytes = 0;
    auto packetEnd = start;

    auto finish = [&](End end, std::string error = {}) {
        std::lock_guard lock(s.mutex);
        s.end = end;
        s.error = std::move(error);
        s.doneChanged.notify_all();
    };
    // Called with the mutex held.
    auto collect = [&](Clock::time_point now) {
        for (const auto& e : s.device.TakeOutput()) {
            const auto due = std::max(now, outFree);
            if (e.kind == Device::Emission::Kind::Silence) {
                outFree = due + std::chrono::milliseconds(m_options.silenceMs);
                continue;
            }
            Out o{e, due, due, 0};
            if (m_options.latencyMs > 0 && e.kind == Device::Emission::Kind::Byte) {
                // A byte joins the packet being filled until the timer ends;
                // the packet leaves then, or at once when it is full.
                if (packetBytes == 0 || due >= packetEnd) {
                    ++packet;
                    packetBytes = 0;
                    packetEnd = due + latency;
                }
                o.packet = packet;
                o.release = packetEnd;
                if (++packetBytes == kAdapterPacketBytes) {
                    for (auto& held : out)
                        if (held.packet == packet)
                            held.release = due;
                    o.release = due;
                    packetBytes = 0;
                }
            }
            out.push_back(o);
            outFree = due + byteTime;
        }
    };

    for (;;) {
        auto now = Clock::now();
        if (s.stop)
            return finish(End::Stopped);
        if (now >= deadline)
            return finish(End::TimeLimit);

        {
            std::lock_guard lock(s.mutex);
            if (!on && now >= onAt) {
                s.device.SwitchOn();
                on = true;
            }
            while (!in.empty() && in.front().due <= now) {
                // Quiet is counted from when the bytes are through, paced or not.
                lastInput = std::max(lastInput, in.front().due);
                s.device.Feed(in.front().bytes);
                in.pop_front();
                collect(now);
            }
            if (in.empty() && s.device.HasHeldBytes() && now - lastInput >= quiet) {
                s.device.LineIdle();
                collect(now);
            }
        }

        // Put the due answers on the line, as many as are due in one write.
        std::vector<uint8_t> burst;
        size_t taken = 0;
        while (taken < out.size() && out[taken].release <= now &&
               out[taken].emission.kind == Device::Emission::Kind::Byte)
            burst.push_back(out[taken++].emission.byte);
        if (!burst.empty()) {
            const ssize_t n = ::write(s.master, burst.data(), burst.size());
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return finish(End::Error, ErrnoText("write to pty master"));
            for (ssize_t i = 0; i < n; ++i)
                out.pop_front();
        }
        if (!out.empty() && out.front().release <= now &&
            out.front().emission.kind == Device::Emission::Kind::HangUp) {
            // The host's open slave sees reads and writes fail from now on.
            CloseFd(s.master);
            CloseFd(s.slave);
            return finish(End::HungUp);
        }
        {
            std::lock_guard lock(s.mutex);
            if (s.device.Finished() && out.empty())
                break;
        }

        // Sleep until the next thing to do or input.
        auto wakeAt = deadline;
        if (!on)
            wakeAt = std::min(wakeAt, onAt);
        if (!in.empty())
            wakeAt = std::min(wakeAt, in.front().due);
        const bool outWaiting = !out.empty() && out.front().release <= now;
        if (!out.empty() && !outWaiting)
            wakeAt = std::min(wakeAt, out.front().release);
        {
            std::lock_guard lock(s.mutex);
            if (s.device.HasHeldBytes())
                wakeAt = std::min(wakeAt, lastInput + quiet);
        }
        now = Clock::now();
        // Sub-millisecond wake-ups: pacing rounded up to whole milliseconds
        // would cost a paced line several per cent of its speed.
        const long long leftNs = std::clamp<long long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(wakeAt - now).count(), 0, 1'000'000'000);
        const timespec timeout{static_cast<time_t>(leftNs / 1'000'000'000), static_cast<long>(leftNs % 1'000'000'000)};

        pollfd fds[2] = {{s.master, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
        if (outWaiting)
            fds[0].events |= POLLOUT;
        const int r = ::ppoll(fds, 2, &timeout, nullptr);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return finish(End::Error, ErrnoText("poll"));
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            uint8_t buffer[4096];
            const ssize_t n = ::read(s.master, buffer, sizeof buffer);
            if (n > 0) {
                now = Clock::now();
                const auto arrived = std::max(now, inFree) + n * byteTime;
                inFree = arrived;
                lastInput = now;
                in.push_back({std::vector<uint8_t>(buffer, buffer + n), arrived});
            } else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
                return finish(End::Error, ErrnoText("read from pty master"));
            } else if (n < 0 && errno == EIO) {
                // No slave open: cannot happen while we hold one, but never spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    finish(End::Finished);
}

} // namespace sim
