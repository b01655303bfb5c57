#pragma once

#include "serial/SerialPort.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A serial port that answers one-byte reads from a script, whatever was
// written, and traces every call like sim::MemorySerialPort::Trace does. For
// the exact read sequences that a device state machine would not produce on
// its own (a lost ACK in the middle of the sync run, silence broken by WAIT).
class ScriptedPort final : public ISerialPort {
public:
    // One entry per Read: a byte, or nothing (the read times out).
    std::deque<std::optional<uint8_t>> reads;
    // Reads past the end of the script time out; this many of them at most,
    // then the test is broken off rather than left spinning.
    int emptyReadsAfterScript = 1000;
    bool openFails = false;

    std::vector<std::string> trace;
    std::vector<std::vector<uint8_t>> writes;
    std::string openedName;

    bool Open(const std::string& name, uint32_t baud, uint32_t timeoutMs) override
    {
        trace.push_back("open " + name + " " + std::to_string(baud) + " " + std::to_string(timeoutMs));
        if (openFails || m_open)
            return false;
        openedName = name;
        m_open = true;
        return true;
    }
    bool SetTimeout(uint32_t timeoutMs) override
    {
        trace.push_back("timeout " + std::to_string(timeoutMs));
        return m_open;
    }
    bool Read(uint8_t* buffer, uint32_t n) override
    {
        if (n != 1)
            throw std::logic_error("the transfer reads single bytes");
        std::optional<uint8_t> next;
        if (!reads.empty()) {
            next = reads.front();
            reads.pop_front();
        } else if (--emptyReadsAfterScript < 0) {
            throw std::runtime_error("script exhausted: the transfer keeps reading");
        }
        if (!m_open || !next) {
            trace.push_back("r -");
            return false;
        }
        buffer[0] = *next;
        trace.push_back("r " + Hex(*next));
        return true;
    }
    bool Write(const uint8_t* bytes, uint32_t n) override
    {
        std::vector<uint8_t> frame(bytes, bytes + n);
        std::string line = "w";
        for (uint8_t b : frame)
            line += " " + Hex(b);
        trace.push_back(line);
        writes.push_back(std::move(frame));
        return m_open;
    }
    bool Close() override
    {
        trace.push_back("close");
        m_open = false;
        return true;
    }
    bool IsOpen() const override { return m_open; }
    std::string LastError() const override { return {}; }

    static std::string Hex(uint8_t b)
    {
        char text[3];
        std::snprintf(text, sizeof text, "%02X", b);
        return text;
    }

private:
    bool m_open = false;
};
