/*
 * Sorts COM names from other names and puts device records into words for listings and for the
 * choice of a single USB port. It works on the values it is given, without looking at the system
 * or keeping state. A caller lists the devices first and passes them in.
 */
#include "serial/PortNamesDetail.h"

// The COM-name rule and the device details both platforms share; the device
// lists are per platform (PortNamesLinux.cpp, PortNamesWin32.cpp).

namespace portnames {

int ComNumber(const std::string& name)
{
    // Plain ASCII lowering, so the locale has no say in what counts as a COM name.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (name.size() <= 3 || lower(name[0]) != 'c' || lower(name[1]) != 'o' || lower(name[2]) != 'm')
        return 0;
    for (size_t i = 3; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9')
            return 0;
    // More than 9 digits cannot be a port and would overflow.
    if (name.size() - 3 > 9)
        return -1;
    // Nine digits fit even a 32-bit unsigned long. "COM007" gives 7; "COM0" and "COM1000001" give
    // -1.
    const unsigned long n = std::stoul(name.substr(3));
    return n >= 1 && n <= 1000000 ? static_cast<int>(n) : -1;
}

} // namespace portnames

int ComPortNumber(const std::string& name) { return portnames::ComNumber(name); }

std::vector<std::string> DeviceDetails(const SerialDeviceInfo& device)
{
    std::vector<std::string> lines;
    // Without a slash, find_last_of gives npos, and adding 1 wraps to 0, so the whole name is
    // kept.
    if (!device.byId.empty())
        lines.push_back("by-id " + device.byId.substr(device.byId.find_last_of('/') + 1));
    if (device.IsUsb()) {
        std::string usb = "USB " + device.vendorId + ":" + device.productId;
        usb += device.serial.empty() ? ", no serial number" : ", serial " + device.serial;
        if (!device.description.empty())
            usb += ", " + device.description;
        if (!device.driver.empty())
            usb += ", driver " + device.driver;
        lines.push_back(usb);
    } else if (!device.driver.empty()) {
        lines.push_back("driver " + device.driver);
    }
    // An unknown timer is -1 and adds no line; neither does 2, while 16 does.
    if (device.latencyTimerMs > kSlowLatencyTimerMs)
        lines.push_back("latency timer " + std::to_string(device.latencyTimerMs) + " ms: every reply waits for it; 1 ms "
                        + "makes updates faster (" + kLatencyTimerSetting + ")");
    return lines;
}

namespace {

// "/dev/ttyUSB0 (usb:A1B2C3, FTDI FT232R USB UART)"
std::string Listed(const SerialDeviceInfo& d)
{
    // On Linux the "usb:" form is itself a port name, so it can be copied from the message.
    std::string facts = d.serial.empty() ? "" : "usb:" + d.serial;
    if (!d.description.empty())
        facts += (facts.empty() ? "" : ", ") + d.description;
    return d.path + (facts.empty() ? "" : " (" + facts + ")");
}

} // namespace

std::optional<SerialDeviceInfo> OnlyUsbSerialDevice(const std::vector<SerialDeviceInfo>& devices, std::string& whyNot)
{
    std::vector<SerialDeviceInfo> usb;
    std::string others;
    for (const auto& d : devices) {
        if (d.IsUsb())
            usb.push_back(d);
        else
            others += (others.empty() ? "" : ", ") + Listed(d);
    }
    // On success `whyNot` is left as it was.
    if (usb.size() == 1)
        return usb.front();
    if (usb.empty()) {
        whyNot = "no USB serial adapter is present"
                 + (others.empty() ? std::string("; no serial device at all") : "; the serial devices present: " + others);
        return std::nullopt;
    }
    std::string names;
    for (const auto& d : usb)
        names += (names.empty() ? "" : ", ") + Listed(d);
    // A two-port adapter alone ends here with a count of 2, since ports are counted, not adapters.
    whyNot = std::to_string(usb.size()) + " USB serial ports are present: " + names + "; give one of them to --port";
    return std::nullopt;
}
