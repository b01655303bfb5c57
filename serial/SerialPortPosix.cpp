#include "serial/SerialPort.h"

// Placeholder until the POSIX backend lands.
struct CSerialPort::Impl {};
CSerialPort::CSerialPort() = default;
CSerialPort::~CSerialPort() = default;
bool CSerialPort::Open(const std::string&, uint32_t, uint32_t) { return false; }
bool CSerialPort::SetTimeout(uint32_t) { return false; }
bool CSerialPort::Read(uint8_t*, uint32_t) { return false; }
bool CSerialPort::Write(const uint8_t*, uint32_t) { return false; }
bool CSerialPort::Close() { return true; }
bool CSerialPort::IsOpen() const { return false; }
std::string CSerialPort::LastError() const { return {}; }
