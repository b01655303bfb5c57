#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Turning the dialog's port names into devices. On Linux "COMn" (n from 1)
// is the device named by $UPDATER_COMn when set, otherwise the n-th present
// serial device in COM order (below). The active system console is never one
// of them. On Windows "COMn" is the system's COMn, opened as \\.\COMn so
// that COM10 and above work too.
//
// COM order on Linux, the same for a set of adapters whatever order they were
// plugged in: first the USB adapters that have a serial number, by vendor id,
// product id and serial number; then those without one, by their place on the
// USB buses (bus, then hub port after hub port, in numeric order: the by-path
// name); then the ttyS ports with a real UART, by number. The ports of one
// multi-port adapter follow each other by interface number. So adapters with
// serial numbers keep their COM names on any USB socket; the others keep
// theirs as long as they stay in the same socket.
//
// Any other name is a device path, except on Linux:
//   "usb:SERIAL"   the present USB serial device with that serial number;
//   a by-id name   "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0" without a
//                  slash: the device /dev/serial/by-id/ has under that name.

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
    std::string driver;       // "ftdi_sio"; for a UART, "serial8250"
    // The adapter driver's latency timer in ms, where the system keeps it
    // and we cannot change it (Windows: an FTDI port's LatencyTimer); -1:
    // not known. Each reply of the device waits up to this long.
    int latencyTimerMs = -1;

    bool IsUsb() const { return !vendorId.empty(); }
};

// Serial devices present on this machine, in COM order.
std::vector<SerialDeviceInfo> ListSerialDevices();
// What is known about the serial device at `path` (a device node or a link
// to one, such as a by-id name); nothing when no present device is there.
std::optional<SerialDeviceInfo> FindSerialDevice(const std::string& path);
// The same among `devices` (a list from ListSerialDevices), with no new look.
std::optional<SerialDeviceInfo> FindSerialDevice(const std::string& path,
                                                 const std::vector<SerialDeviceInfo>& devices);

// The one USB serial port present (--port auto); nothing when there is none
// or more than one (a two-port adapter counts as two), and then `whyNot`
// says so with the list of what is there.
std::optional<SerialDeviceInfo> OnlyUsbSerialDevice(const std::vector<SerialDeviceInfo>& devices, std::string& whyNot);

// Serial devices left out of that list because the kernel's console is on them.
std::vector<SerialDeviceInfo> ConsoleSerialDevices();

// The one rule for COM names: n for "COMn" (any letter case, n from 1), -1
// for a COM name with no usable number ("COM0"), 0 for anything else.
int ComPortNumber(const std::string& name);

// The device path a port name stands for; empty when the name stands for no
// device ("COM7" with six devices present, "usb:X" with no such adapter).
std::string ResolvePortName(const std::string& name);
// The same; when the result is empty, `whyNot` (if given) says why in words
// for a message: "no USB serial device with serial number X is present".
std::string ResolvePortName(const std::string& name, std::string* whyNot);

// The node a port name leads to (links followed). Two names lead to one
// device when their device numbers are equal, whatever udev knows of it; a
// node made anew at the same path (an adapter plugged in again, a new
// pseudo-terminal) is another node even with the same device number.
struct DeviceNode {
    uint64_t device = 0;    // the device number; for a file that is no device, its file system's
    uint64_t inode = 0;     // 0 for a device
    int64_t changed = 0;    // when the node was made or last changed, platform units
    int64_t changedSub = 0;
    uint64_t nodeInode = 0; // the node's own inode

    bool SameDevice(const DeviceNode& other) const { return device == other.device && inode == other.inode; }
    bool operator==(const DeviceNode&) const = default;
};
// Nothing when `path` leads to nothing the system can look at (on Windows,
// always nothing: a COM name is the device).
std::optional<DeviceNode> IdentifyNode(const std::string& path);

// Whether a resolved device path stands for something present now: a node on
// Linux (links followed), a defined DOS device name on Windows ("\\.\COM3").
bool DeviceExists(const std::string& device);

// How a "COMn" name was resolved, for listings: the path (maybe empty) and
// where it came from ("UPDATER_COM1", "present device", "system port",
// "not present").
struct PortResolution {
    std::string name;   // "COM1"
    std::string path;
    std::string source;
    bool present = false;
    // The present device at `path`, when it is one (also through a link
    // such as UPDATER_COM1=/dev/serial/by-id/...).
    std::optional<SerialDeviceInfo> device;
};
PortResolution DescribePort(int number);
// The same with `devices` from one ListSerialDevices(), so that a listing of
// several ports looks at the system once.
PortResolution DescribePort(int number, const std::vector<SerialDeviceInfo>& devices);

// What a listing shows about a device besides its path, one line each:
// "by-id usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",
// "USB 0403:6001, serial A1B2C3, FTDI FT232R USB UART, driver ftdi_sio",
// and a latency timer above kSlowLatencyTimerMs with where to change it.
// Empty when nothing more is known.
std::vector<std::string> DeviceDetails(const SerialDeviceInfo& device);

// A latency timer above this slows every update noticeably.
inline constexpr int kSlowLatencyTimerMs = 2;
// Where a Windows user changes an FTDI port's latency timer.
inline constexpr const char* kLatencyTimerSetting =
    "Device Manager, the port's Properties, Port Settings, Advanced, Latency Timer";
