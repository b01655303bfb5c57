#include "sim/Simulator.h"
#include "transfer/Protocol.h"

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
#include <sys/file.h>
#include <sys/ioctl.h>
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

// A serial device of this machine as the device's end of the line, never
// shared (as the host takes its own end): raw 8N1 at the updater's rate.
bool OpenSerialDevice(const std::string& path, int& fd, termios& saved, std::string& error)
{
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = ErrnoText(path.c_str());
        return false;
    }
    auto fail = [&](const std::string& why) {
        error = path + ": " + why;
        CloseFd(fd);
        return false;
    };
    if (::tcgetattr(fd, &saved) != 0)
        return fail(errno == ENOTTY ? "not a serial device" : std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0)
        return fail(errno == EWOULDBLOCK || errno == EBUSY ? "in use by another program" : std::strerror(errno));
    termios tio = saved;
    ::cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    static_assert(UPDATE_BAUD_RATE == 57600);
    if (::cfsetispeed(&tio, B57600) != 0 || ::cfsetospeed(&tio, B57600) != 0 || ::tcsetattr(fd, TCSANOW, &tio) != 0)
        return fail(std::strerror(errno));
    // What the host wrote before the device was there is not for it.
    ::tcflush(fd, TCIOFLUSH);
    return true;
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
    int master = -1; // the device's end: the pty's master, or the serial device
    int slave = -1;  // held so the line exists before and between the host's opens
    int wake[2] = {-1, -1};
    bool serialDevice = false;
    termios saved{}; // the serial device's settings before ours

    void CloseLine()
    {
        if (serialDevice && master >= 0)
            ::tcsetattr(master, TCSANOW, &saved);
        CloseFd(master);
        CloseFd(slave);
    }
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
        m_shared->CloseLine();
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
            m_shared->CloseLine();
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

    if (!m_options.serialDevice.empty()) {
        std::string why;
        if (!OpenSerialDevice(m_options.serialDevice, s.master, s.saved, why))
            return fail(why);
        s.serialDevice = true;
        if (::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0)
            return fail(ErrnoText("pipe2"));
        m_slavePath = m_options.serialDevice;
        s.thread = std::thread([this] { Run(); });
        return true;
    }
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

// The device's side of the line while the thread runs: the host's bytes on their way
// in, the device's answers on their way out, each due when a line of the set rate (and
// an adapter's packets, with a latency) would deliver it. Only the runner thread uses it;
// the device itself is reached under the shared mutex.
class PtySimulator::Line {
public:
    Line(Shared& shared, const PtyOptions& options);

    // Plays the device until it ends; the error text is set for End::Error.
    End Run(std::string& error);

private:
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

    void HandDueInputToDevice(Clock::time_point now);
    void QueueAnswers(Clock::time_point now);
    void HoldInAdapter(Out& answer);
    bool WriteDueAnswers(Clock::time_point now, std::string& error);
    bool HangUpDue(Clock::time_point now) const;
    bool DeviceDone();
    Clock::time_point NextWake(bool answerWaiting);
    bool WaitForLine(Clock::time_point now, std::string& error);
    bool ReadFromHost(short revents, std::string& error);
    bool LineGone(int err) const;

    Shared& m_shared;
    const PtyOptions& m_options;
    const Clock::time_point m_start = Clock::now();
    const Clock::time_point m_deadline;
    const Clock::time_point m_onAt;
    const std::chrono::nanoseconds m_byteTime;
    // How long the line must be quiet before held command bytes are decided. The host
    // writes CMD_SELECT and its id frame back to back, then waits for the answer.
    const std::chrono::nanoseconds m_quiet;
    const std::chrono::milliseconds m_latency;

    std::deque<Out> m_out;
    std::deque<In> m_in;
    Clock::time_point m_outFree;   // when the device's side of the line is free again
    Clock::time_point m_inFree;    // when the last byte read has fully "arrived"
    Clock::time_point m_lastInput;
    bool m_on;
    bool m_gone = false; // the serial device went away
    // The adapter's packet being filled: its number, bytes, and when its timer ends.
    size_t m_packet = 0;
    size_t m_packetBytes = 0;
    Clock::time_point m_packetEnd;
};

