#pragma once

#include "serial/PortNames.h"

#include <string>
#include <vector>

// The port-name rules with the /dev and /sys roots passed in, so tests can
// lay out a directory tree of their own. PortNames.h calls these with "/dev"
// and "/sys". The Roots calls exist on Linux only; ComNumber everywhere.
namespace portnames {

struct Roots {
    std::string dev = "/dev";
    std::string sys = "/sys";
};

std::vector<SerialDeviceInfo> ListSerialDevices(const Roots& roots);
std::vector<SerialDeviceInfo> ConsoleSerialDevices(const Roots& roots);
std::string ResolvePortName(const std::string& name, const Roots& roots);
PortResolution DescribePort(int number, const Roots& roots);

// n for "COMn" (any case, n >= 1); -1 for a COM name with no usable number
// ("COM0"); 0 for any other name, which is a device path.
int ComNumber(const std::string& name);

} // namespace portnames
