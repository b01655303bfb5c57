#include "serial/PortNamesDetail.h"

// Linux: COM names are the present serial devices in order (sysfs, /dev),
// or what $UPDATER_COMn says.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/serial.h>
#include <optional>
#include <sys/ioctl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace portnames {
namespace {

// n of "<prefix>n", or nothing when the name is not exactly that.
std::optional<unsigned long> NumberAfter(const std::string& name, const std::string& prefix)
{
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 9
        || name.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    for (size_t i = prefix.size(); i < name.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return std::nullopt;
    return std::stoul(name.substr(prefix.size()));
}

std::string ReadFirstLine(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The /dev entries "<prefix>N", in numeric order (ttyUSB2 before ttyUSB10).
std::vector<std::string> DevicesWithPrefix(const fs::path& dev, const std::string& prefix)
{
    std::vector<std::pair<unsigned long, std::string>> found;
    std::error_code ec;
    for (fs::directory_iterator it(dev, ec), endIt; !ec && it != endIt; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (auto n = NumberAfter(name, prefix))
            found.emplace_back(*n, name);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& f : found)
        names.push_back(std::move(f.second));
    return names;
}

// Many machines list ttyS0..ttyS31 whether or not a UART is there. The
// kernel's "type" attribute tells (0 is PORT_UNKNOWN); without it ask the
// driver, opening non-blocking so a port with no carrier cannot hang us.
bool HasUart(const fs::path& sysEntry, const fs::path& devNode)
{
    std::error_code ec;
    if (!fs::exists(sysEntry / "device", ec))
        return false;
    if (fs::exists(sysEntry / "type", ec)) {
        std::string type = ReadFirstLine(sysEntry / "type");
        return !type.empty() && type != "0";
    }
    int fd = open(devNode.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EACCES || errno == EBUSY; // there, but not ours to probe
    serial_struct info{};
    bool uart = ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
    close(fd);
    return uart;
}

// What sysfs says about a USB adapter: "manufacturer product" of the USB
// device above the tty (one level up for ttyACM, two for ttyUSB).
std::string UsbDescription(const fs::path& sysEntry)
{
    std::error_code ec;
    fs::path dir = fs::canonical(sysEntry / "device", ec);
    if (ec)
        return {};
    for (int up = 0; up < 3 && !dir.empty(); ++up, dir = dir.parent_path()) {
        std::string product = ReadFirstLine(dir / "product");
        if (!product.empty()) {
            std::string maker = ReadFirstLine(dir / "manufacturer");
            return maker.empty() ? product : maker + " " + product;
        }
    }
    return {};
}

// The devices the kernel writes its console to ("tty0 ttyS0"): firmware bytes
// must never go there, however the ports are numbered.
std::vector<std::string> ActiveConsoles(const fs::path& sysTty)
{
    std::vector<std::string> names;
    std::ifstream in(sysTty / "console" / "active");
    for (std::string name; in >> name;)
        names.push_back(name);
    return names;
}

// The serial devices present in COM order; `consoles` gets those left out
// because they are the active console.
std::vector<SerialDeviceInfo> ListDevices(const Roots& roots, std::vector<SerialDeviceInfo>* consoles)
{
    const fs::path dev = roots.dev;
    const fs::path sysTty = fs::path(roots.sys) / "class" / "tty";
    const std::vector<std::string> active = ActiveConsoles(sysTty);
    std::vector<SerialDeviceInfo> devices;
    auto add = [&](const std::string& name, std::string description) {
        SerialDeviceInfo info;
        info.path = (dev / name).string();
        info.description = std::move(description);
        if (std::find(active.begin(), active.end(), name) == active.end())
            devices.push_back(std::move(info));
        else if (consoles)
            consoles->push_back(std::move(info));
    };
    for (const char* prefix : {"ttyUSB", "ttyACM"})
        for (const auto& name : DevicesWithPrefix(dev, prefix))
            add(name, UsbDescription(sysTty / name));
    for (const auto& name : DevicesWithPrefix(dev, "ttyS"))
        if (HasUart(sysTty / name, dev / name))
            add(name, {});
    return devices;
}

} // namespace

std::vector<SerialDeviceInfo> ListSerialDevices(const Roots& roots)
{
    return ListDevices(roots, nullptr);
}

std::vector<SerialDeviceInfo> ConsoleSerialDevices(const Roots& roots)
{
    std::vector<SerialDeviceInfo> consoles;
    ListDevices(roots, &consoles);
    return consoles;
}

PortResolution DescribePort(int number, const Roots& roots)
{
    PortResolution r;
    r.name = "COM" + std::to_string(number);
    if (number < 1) {
        r.source = "not present";
        return r;
    }
    const std::string var = "UPDATER_COM" + std::to_string(number);
    if (const char* value = std::getenv(var.c_str()); value && *value) {
        std::error_code ec;
        r.path = value;
        r.source = var;
        r.present = fs::exists(r.path, ec);
        return r;
    }
    auto devices = ListSerialDevices(roots);
    if (static_cast<size_t>(number) <= devices.size()) {
        r.path = devices[static_cast<size_t>(number) - 1].path;
        r.source = "present device";
        r.present = true;
    } else {
        r.source = "not present";
    }
    return r;
}

std::string ResolvePortName(const std::string& name, const Roots& roots)
{
    int n = ComNumber(name);
    if (n == 0)
        return name;
    return n < 0 ? std::string() : DescribePort(n, roots).path;
}

} // namespace portnames

std::vector<SerialDeviceInfo> ListSerialDevices() { return portnames::ListSerialDevices({}); }

std::vector<SerialDeviceInfo> ConsoleSerialDevices() { return portnames::ConsoleSerialDevices({}); }

std::string ResolvePortName(const std::string& name) { return portnames::ResolvePortName(name, {}); }

PortResolution DescribePort(int number) { return portnames::DescribePort(number, {}); }

std::optional<SerialDeviceInfo> FindSerialDevice(const std::string& path)
{
    std::error_code ec;
    const fs::path node = fs::canonical(path, ec);
    if (ec)
        return std::nullopt;
    for (auto& d : ListSerialDevices())
        if (fs::path(d.path) == node)
            return d;
    return std::nullopt;
}
