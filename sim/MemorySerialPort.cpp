#include "sim/Simulator.h"

namespace sim {
MemorySerialPort::MemorySerialPort(Device& device) : m_device(device) {}
bool MemorySerialPort::Open(const std::string&, uint32_t, uint32_t) { return false; }
bool MemorySerialPort::SetTimeout(uint32_t) { return false; }
bool MemorySerialPort::Read(uint8_t*, uint32_t) { return false; }
bool MemorySerialPort::Write(const uint8_t*, uint32_t) { return false; }
bool MemorySerialPort::Close() { return true; }
std::vector<std::vector<uint8_t>> MemorySerialPort::Writes() const { return {}; }
std::vector<std::string> MemorySerialPort::Trace() const { return {}; }
std::string HexBytes(const std::vector<uint8_t>&) { return {}; }
} // namespace sim
