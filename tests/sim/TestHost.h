#pragma once

// Two small host sides for driving the simulator in tests:
//  - ProtocolHost: the updater's side of the protocol over any ISerialPort, kept
//    small and written from the protocol's rules (phases, ReadReply's counters), so
//    device tests do not depend on the transfer driver being finished.
//  - RawLine: the slave side of a pty opened raw, with timed reads, for tests that
//    talk to the line byte by byte.

#include "serial/SerialPort.h"
#include "sim/Simulator.h"
#include "transfer/Protocol.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace test_host {

struct HostOutcome {
    bool finished = false;      // CMD_FINISH was written
    std::string failure;        // why not
    int targetsCompleted = 0;
    int frameWrites = 0;        // id frames and records written, resends included
};

class ProtocolHost {
public:
    explicit ProtocolHost(ISerialPort& port) : m_port(port) {}

    // maxProbes bounds the sync phase (the real one waits for the user).
    HostOutcome Run(const std::string& portName, const std::vector<sim::FileBlock>& blocks,
                    int maxProbes = 2000)
    {
        HostOutcome out;
        if (!m_port.Open(portName, UPDATE_BAUD_RATE, OPEN_TIMEOUT)) {
            out.failure = "open: " + m_port.LastError();
            return out;
        }
        m_port.SetTimeout(PROBE_TIMEOUT);
        uint8_t b = 0;
        while (m_port.Read(&b, 1)) {
        }
        int run = 0;
        for (int probes = 0; run < SYNC_ACK_COUNT; ++probes) {
            if (probes == maxProbes) {
                out.failure = "no sync";
                return Close(out);
            }
            Write({CMD_SYNC});
            if (m_port.Read(&b, 1))
                run = b == REPLY_ACK ? run + 1 : 0;
        }
        Write({CMD_START});
        m_port.SetTimeout(REPLY_TIMEOUT);
        for (;;) {
            if (!m_port.Read(&b, 1)) {
                out.failure = "start";
                return Close(out);
            }
            if (b == REPLY_READY)
                break;
        }
        m_noReply = 0;
        for (const auto& block : blocks) {
            Write({CMD_SELECT});
            const std::vector<uint8_t> idFrame{block.id, IdFrameCheck(block.id)};
            int reply;
            do {
                Write(idFrame);
                ++out.frameWrites;
                reply = ReadReply(out);
            } while (reply == RESULT_RESEND);
            if (reply == RESULT_FAIL)
                return Close(out);
            if (reply == REPLY_CANCELLED)
                continue;
            bool complete = true;
            for (size_t at = 0; at < block.data.size();) {
                const size_t length = 2 + ((size_t{block.data[at]} << 8) | block.data[at + 1]);
                const std::vector<uint8_t> record(block.data.begin() + static_cast<long>(at),
                                                  block.data.begin() + static_cast<long>(at + length));
                Write(record);
                ++out.frameWrites;
                reply = ReadReply(out);
                while (reply == REPLY_WAIT)
                    reply = ReadReply(out);
                if (reply == RESULT_FAIL)
                    return Close(out);
                if (reply == RESULT_RESEND)
                    continue;
                at += length;
                if (reply == REPLY_CANCELLED) {
                    complete = at == block.data.size();
                    break;
                }
            }
            out.targetsCompleted += complete;
        }
        Write({CMD_FINISH});
        out.finished = true;
        return Close(out);
    }

private:
    int ReadReply(HostOutcome& out)
    {
        uint8_t b = 0;
        if (!m_port.Read(&b, 1)) {
            if (++m_noReply >= NO_REPLY_LIMIT) {
                out.failure = "Failed: Target is not responding";
                return RESULT_FAIL;
            }
            return REPLY_WAIT;
        }
        m_noReply = 0;
        if (b == REPLY_ACK || b == REPLY_CANCELLED) {
            m_badReply = 0;
            return b;
        }
        if (b == REPLY_WAIT)
            return b;
        if (++m_badReply < BAD_REPLY_LIMIT)
            return RESULT_RESEND;
        out.failure = "CRC error. File damaged.";
        return RESULT_FAIL;
    }
    void Write(const std::vector<uint8_t>& bytes)
    {
        m_port.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    HostOutcome& Close(HostOutcome& out)
    {
        m_port.Close();
        return out;
    }

    ISerialPort& m_port;
    unsigned m_noReply = 0;
    int m_badReply = 0;
};

// The slave side of a pty, opened raw and non-blocking.
class RawLine {
public:
    explicit RawLine(const std::string& path)
    {
        m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0)
            return;
        termios tio{};
        if (::tcgetattr(m_fd, &tio) == 0) {
            ::cfmakeraw(&tio);
            tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
            tio.c_cc[VMIN] = 0;
            tio.c_cc[VTIME] = 0;
            ::tcsetattr(m_fd, TCSANOW, &tio);
        }
    }
    ~RawLine()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawLine(const RawLine&) = delete;
    RawLine& operator=(const RawLine&) = delete;

    bool IsOpen() const { return m_fd >= 0; }

    bool Write(const std::vector<uint8_t>& bytes)
    {
        size_t done = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (std::chrono::steady_clock::now() > end)
                return false;
            pollfd p{m_fd, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
        return true;
    }

    // Up to `n` bytes, waiting at most `timeout` for them all. `error` is set when
    // the line failed (hang-up) rather than went quiet.
    std::vector<uint8_t> Read(size_t n, std::chrono::milliseconds timeout, bool* error = nullptr)
    {
        std::vector<uint8_t> got;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (got.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{m_fd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
            if (r <= 0)
                continue;
            uint8_t buffer[256];
            const ssize_t k = ::read(m_fd, buffer, std::min(sizeof buffer, n - got.size()));
            if (k > 0) {
                got.insert(got.end(), buffer, buffer + k);
            } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
                if (error)
                    *error = true;
                break;
            }
        }
        return got;
    }

    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// ISerialPort over a RawLine, with a plain version of the read time-out rule (the
// whole read gives up after t*n + t ms), so ProtocolHost can run over a real pty
// without depending on CSerialPort.
class RawLinePort final : public ISerialPort {
public:
    bool Open(const std::string& name, uint32_t, uint32_t timeoutMs) override
    {
        if (m_line)
            return false;
        m_line = std::make_unique<RawLine>(name);
        if (!m_line->IsOpen()) {
            m_line.reset();
            return false;
        }
        m_timeout = timeoutMs;
        return true;
    }
    bool SetTimeout(uint32_t timeoutMs) override
    {
        m_timeout = timeoutMs;
        return m_line != nullptr;
    }
    bool Read(uint8_t* buffer, uint32_t n) override
    {
        if (!m_line)
            return false;
        const auto got = m_line->Read(n, std::chrono::milliseconds(m_timeout * n + m_timeout));
        std::copy(got.begin(), got.end(), buffer);
        return got.size() == n;
    }
    bool Write(const uint8_t* bytes, uint32_t n) override
    {
        return m_line && m_line->Write(std::vector<uint8_t>(bytes, bytes + n));
    }
    bool Close() override
    {
        m_line.reset();
        return true;
    }
    bool IsOpen() const override { return m_line != nullptr; }
    std::string LastError() const override { return m_line ? "" : "cannot open"; }

private:
    std::unique_ptr<RawLine> m_line;
    uint32_t m_timeout = 0;
};

} // namespace test_host
