#include "serial/SerialPort.h"
#include "serial/LineWait.h"
#include "serial/PortAccess.h"
#include "serial/PortNames.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <ctime>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

// POSIX backend: termios for the line, a non-blocking descriptor with poll()
// and the monotonic clock for the Win32 read time-out rule.
//
// Only terminals are accepted (tcgetattr must succeed), and a write to a
// terminal reports a hang-up as EIO, never as SIGPIPE, so no signal handling
// is needed here.

namespace {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

// Longest wait we ever compute, so t*n + t in nanoseconds cannot overflow.
constexpr uint64_t kMaxWaitMs = uint64_t{1} << 40;

// A write may take as long as the bytes need on the line, plus this margin.
constexpr uint64_t kWriteMarginMs = 2000;
// Close waits at most this long, beyond the line time, for queued output.
constexpr uint64_t kCloseDrainMarginMs = 500;

const char* const kNotOpen = "port is not open";
const char* const kDisconnected = "device disconnected";

struct BaudRate {
    uint32_t baud;
    speed_t speed;
};

constexpr BaudRate kBaudRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},
#ifdef B460800
    {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
#endif
};

bool LookUpSpeed(uint32_t baud, speed_t& speed)
{
    for (const auto& rate : kBaudRates) {
        if (rate.baud == baud) {
            speed = rate.speed;
            return true;
        }
    }
    return false;
}

// One place that turns errno into the words LastError() shows, and its kind.
std::string ErrorText(int err)
{
    switch (err) {
    case EBUSY:
    case EWOULDBLOCK:
        return std::string(std::strerror(EBUSY)) + ": in use by another program";
    case ENOTTY:
        return "not a serial device";
    case EIO:
        return kDisconnected;
    default:
        return std::strerror(err);
    }
}

SerialError ErrorKind(int err)
{
    switch (err) {
    case EBUSY:
    case EWOULDBLOCK:
        return SerialError::InUse;
    case ENOTTY:
        return SerialError::NotSerial;
    case EIO:
        return SerialError::Disconnected;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return SerialError::NoSuchPort;
    case EACCES:
    case EPERM:
        return SerialError::Denied;
    default:
        return SerialError::Other;
    }
}

// Time needed to send `n` bytes of 10 bits at `baud`, in ms, rounded up.
uint64_t LineTimeMs(uint64_t n, uint32_t baud)
{
    return baud == 0 ? 0 : (n * 10 * 1000 + baud - 1) / baud;
}

// The device number's major of a character device, -1 for anything else.
// One look per open: the kinds below are told from it.
long CharMajor(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) ? static_cast<long>(major(st.st_rdev)) : -1;
}

// Unix 98 pseudo-terminal slaves (/dev/pts/N) have majors 136 to 143.
bool IsPseudoTerminal(long major) { return major >= 136 && major <= 143; }

// CDC-ACM ports (/dev/ttyACMn, the native USB serial of microcontrollers)
// have major 166.
bool IsCdcAcm(long major) { return major == 166; }

// A USB adapter holds the device's bytes until its buffer fills or its
// latency timer runs out (16 ms by default on FTDI chips); each reply of the
// stop-and-wait protocol would wait that long. The driver's low-latency mode
// shortens it (ftdi_sio sets its timer to 1 ms). Drivers without the call
// (pseudo-terminals) fail it, and a driver may refuse it: both are left as
// they are. True when the flag was set here and must be cleared again.
bool SetLowLatency(int fd)
{
    serial_struct info{};
    if (ioctl(fd, TIOCGSERIAL, &info) != 0 || (info.flags & ASYNC_LOW_LATENCY))
        return false;
    info.flags |= ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &info) == 0;
}

// Gives the driver its own latency back. Async-signal-safe: two ioctls.
void ClearLowLatency(int fd)
{
    serial_struct info{};
    if (ioctl(fd, TIOCGSERIAL, &info) != 0)
        return;
    info.flags &= ~ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &info);
}

// The open ports, for RestoreOpenPortsAtExit: what a signal handler may read.
// A slot's settings are written before its descriptor is published.
struct OpenPortSlot {
    std::atomic<int> fd{-1};
    termios saved{};
    bool lowLatencySet = false;
};
constexpr size_t kOpenPortSlots = 64;
OpenPortSlot g_openPorts[kOpenPortSlots];

