#pragma once

#include "app/StationRules.h"
#include "serial/SerialPort.h"

#include <string>

// Asks a device that was just flashed whether it is still on the line, as a
// station does before it takes the next device: one CMD_SYNC, and only an ACK
// counts as an answer (a talkative device cannot keep the station waiting).
// The port is the caller's (traced or not), opened at the first probe and
// closed with this object.
class GoneProbe {
public:
    GoneProbe(std::string port, ISerialPort& serial) : m_port(std::move(port)), m_serial(serial) {}
    ~GoneProbe() { m_serial.Close(); }
    GoneProbe(const GoneProbe&) = delete;
    GoneProbe& operator=(const GoneProbe&) = delete;

    // Gone when the port cannot be opened or written: the node is there but
    // no device behind it. `answeredAt` is when the last ACK came.
    StationRules::ProbeResult Probe(StationRules::Clock::time_point& answeredAt);

private:
    std::string m_port;
    ISerialPort& m_serial;
};
