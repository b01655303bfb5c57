/*
 * Connects the host's serial port calls straight to a Device in memory, with no thread and no real
 * waiting. Write feeds the device at once; Read and Close first report a quiet line, then move the
 * device's answers into a local queue. Each of these calls, like Open and SetTimeout, adds an
 * event to a log even when it fails, and Writes and Trace are built from that log. A hang-up is
 * final: later opens, reads and writes fail.
 */
#include "sim/Simulator.h"

#include <cstdio>

namespace sim {

std::string HexBytes(const std::vector<uint8_t>& bytes)
{
    std::string out;
    for (uint8_t b : bytes) {
        char text[4];
        std::snprintf(text, sizeof text, "%02X", b);
        if (!out.empty())
            out += ' ';
        out += text;
    }
    return out;
}

MemorySerialPort::MemorySerialPort(Device& device) : m_device(device) {}

bool MemorySerialPort::Open(const std::string& name, uint32_t baud, uint32_t timeoutMs)
{
    bool ok = false;
    if (m_open)
        m_lastError = "already open";
    else if (m_missing)
        m_lastError = "no such file or directory";
    else if (m_inUse)
        m_lastError = "device or resource busy";
    else if (m_hungUp)
        m_lastError = "input/output error";
    else
        ok = true;
    if (ok) {
        m_open = true;
        m_name = name;
        m_timeout = timeoutMs;
        m_lastError.clear();
    }
    // The event reuses bytes for the port name and value for the baud rate; Trace reads them back
    // that way.
    m_log.push_back({Event::Kind::Open, std::vector<uint8_t>(name.begin(), name.end()), baud, ok});
    m_log.back().timeout = timeoutMs;
    return ok;
}

bool MemorySerialPort::SetTimeout(uint32_t timeoutMs)
{
    const bool ok = m_open;
    if (ok)
        m_timeout = timeoutMs;
    m_log.push_back({Event::Kind::SetTimeout, {}, timeoutMs, ok});
    return ok;
}

void MemorySerialPort::Pump()
{
    // The host reads only after it has written a whole frame: the line is quiet.
    m_device.LineIdle();
    for (const auto& e : m_device.TakeOutput()) {
        if (e.kind == Device::Emission::Kind::HangUp) {
            // Like a closed master: the line is dead at once, unread bytes are lost.
            m_hungUp = true;
            m_lastError = "input/output error";
            m_queue.clear();
            m_queueHead = 0;
            return;
        }
        m_queue.push_back(e);
    }
}

// Never blocks: a queue that runs dry counts as a timeout at once. A short read returns false but
// leaves the bytes it got in buffer and in the log.
bool MemorySerialPort::Read(uint8_t* buffer, uint32_t n)
{
    Event event{Event::Kind::Read, {}, n, false};
    if (m_open && !m_hungUp)
        Pump();
    // Asked again because Pump may just have met a hang-up.
    if (m_open && !m_hungUp) {
        // With A, silence, B queued, a read of 2 gets A and fails, and the next read starts at B.
        while (event.bytes.size() < n && m_queueHead < m_queue.size()) {
            const Device::Emission e = m_queue[m_queueHead];
            if (e.kind == Device::Emission::Kind::Silence) {
                // One read's worth of silence: this read times out.
                ++m_queueHead;
                break;
            }
            ++m_queueHead;
            buffer[event.bytes.size()] = e.byte;
            event.bytes.push_back(e.byte);
        }
        // Taken entries are skipped by index and cleared only once the queue is drained.
        if (m_queueHead == m_queue.size()) {
            m_queue.clear();
            m_queueHead = 0;
        }
        event.ok = event.bytes.size() == n;
    }
    m_log.push_back(std::move(event));
    return m_log.back().ok;
}

// Answers provoked here stay in the device until the next Read or Close pumps them.
bool MemorySerialPort::Write(const uint8_t* bytes, uint32_t n)
{
    Event event{Event::Kind::Write, std::vector<uint8_t>(bytes, bytes + n), n, false};
    if (m_open && !m_hungUp) {
        m_device.Feed(bytes, n);
        event.ok = true;
    }
    m_log.push_back(std::move(event));
    return m_log.back().ok;
}

bool MemorySerialPort::Close()
{
    if (m_open && !m_hungUp)
        Pump(); // nothing more comes from this host: let the device decide held bytes
    m_open = false;
    m_log.push_back({Event::Kind::Close, {}, 0, true});
    return true;
}

std::vector<std::vector<uint8_t>> MemorySerialPort::Writes() const
{
    std::vector<std::vector<uint8_t>> out;
    for (const auto& e : m_log)
        if (e.kind == Event::Kind::Write)
            out.push_back(e.bytes);
    return out;
}

// Gives one line per call. " !" marks a call that failed and " -" a read that came up short, so a
// read of 2 that got only 0x41 shows as "r 41 -".
std::vector<std::string> MemorySerialPort::Trace() const
{
    std::vector<std::string> out;
    for (const auto& e : m_log) {
        std::string line;
        switch (e.kind) {
        case Event::Kind::Open:
            line = "open " + std::string(e.bytes.begin(), e.bytes.end()) + " " +
                   std::to_string(e.value) + " " + std::to_string(e.timeout) + (e.ok ? "" : " !");
            break;
        case Event::Kind::SetTimeout:
            line = "timeout " + std::to_string(e.value) + (e.ok ? "" : " !");
            break;
        case Event::Kind::Write: line = "w " + HexBytes(e.bytes) + (e.ok ? "" : " !"); break;
        case Event::Kind::Read:
            line = "r";
            if (!e.bytes.empty())
                line += " " + HexBytes(e.bytes);
            if (!e.ok)
                line += " -";
            break;
        case Event::Kind::Close: line = "close"; break;
        }
        out.push_back(std::move(line));
    }
    return out;
}

} // namespace sim
