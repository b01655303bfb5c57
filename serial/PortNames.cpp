#include "serial/PortNames.h"

// Placeholder until port names land.
std::vector<SerialDeviceInfo> ListSerialDevices() { return {}; }
std::string ResolvePortName(const std::string& name) { return name; }
PortResolution DescribePort(int number) { return {"COM" + std::to_string(number), {}, {}, false}; }