OpenPortSlot* Publish(int fd, const termios& saved, bool lowLatencySet)
{
    for (auto& slot : g_openPorts) {
        int expected = -1;
        // Claim with a placeholder first, so the handler never sees a half-written slot.
        if (slot.fd.compare_exchange_strong(expected, -2)) {
            slot.saved = saved;
            slot.lowLatencySet = lowLatencySet;
            slot.fd.store(fd);
            return &slot;
        }
    }
    return nullptr; // more ports than slots: those are restored by Close only
}

} // namespace

void RestoreOpenPortsAtExit()
{
    for (auto& slot : g_openPorts) {
        const int fd = slot.fd.exchange(-1);
        if (fd < 0)
            continue;
        tcflush(fd, TCOFLUSH);
        tcsetattr(fd, TCSANOW, &slot.saved);
        if (slot.lowLatencySet)
            ClearLowLatency(fd);
        ioctl(fd, TIOCNXCL);
        close(fd);
    }
}

struct CSerialPort::Impl {
    int fd = -1;
    uint32_t timeoutMs = 0;
    uint32_t baud = 0;
    // A pseudo-terminal reports no output queue (TIOCOUTQ is always 0): how
    // long its bytes take is the line's business on the other side.
    bool pseudoTerminal = false;
    // CDC-ACM counts its queue in whole transfer buffers (10240 bytes for a
    // record of 130) that leave at USB speed, not at the baud rate.
    bool usbQueue = false;
    // There: a write leaves the wait for its transfer to the next Read (or
    // Close), which looks at the queue only while no answer has come, at
    // most until usbQueueBound.
    bool usbQueued = false;
    Clock::time_point usbQueueBound{};
    // On a pseudo-terminal: when the bytes written so far have left at the
    // line's rate. Write leaves that wait to the next Read (or Close), so a
    // write and its reply cost one sleep, not two.
    Clock::time_point lineFreeAt{};
    Clock::time_point readBegan{};
    termios saved{};
    bool lowLatencySet = false; // by us, so Close clears it
    OpenPortSlot* slot = nullptr;
    std::string devicePath;
    std::optional<SerialDeviceInfo> openedDevice;
    std::unique_ptr<LineLooks> looks; // made at the first look, while open
    // Set once the device went away; every later Read/Write fails at once.
    bool gone = false;
    std::string lastError;
    SerialError lastErrorKind = SerialError::None;

    bool Fail(SerialError kind, const std::string& what)
    {
        lastErrorKind = kind;
        lastError = what;
        return false;
    }
    bool FailErrno(int err) { return Fail(ErrorKind(err), ErrorText(err)); }
    bool FailGone()
    {
        gone = true;
        return Fail(SerialError::Disconnected, kDisconnected);
    }
    // A failure after the descriptor was obtained: release it, stay closed.
    bool FailOpen(int err, const std::string& path)
    {
        close(fd);
        fd = -1;
        return Fail(ErrorKind(err), path + ": " + ErrorText(err));
    }

    bool WaitUntilSent(Clock::time_point started, uint32_t n, Clock::time_point end);
    int QueuedUntil(Clock::time_point end);
    void WaitForOutput();
};

CSerialPort::CSerialPort() : m_impl(std::make_unique<Impl>()) {}

CSerialPort::~CSerialPort() { Close(); }

