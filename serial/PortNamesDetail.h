#pragma once

#include "serial/PortNames.h"

#include <string>
#include <vector>

// The port-name rules over a /dev and /sys tree of plain files that a test
// lays out, read directly instead of through libudev (which reads the real
// ones). The same rules as PortNames.h. The Roots calls exist on Linux only;
// ComNumber everywhere.
namespace portnames {

struct Roots {
    std::string dev = "/dev";
    std::string sys = "/sys";
};

std::vector<SerialDeviceInfo> ListSerialDevices(const Roots& roots);
std::vector<SerialDeviceInfo> ConsoleSerialDevices(const Roots& roots);
std::string ResolvePortName(const std::string& name, const Roots& roots, std::string* whyNot = nullptr);
PortResolution DescribePort(int number, const Roots& roots);

// n for "COMn" (any case, n >= 1); -1 for a COM name with no usable number
// ("COM0"); 0 for any other name, which is a device path.
int ComNumber(const std::string& name);

} // namespace portnames
