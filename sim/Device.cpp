#include "sim/Simulator.h"

namespace sim {

std::vector<uint8_t> Target::AcceptedBytes() const { return {}; }
bool Session::WriteTo(const std::filesystem::path&, std::string*) const { return false; }
std::string Session::Summary() const { return {}; }

Device::Device(DeviceOptions options) : m_options(std::move(options)) {}
void Device::SwitchOn() { m_on = true; }
bool Device::IsOn() const { return m_on; }
void Device::Feed(const uint8_t*, size_t) {}
void Device::LineIdle() {}
bool Device::HasHeldBytes() const { return false; }
std::vector<Device::Emission> Device::TakeOutput() { return {}; }
bool Device::HasOutput() const { return false; }

} // namespace sim