bool CSerialPort::Open(const std::string& name, uint32_t baud, uint32_t timeoutMs)
{
    Impl& p = *m_impl;
    if (p.fd >= 0)
        return p.Fail(SerialError::AlreadyOpen, "port is already open");

    speed_t speed;
    if (!LookUpSpeed(baud, speed))
        return p.Fail(SerialError::Unsupported, "unsupported baud rate " + std::to_string(baud));

    std::string whyNot;
    const std::string path = ResolvePortName(name, &whyNot);
    p.devicePath = path;
    p.openedDevice.reset();
    if (path.empty())
        return p.Fail(SerialError::NoSuchPort, name + ": " + std::strerror(ENOENT) + " (" + whyNot + ")");

    // O_NONBLOCK: no wait for carrier here, and reads are paced by poll().
    // O_CLOEXEC: a child process (a simulator, say) must not inherit the port.
    p.fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p.fd < 0)
        return p.Fail(ErrorKind(errno), path + ": " + ErrorText(errno));

    if (tcgetattr(p.fd, &p.saved) != 0)
        return p.FailOpen(errno, path);

    // Never shared, like a Win32 port: flock stops everyone including root,
    // TIOCEXCL also stops programs that do not take the lock.
    if (flock(p.fd, LOCK_EX | LOCK_NB) != 0)
        return p.FailOpen(errno, path);
    if (ioctl(p.fd, TIOCEXCL) != 0)
        return p.FailOpen(errno, path);

    // Only now that the port is ours: opening raised DTR and RTS on a real
    // UART. A pseudo-terminal has no modem lines (ENOTTY, EINVAL on old kernels).
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(p.fd, TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL)
        return p.FailOpen(errno, path);

    termios tio = p.saved;
    cfmakeraw(&tio);
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | PARMRK);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0; // cfmakeraw sets 1
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0
        || tcsetattr(p.fd, TCSANOW, &tio) != 0)
        return p.FailOpen(errno, path);

    p.baud = baud;
    p.timeoutMs = timeoutMs;
    const long major = CharMajor(p.fd);
    p.pseudoTerminal = IsPseudoTerminal(major);
    p.usbQueue = IsCdcAcm(major);
    p.usbQueued = false;
    p.lineFreeAt = {};
    p.lowLatencySet = SetLowLatency(p.fd);
    p.slot = Publish(p.fd, p.saved, p.lowLatencySet);
    p.gone = false;
    p.lastError.clear();
    p.lastErrorKind = SerialError::None;
    p.openedDevice = FindSerialDevice(path);
    return true;
}

bool CSerialPort::SetTimeout(uint32_t timeoutMs)
{
    Impl& p = *m_impl;
    if (p.fd < 0)
        return p.Fail(SerialError::NotOpen, kNotOpen);
    p.timeoutMs = timeoutMs;
    return true;
}

bool CSerialPort::Read(uint8_t* buffer, uint32_t n)
{
    Impl& p = *m_impl;
    p.readBegan = Clock::now();
    if (p.fd < 0)
        return p.Fail(SerialError::NotOpen, kNotOpen);
    if (p.gone)
        return p.Fail(SerialError::Disconnected, kDisconnected);
    if (n == 0)
        return true;

    // Ends at n bytes, at a gap of more than t once the first byte has come,
    // or at t*n + t since the start: once what was written before has left.
    const uint64_t t = p.timeoutMs;
    const auto total = std::chrono::milliseconds(std::min<uint64_t>(t * n + t, kMaxWaitMs));
    p.readBegan = std::max(p.readBegan, p.lineFreeAt);
    Clock::time_point totalEnd = p.readBegan + total;
    const auto gap = std::chrono::milliseconds(t);

    uint32_t got = 0;
    Clock::time_point last{};
    while (got < n) {
        // Until the last write's transfer is done, its time does not count.
        bool transferring = false;
        if (p.usbQueued) {
            int queued = 0;
            const Clock::time_point now = Clock::now();
            p.usbQueued = now < p.usbQueueBound && ioctl(p.fd, TIOCOUTQ, &queued) == 0 && queued > 0;
            if ((transferring = p.usbQueued)) {
                p.readBegan = now;
                totalEnd = now + total;
            }
        }
        Clock::time_point end = totalEnd;
        if (got > 0)
            end = std::min(end, last + gap);
        Nanos left = end - Clock::now();
        if (left <= Nanos::zero())
            break;
        // Looked at again every millisecond; an answer wakes us at once.
        if (transferring)
            left = std::min(left, Nanos(std::chrono::milliseconds(1)));

        pollfd pfd{p.fd, POLLIN, 0};
        int r = line_wait::Poll(pfd, left);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return p.FailErrno(errno);
        }
        if (r == 0)
            continue; // re-check the deadlines
        if (pfd.revents & POLLNVAL)
            return p.FailErrno(EBADF);

        ssize_t k = read(p.fd, buffer + got, n - got);
        if (k < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                if (pfd.revents & (POLLHUP | POLLERR))
                    return p.FailGone();
                continue;
            }
            if (errno == EIO || errno == ENXIO || errno == ENODEV)
                return p.FailGone();
            return p.FailErrno(errno);
        }
        // poll said there was something: 0 bytes means the line hung up.
        if (k == 0)
            return p.FailGone();
        got += static_cast<uint32_t>(k);
        last = Clock::now();
        p.usbQueued = false;
        // An answer means the device has what was written: the read began
        // when it came, as it would had the write waited for the line.
        if (last < p.lineFreeAt) {
            p.lineFreeAt = p.readBegan = last;
            totalEnd = std::min(totalEnd, last + total);
        }
    }
    if (got < n)
        return p.Fail(SerialError::TimedOut, "read timed out after " + std::to_string(got) + " of " + std::to_string(n)
                      + " bytes");
    return true;
}

