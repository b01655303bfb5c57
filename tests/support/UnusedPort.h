#pragma once

#include "serial/SerialPort.h"

// A port that cannot be opened, for tests of code that never reaches the
// line (loader, settings); keeps them off real devices.
class UnusedPort final : public ISerialPort {
public:
    bool Open(const std::string&, uint32_t, uint32_t) override { return false; }
    bool SetTimeout(uint32_t) override { return false; }
    bool Read(uint8_t*, uint32_t) override { return false; }
    bool Write(const uint8_t*, uint32_t) override { return false; }
    bool Close() override { return true; }
    bool IsOpen() const override { return false; }
    std::string LastError() const override { return {}; }
};
