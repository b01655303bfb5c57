/*
 * Sends one sync byte per probe and sorts the outcome into gone, unanswered or answered, reusing a
 * port that is already open.
 */
#include "transfer/GoneProbe.h"

#include "transfer/Protocol.h"

#include <cstdint>

StationRules::ProbeResult GoneProbe::Probe(StationRules::Clock::time_point& answeredAt)
{
    using Result = StationRules::ProbeResult;
    if (!m_serial.IsOpen() && !m_serial.Open(m_port, UPDATE_BAUD_RATE, REPLY_TIMEOUT))
        return Result::Gone;
    const uint8_t probe = CMD_SYNC;
    if (!m_serial.Write(&probe, 1))
        return Result::Gone;
    // Whatever else the device says is read and passed over, a bounded amount.
    Result result = Result::Unanswered;
    uint8_t reply = 0;
    // An ACK does not end the loop: reading goes on until a read fails or 64 bytes are in, so a
    // later ACK moves answeredAt forward.
    for (int k = 0; k < 64 && m_serial.Read(&reply, 1); ++k)
        if (reply == REPLY_ACK) {
            answeredAt = StationRules::Clock::now();
            result = Result::Answered;
        }
    return result;
}