bool CSerialPort::Write(const uint8_t* bytes, uint32_t n)
{
    Impl& p = *m_impl;
    if (p.fd < 0)
        return p.Fail(SerialError::NotOpen, kNotOpen);
    if (p.gone)
        return p.Fail(SerialError::Disconnected, kDisconnected);

    // The descriptor is non-blocking, so the kernel may take part of the bytes;
    // go on until it took them all, but not forever if the line never drains.
    const uint64_t boundMs = std::min(LineTimeMs(n, p.baud) + kWriteMarginMs, kMaxWaitMs);
    const Clock::time_point started = Clock::now();
    const Clock::time_point end = started + std::chrono::milliseconds(boundMs);

    uint32_t done = 0;
    while (done < n) {
        ssize_t k = write(p.fd, bytes + done, n - done);
        if (k > 0) {
            done += static_cast<uint32_t>(k);
            continue;
        }
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            if (errno == EIO || errno == ENXIO || errno == ENODEV || errno == EPIPE)
                return p.FailGone();
            return p.FailErrno(errno);
        }
        const Nanos left = end - Clock::now();
        if (left <= Nanos::zero())
            return p.Fail(SerialError::TimedOut, "write timed out after " + std::to_string(done) + " of "
                          + std::to_string(n) + " bytes");
        pollfd pfd{p.fd, POLLOUT, 0};
        int r = line_wait::Poll(pfd, left);
        if (r < 0 && errno != EINTR)
            return p.FailErrno(errno);
        if (r > 0 && (pfd.revents & POLLHUP) && !(pfd.revents & POLLOUT))
            return p.FailGone();
    }
    return p.WaitUntilSent(started, n, end);
}

// A write returns once its bytes have left, as a serial write does on the
// platform the protocol was made for: the caller's reply time-outs must not
// run while a long record is still queued (a pseudo-terminal takes 64 KiB).
// On a real port the driver's queue tells. A pseudo-terminal keeps its queue
// to itself, so there the bytes are taken to leave at the line's rate, unless
// the other side has answered already; that wait is left to the next Read
// (or Close), whose time-outs start when the bytes have left, so that a
// write and the wait for its reply take one sleep instead of two. CDC-ACM
// tells only that a USB transfer is under way, done within a few hundred us
// unless the device holds it off: its wait is left to the next Read too,
// which looks at the queue while no answer has come (a sleep per look would
// cost more than the transfer, and a one-core machine's device program the
// time to answer).
bool CSerialPort::Impl::WaitUntilSent(Clock::time_point started, uint32_t n, Clock::time_point end)
{
    if (pseudoTerminal) {
        // Behind what is still on the line, as a write that waited would have started.
        lineFreeAt = std::max(started, lineFreeAt) + std::chrono::milliseconds(LineTimeMs(n, baud));
        return true;
    }
    if (usbQueue) {
        usbQueued = true;
        usbQueueBound = end;
        return true;
    }
    const int queued = QueuedUntil(end);
    if (queued > 0)
        return Fail(SerialError::TimedOut, "write timed out with " + std::to_string(queued) + " of " + std::to_string(n)
                    + " bytes still queued");
    return true;
}

