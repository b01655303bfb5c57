#pragma once

#include <string>
#include <vector>

// Turning the dialog's port names into devices. On Linux "COMn" (n from 1)
// is the device named by $UPDATER_COMn when set, otherwise the n-th present
// serial device: USB adapters (ttyUSB*, ttyACM*, numeric order), then ttyS
// ports with a real UART behind them. The active system console is never one
// of them. On Windows "COMn" is the system's COMn, opened as \\.\COMn so
// that COM10 and above work too. Any other name is a device path.

struct SerialDeviceInfo {
    std::string path;        // "/dev/ttyUSB0", "\\.\COM3"
    std::string description; // what the system says about it, may be empty
};

// Serial devices present on this machine, in COM order.
std::vector<SerialDeviceInfo> ListSerialDevices();
// Serial devices left out of that list because the kernel's console is on them.
std::vector<SerialDeviceInfo> ConsoleSerialDevices();

// The one rule for COM names: n for "COMn" (any letter case, n from 1), -1
// for a COM name with no usable number ("COM0"), 0 for a device path.
int ComPortNumber(const std::string& name);

// The device path a port name stands for; empty when "COMn" names no device.
std::string ResolvePortName(const std::string& name);

// How a "COMn" name was resolved, for listings: the path (maybe empty) and
// where it came from ("UPDATER_COM1", "present device", "system port",
// "not present").
struct PortResolution {
    std::string name;   // "COM1"
    std::string path;
    std::string source;
    bool present = false;
};
PortResolution DescribePort(int number);