PtySimulator::Line::Line(Shared& shared, const PtyOptions& options)
    : m_shared(shared), m_options(options),
      m_deadline(m_start + std::chrono::milliseconds(options.timeLimitMs)),
      m_onAt(m_start + std::chrono::milliseconds(options.onAfterMs)),
      // 10 bits a byte on the line (start, 8 data, stop).
      m_byteTime(options.baud ? std::chrono::nanoseconds(10'000'000'000LL / options.baud)
                              : std::chrono::nanoseconds(0)),
      m_quiet(std::chrono::milliseconds(3) + 3 * m_byteTime),
      m_latency(options.latencyMs),
      m_outFree(m_start), m_inFree(m_start), m_lastInput(m_start),
      m_on(!options.device.startsOff), m_packetEnd(m_start)
{
}

PtySimulator::End PtySimulator::Line::Run(std::string& error)
{
    for (;;) {
        const auto now = Clock::now();
        if (m_shared.stop)
            return End::Stopped;
        if (now >= m_deadline)
            return End::TimeLimit;
        HandDueInputToDevice(now);
        if (!WriteDueAnswers(now, error))
            return End::Error;
        if (HangUpDue(now) || m_gone) {
            // The host's open slave sees reads and writes fail from now on
            // (a serial device's far end just falls silent).
            m_shared.CloseLine();
            return End::HungUp;
        }
        if (DeviceDone())
            return End::Finished;
        if (!WaitForLine(now, error))
            return End::Error;
    }
}

// Switches the device on when its time comes, feeds it what has arrived, and tells it
// when the line has been quiet long enough to decide held bytes.
void PtySimulator::Line::HandDueInputToDevice(Clock::time_point now)
{
    std::lock_guard lock(m_shared.mutex);
    if (!m_on && now >= m_onAt) {
        m_shared.device.SwitchOn();
        m_on = true;
    }
    while (!m_in.empty() && m_in.front().due <= now) {
        // Quiet is counted from when the bytes are through, paced or not.
        m_lastInput = std::max(m_lastInput, m_in.front().due);
        m_shared.device.Feed(m_in.front().bytes);
        m_in.pop_front();
        QueueAnswers(now);
    }
    if (m_in.empty() && m_shared.device.HasHeldBytes() && now - m_lastInput >= m_quiet) {
        m_shared.device.LineIdle();
        QueueAnswers(now);
    }
}

// Gives each of the device's new emissions its time on the line. Called with the mutex held.
void PtySimulator::Line::QueueAnswers(Clock::time_point now)
{
    for (const auto& e : m_shared.device.TakeOutput()) {
        const auto due = std::max(now, m_outFree);
        if (e.kind == Device::Emission::Kind::Silence) {
            m_outFree = due + std::chrono::milliseconds(m_options.silenceMs);
            continue;
        }
        Out answer{e, due, due, 0};
        if (m_options.latencyMs > 0 && e.kind == Device::Emission::Kind::Byte)
            HoldInAdapter(answer);
        m_out.push_back(answer);
        m_outFree = due + m_byteTime;
    }
}

// A byte joins the packet being filled until the timer ends; the packet leaves then,
// or at once when it is full.
void PtySimulator::Line::HoldInAdapter(Out& answer)
{
    if (m_packetBytes == 0 || answer.due >= m_packetEnd) {
        ++m_packet;
        m_packetBytes = 0;
        m_packetEnd = answer.due + m_latency;
    }
    answer.packet = m_packet;
    answer.release = m_packetEnd;
    if (++m_packetBytes == kAdapterPacketBytes) {
        for (auto& held : m_out)
            if (held.packet == m_packet)
                held.release = answer.due;
        answer.release = answer.due;
        m_packetBytes = 0;
    }
}

// Puts the due answers on the line, as many as are due in one write.
bool PtySimulator::Line::WriteDueAnswers(Clock::time_point now, std::string& error)
{
    std::vector<uint8_t> burst;
    size_t taken = 0;
    while (taken < m_out.size() && m_out[taken].release <= now &&
           m_out[taken].emission.kind == Device::Emission::Kind::Byte)
        burst.push_back(m_out[taken++].emission.byte);
    if (burst.empty())
        return true;
    const ssize_t n = ::write(m_shared.master, burst.data(), burst.size());
    if (n < 0 && LineGone(errno)) {
        m_gone = true;
        return true;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
        error = ErrnoText("write to the line");
        return false;
    }
    for (ssize_t i = 0; i < n; ++i)
        m_out.pop_front();
    return true;
}

bool PtySimulator::Line::HangUpDue(Clock::time_point now) const
{
    return !m_out.empty() && m_out.front().release <= now &&
           m_out.front().emission.kind == Device::Emission::Kind::HangUp;
}

// CMD_FINISH came and every answer is out.
bool PtySimulator::Line::DeviceDone()
{
    std::lock_guard lock(m_shared.mutex);
    return m_shared.device.Finished() && m_out.empty();
}

// The next thing to do without the host: switch-on, input through, an answer's release,
// or the quiet that decides held bytes; the time limit at the latest.
Clock::time_point PtySimulator::Line::NextWake(bool answerWaiting)
{
    auto wakeAt = m_deadline;
    if (!m_on)
        wakeAt = std::min(wakeAt, m_onAt);
    if (!m_in.empty())
        wakeAt = std::min(wakeAt, m_in.front().due);
    if (!m_out.empty() && !answerWaiting)
        wakeAt = std::min(wakeAt, m_out.front().release);
    std::lock_guard lock(m_shared.mutex);
    if (m_shared.device.HasHeldBytes())
        wakeAt = std::min(wakeAt, m_lastInput + m_quiet);
    return wakeAt;
}

// Sleeps until the next thing to do, the host writes, or Stop(); takes what the host wrote.
bool PtySimulator::Line::WaitForLine(Clock::time_point now, std::string& error)
{
    // An answer due but not written: the line was full, wait until it takes more.
    const bool answerWaiting = !m_out.empty() && m_out.front().release <= now;
    const auto wakeAt = NextWake(answerWaiting);
    // Sub-millisecond wake-ups: pacing rounded up to whole milliseconds
    // would cost a paced line several per cent of its speed.
    const long long leftNs = std::clamp<long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(wakeAt - Clock::now()).count(), 0,
        1'000'000'000);
    const timespec timeout{static_cast<time_t>(leftNs / 1'000'000'000), static_cast<long>(leftNs % 1'000'000'000)};

    pollfd fds[2] = {{m_shared.master, POLLIN, 0}, {m_shared.wake[0], POLLIN, 0}};
    if (answerWaiting)
        fds[0].events |= POLLOUT;
    const int r = ::ppoll(fds, 2, &timeout, nullptr);
    if (r < 0) {
        if (errno == EINTR)
            return true;
        error = ErrnoText("poll");
        return false;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
        return ReadFromHost(fds[0].revents, error);
    return true;
}

// The host's bytes arrive as a line of the set rate would bring them, one after another.
bool PtySimulator::Line::ReadFromHost(short revents, std::string& error)
{
    uint8_t buffer[4096];
    const ssize_t n = ::read(m_shared.master, buffer, sizeof buffer);
    if (n > 0) {
        const auto now = Clock::now();
        const auto arrived = std::max(now, m_inFree) + n * m_byteTime;
        m_inFree = arrived;
        m_lastInput = now;
        m_in.push_back({std::vector<uint8_t>(buffer, buffer + n), arrived});
    } else if (n == 0 ? m_shared.serialDevice && (revents & (POLLHUP | POLLERR)) : LineGone(errno)) {
        // A hung-up tty reads as the end (a raw one with no input reads 0 too).
        m_gone = true;
    } else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
        error = ErrnoText("read from the line");
        return false;
    } else if (n < 0 && errno == EIO) {
        // No slave open: cannot happen while we hold one, but never spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A serial device hung up by its driver (a gadget unbound, an adapter pulled);
// a pty's master never is, as long as we hold the slave.
bool PtySimulator::Line::LineGone(int err) const
{
    return m_shared.serialDevice && (err == EIO || err == ENXIO || err == ENODEV);
}

void PtySimulator::Run()
{
    Shared& s = *m_shared;
    std::string error;
    const End end = Line(s, m_options).Run(error);
    std::lock_guard lock(s.mutex);
    s.end = end;
    s.error = std::move(error);
    s.doneChanged.notify_all();
}

} // namespace sim
