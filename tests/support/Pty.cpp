/*
 * Opens a pseudo-terminal master, makes it non-blocking and raw, and then moves bytes in loops
 * bound by a deadline. Each loop tries the system call first and works out the time left only when
 * no bytes moved, then waits and tries again. m_master is the shared state: once it is -1, writing
 * bytes fails and reading returns nothing.
 */
#include "support/Pty.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Takes errno as it stands, so no call that may change it can come between the failure and this.
[[noreturn]] void ThrowErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Rounds up: 0.3 ms left gives 1, because callers take 0 as the deadline having passed.
int MsLeft(Clock::time_point end)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

Pty::Pty()
{
    // Not inherited: a child the test starts must not hold the device's side.
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0)
        ThrowErrno("posix_openpt");
    char name[128];
    termios tio{};
    if (grantpt(m_master) != 0 || unlockpt(m_master) != 0
        || ptsname_r(m_master, name, sizeof name) != 0
        || fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK) != 0
        || tcgetattr(m_master, &tio) != 0) {
        // close may overwrite errno, so the cause is saved around it. The descriptor is closed by
        // hand because the destructor does not run when a constructor throws.
        int err = errno;
        close(m_master);
        errno = err;
        ThrowErrno("pseudo-terminal setup");
    }
    m_slavePath = name;

    // Raw before anyone opens the slave: a cooked line with echo corrupts data.
    cfmakeraw(&tio);
    // cfmakeraw leaves IXOFF and IXANY alone. With flow control on, the bytes 0x11 and 0x13 would
    // be taken as start and stop signals instead of data.
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(m_master, TCSANOW, &tio) != 0) {
        int err = errno;
        close(m_master);
        errno = err;
        ThrowErrno("tcsetattr");
    }
}

Pty::~Pty() { CloseMaster(); }

void Pty::CloseMaster()
{
    if (m_master >= 0)
        close(m_master);
    // Makes a second call do nothing, so the destructor cannot close a descriptor number that has
    // since been reused.
    m_master = -1;
}

bool Pty::Write(const void* data, size_t n, std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < n) {
        if (m_master < 0)
            return false;
        // May take only a part: if 4 of 10 bytes go, the next round offers the other 6 from p + 4.
        ssize_t k = write(m_master, p + done, n - done);
        if (k > 0) {
            done += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        int left = MsLeft(end);
        if (left == 0)
            return false;
        pollfd pfd{m_master, POLLOUT, 0};
        if (poll(&pfd, 1, left) < 0 && errno != EINTR)
            return false;
    }
    return true;
}

// A string literal becomes a view that ends at its first zero byte, so data holding zeros is
// better passed as a vector.
bool Pty::Write(std::string_view bytes, std::chrono::milliseconds timeout)
{
    return Write(bytes.data(), bytes.size(), timeout);
}

bool Pty::Write(const std::vector<uint8_t>& bytes, std::chrono::milliseconds timeout)
{
    return Write(bytes.data(), bytes.size(), timeout);
}

std::vector<uint8_t> Pty::Read(size_t maxBytes, std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    std::vector<uint8_t> got;
    got.reserve(maxBytes);
    uint8_t chunk[4096];
    while (got.size() < maxBytes && m_master >= 0) {
        // Never asks for more than is still wanted, so extra bytes stay in the line for the next
        // Read: 5000 is read as at most 4096, then 904.
        size_t want = std::min(sizeof chunk, maxBytes - got.size());
        ssize_t k = read(m_master, chunk, want);
        if (k > 0) {
            got.insert(got.end(), chunk, chunk + k);
            continue;
        }
        // Reached only when no bytes came, so data already waiting is collected even with a
        // time-out of 0.
        int left = MsLeft(end);
        if (left == 0)
            break;
        if (k < 0 && errno == EIO) {
            // No slave open (yet, or any more): poll would report POLLHUP at
            // once, so wait in small steps for it to be opened.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 2)));
            continue;
        }
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            break;
        pollfd pfd{m_master, POLLIN, 0};
        if (poll(&pfd, 1, left) < 0 && errno != EINTR)
            break;
        // A hang-up makes poll return at once, so without this pause the loop would spin until the
        // slave is opened again. Waiting data skips the pause.
        if (pfd.revents & POLLHUP && !(pfd.revents & POLLIN))
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 2)));
    }
    return got;
}
