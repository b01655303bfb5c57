#pragma once

#include <cstdint>

// The byte protocol spoken with the device. The program is the master: it
// writes one-byte commands, id frames and records; the device answers with
// single bytes.

inline constexpr uint8_t CMD_SYNC = 0xA4;
inline constexpr uint8_t CMD_START = 0xA3;
inline constexpr uint8_t CMD_SELECT = 0xA0;
inline constexpr uint8_t CMD_FINISH = 0xA2;

inline constexpr uint8_t REPLY_ACK = 0x11;
inline constexpr uint8_t REPLY_WAIT = 0x33;
inline constexpr uint8_t REPLY_CANCELLED = 0x44;
inline constexpr uint8_t REPLY_READY = 0x88;

// ReadReply's own results beside the three reply bytes it passes on.
inline constexpr int RESULT_RESEND = 0x22;
inline constexpr int RESULT_FAIL = 0x89;

inline constexpr int SYNC_ACK_COUNT = 5;
// Bytes thrown away before the sync phase at most: a driver queue's worth.
inline constexpr unsigned DRAIN_LIMIT = 1024;
inline constexpr unsigned NO_REPLY_LIMIT = 20;
inline constexpr int BAD_REPLY_LIMIT = 4;

inline constexpr uint32_t UPDATE_BAUD_RATE = 57600;
inline constexpr uint32_t OPEN_TIMEOUT = 2000;
inline constexpr uint32_t PROBE_TIMEOUT = 1;
inline constexpr uint32_t REPLY_TIMEOUT = 100;

// The id frame: the id's low byte and its bitwise complement.
inline constexpr uint8_t IdFrameCheck(uint8_t id) { return static_cast<uint8_t>(0xFF - id); }
