#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A pseudo-terminal for tests: the test holds the master side, the code under
// test opens SlavePath() like any serial device. The line is raw from the
// start (cfmakeraw, VMIN = VTIME = 0, no IXON/IXOFF/IXANY), so all 256 byte
// values pass unchanged both ways. Master and slave share one termios, so a
// port that later changes the slave's settings changes them for both.
//
//     Pty pty;                                 // throws std::system_error on failure
//     CSerialPort port;
//     port.Open(pty.SlavePath(), 57600, 100);
//     pty.Write("\x55");                       // reaches the port
//     auto got = pty.Read(1, std::chrono::milliseconds(500)); // what the port wrote
//
// Bytes reach the other side asynchronously: always read with a time-out,
// never assume they are there right after a write. Not thread-safe.
class Pty {
public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // "/dev/pts/N"; stays valid after CloseMaster().
    const std::string& SlavePath() const { return m_slavePath; }
    // The master descriptor (non-blocking), for code that drives the line
    // itself, e.g. a simulator; -1 after CloseMaster(). Do not close it.
    int MasterFd() const { return m_master; }

    // Writes all bytes from the master side, waiting for room up to `timeout`.
    // False when not all went through (time-out, master closed, error).
    bool Write(const void* data, size_t n,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool Write(std::string_view bytes,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool Write(const std::vector<uint8_t>& bytes,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Reads what the slave side wrote: returns once `maxBytes` have come or
    // `timeout` has passed, with whatever came (maybe nothing). While the
    // slave is not open the read just waits.
    std::vector<uint8_t> Read(size_t maxBytes, std::chrono::milliseconds timeout);

    // Hangs up: closes the master, so the slave side sees the device gone.
    void CloseMaster();

private:
    int m_master = -1;
    std::string m_slavePath;
};
