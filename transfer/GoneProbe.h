#pragma once

#include "app/StationRules.h"
#include "serial/SerialPort.h"

#include <string>

// Asks a device that was just flashed whether it is still on the line, as a
// station does before it takes the next device: one CMD_SYNC, and only an ACK
// counts as an answer (a talkative device cannot keep the station waiting).
// The port is opened at the first probe and closed with the object.
class GoneProbe {
public:
    explicit GoneProbe(std::string port) : m_port(std::move(port)) {}

    // Gone when the port cannot be opened or written: the node is there but
    // no device behind it. `answeredAt` is when the last ACK came.
    StationRules::ProbeResult Probe(StationRules::Clock::time_point& answeredAt);

private:
    std::string m_port;
    CSerialPort m_serial;
};
