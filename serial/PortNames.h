#pragma once

#include <optional>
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
    // What udev knows about the adapter; empty where it is not a USB device
    // or the system does not say.
    std::string byId;         // "/dev/serial/by-id/usb-FTDI_..._A1B2C3-if00-port0"
    std::string byPath;       // "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"
    std::string vendorId;     // "0403"
    std::string productId;    // "6001"
    std::string serial;       // the USB serial number
    std::string manufacturer; // "FTDI"
    std::string product;      // "FT232R USB UART"
    std::string driver;       // "ftdi_sio"

    bool IsUsb() const { return !vendorId.empty(); }
};

// Serial devices present on this machine, in COM order.
std::vector<SerialDeviceInfo> ListSerialDevices();
// What is known about the serial device at `path` (a device node or a link
// to one, such as a by-id name); nothing when no present device is there.
std::optional<SerialDeviceInfo> FindSerialDevice(const std::string& path);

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