// Waits until the driver's output queue is empty or `end` comes; what is still
// queued then (0 when it emptied, or when the driver cannot tell).
int CSerialPort::Impl::QueuedUntil(Clock::time_point end)
{
    const Clock::time_point began = Clock::now();
    for (;;) {
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
            return 0;
        const Clock::time_point now = Clock::now();
        const Nanos left = end - now;
        if (left <= Nanos::zero())
            return queued;
        if (usbQueue) {
            // The count says only that a transfer is under way: it ends within
            // a few hundred us, or later when the device holds it off. Look
            // again soon, then less often, so that at most a quarter of the
            // wait (and never more than 1 ms) is lost after it ended.
            const Nanos step = std::clamp<Nanos>((now - began) / 4, std::chrono::microseconds(100),
                                                 std::chrono::milliseconds(1));
            line_wait::PauseFor(std::min(left, step));
            continue;
        }
        // Sleep about as long as the queue needs, waking often enough to notice the end.
        const Nanos need = std::chrono::milliseconds(std::max<uint64_t>(1, LineTimeMs(static_cast<uint64_t>(queued), baud)));
        line_wait::PauseFor(std::min({left, need, Nanos(std::chrono::milliseconds(50))}));
    }
}

// Before the old settings come back, let queued output leave at the speed it
// was written with. Bounded, and what the line will not take is dropped, so
// that neither this nor close() itself can hang on a stuck line.
void CSerialPort::Impl::WaitForOutput()
{
    if (pseudoTerminal && !gone) {
        // The last write's bytes leave first, as they would have before it returned.
        for (Nanos left; (left = lineFreeAt - Clock::now()) > Nanos::zero();)
            line_wait::PauseFor(left);
        return;
    }
    int queued = 0;
    if (gone || ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
        return;
    const auto end = Clock::now()
        + std::chrono::milliseconds(LineTimeMs(static_cast<uint64_t>(queued), baud)
                                    + kCloseDrainMarginMs);
    if (QueuedUntil(end) > 0)
        tcflush(fd, TCOFLUSH);
}

bool CSerialPort::Close()
{
    Impl& p = *m_impl;
    p.looks.reset();
    if (p.fd >= 0) {
        if (p.slot && p.slot->fd.exchange(-1) < 0) {
            // A signal handler has restored and closed it already.
            p.fd = -1;
            p.slot = nullptr;
            p.gone = false;
            return true;
        }
        p.slot = nullptr;
        p.WaitForOutput();
        tcsetattr(p.fd, TCSANOW, &p.saved);
        if (p.lowLatencySet && !p.gone)
            ClearLowLatency(p.fd);
        p.lowLatencySet = false;
        ioctl(p.fd, TIOCNXCL);
        close(p.fd); // also releases the flock
        p.fd = -1;
    }
    p.gone = false;
    return true;
}

bool CSerialPort::IsOpen() const { return m_impl->fd >= 0; }

std::string CSerialPort::LastError() const { return m_impl->lastError; }

SerialError CSerialPort::LastErrorKind() const { return m_impl->lastErrorKind; }

std::string CSerialPort::DevicePath() const { return m_impl->devicePath; }

LineUse CSerialPort::LookAtLine() const
{
    Impl& p = *m_impl;
    if (!IsOpen())
        return {};
    if (!p.looks)
        p.looks = std::make_unique<LineLooks>(p.devicePath);
    return p.looks->Look();
}

// Asked at every probe: what the descriptor tells, never a look at the node
// by name. A pulled adapter's tty is hung up by its driver and a
// pseudo-terminal whose other side closed reports a hang-up; the probe's
// read or write sees it first, and a zero-time poll sees it without one.
bool CSerialPort::NodeGone() const
{
    const Impl& p = *m_impl;
    if (p.fd < 0)
        return false;
    if (p.gone)
        return true;
    pollfd pfd{p.fd, 0, 0};
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR));
}

std::chrono::steady_clock::time_point CSerialPort::LastReadBegan() const { return m_impl->readBegan; }

const std::optional<SerialDeviceInfo>& CSerialPort::OpenedDevice() const { return m_impl->openedDevice; }
