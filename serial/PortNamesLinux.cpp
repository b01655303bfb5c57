#include "serial/PortNamesDetail.h"

// Linux: COM names are the present serial devices in COM order (PortNames.h),
// or what $UPDATER_COMn says. The devices come from libudev; a test may lay
// out a tree of its own instead (Roots), which is read here directly. Both
// give the same facts, and one rule orders them.
//
// No fs::canonical where udev's paths are followed: links are resolved by
// hand, because the library that stands in for /dev and /sys in our tests
// (umockdev) corrupts memory in realpath().

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <libudev.h>
#include <linux/serial.h>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace fs = std::filesystem;

namespace portnames {
namespace {

// A serial device as found, with what decides its place in the COM order.
struct Found {
    SerialDeviceInfo info;
    std::string name;     // "ttyUSB0"
    std::string usbPlace; // the USB device's name on its bus, "1-2.3"; empty: no USB device
    int interface = -1;   // bInterfaceNumber
};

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

std::string Text(const char* s) { return s ? s : ""; }

std::string FirstOf(std::string a, std::string b) { return a.empty() ? b : a; }

// bInterfaceNumber is two hex digits ("00", "0a").
int InterfaceNumber(const std::string& hex)
{
    if (hex.empty() || hex.size() > 2 || !std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return -1;
    return static_cast<int>(std::stoul(hex, nullptr, 16));
}

// Runs of digits compare as numbers, the rest as text: "1-2.10" after
// "1-2.9", ttyS2 before ttyS12.
bool NaturalLess(const std::string& a, const std::string& b)
{
    size_t i = 0, j = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            const size_t si = i, sj = j;
            while (i < a.size() && digit(a[i]))
                ++i;
            while (j < b.size() && digit(b[j]))
                ++j;
            std::string x = a.substr(si, i - si), y = b.substr(sj, j - sj);
            x.erase(0, std::min(x.find_first_not_of('0'), x.size()));
            y.erase(0, std::min(y.find_first_not_of('0'), y.size()));
            if (x.size() != y.size())
                return x.size() < y.size();
            if (x != y)
                return x < y;
        } else {
            if (a[i] != b[j])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

// The COM order of PortNames.h.
bool ComOrder(const Found& a, const Found& b)
{
    auto group = [](const Found& f) { return f.usbPlace.empty() ? 2 : f.info.serial.empty() ? 1 : 0; };
    if (group(a) != group(b))
        return group(a) < group(b);
    if (group(a) == 0) {
        const auto& x = a.info;
        const auto& y = b.info;
        if (std::tie(x.vendorId, x.productId, x.serial) != std::tie(y.vendorId, y.productId, y.serial))
            return std::tie(x.vendorId, x.productId, x.serial) < std::tie(y.vendorId, y.productId, y.serial);
    }
    // Adapters that share a serial number, or have none, by their place;
    // the ports of one adapter by interface, and by number within one.
    if (a.usbPlace != b.usbPlace)
        return NaturalLess(a.usbPlace, b.usbPlace);
    if (a.interface != b.interface)
        return a.interface < b.interface;
    return NaturalLess(a.name, b.name);
}

// Many machines list ttyS0..ttyS31 whether or not a UART is there. The
// kernel's "type" attribute tells (0 is PORT_UNKNOWN); without it ask the
// driver, opening non-blocking so a port with no carrier cannot hang us.
bool IsUart(const std::string& name, const std::optional<std::string>& type, const std::string& devNode)
{
    if (!NumberAfter(name, "ttyS"))
        return false;
    if (type)
        return !type->empty() && *type != "0";
    int fd = open(devNode.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EACCES || errno == EBUSY; // there, but not ours to probe
    serial_struct info{};
    bool uart = ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
    close(fd);
    return uart;
}

std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// --- libudev -----------------------------------------------------------------

template <auto Unref>
struct Unreffer {
    template <typename T>
    void operator()(T* p) const { Unref(p); }
};
using Udev = std::unique_ptr<udev, Unreffer<udev_unref>>;
using UdevEnumerate = std::unique_ptr<udev_enumerate, Unreffer<udev_enumerate_unref>>;
using UdevDevice = std::unique_ptr<udev_device, Unreffer<udev_device_unref>>;

std::string Attr(udev_device* d, const char* name) { return d ? Text(udev_device_get_sysattr_value(d, name)) : ""; }

std::string Property(udev_device* d, const char* key)
{
    return d ? Text(udev_device_get_property_value(d, key)) : "";
}

// The devices the kernel writes its console to ("tty0 ttyS0"): firmware
// bytes must never go there, however the ports are numbered.
std::vector<std::string> ActiveConsoles(udev* u)
{
    UdevDevice console{udev_device_new_from_subsystem_sysname(u, "tty", "console")};
    return console ? Words(Attr(console.get(), "active")) : std::vector<std::string>{};
}

// A tty as the list shows it; nothing for one the list leaves out (a virtual
// terminal or pseudo-terminal, with no device behind it; a ttyS with no UART).
std::optional<Found> ReadTty(udev_device* tty)
{
    udev_device* parent = udev_device_get_parent(tty);
    const char* node = udev_device_get_devnode(tty);
    if (!parent || !node)
        return std::nullopt;
    Found f;
    f.name = Text(udev_device_get_sysname(tty));
    f.info.path = node;
    SerialDeviceInfo& i = f.info;
    if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device")) {
        // The strings the adapter reports; udev's copies (the hardware
        // database's names where the adapter has none) otherwise.
        auto either = [&](const char* attr, const char* key) {
            return FirstOf(Attr(usb, attr), FirstOf(Property(tty, key), Property(usb, key)));
        };
        i.vendorId = either("idVendor", "ID_VENDOR_ID");
        i.productId = either("idProduct", "ID_MODEL_ID");
        i.serial = either("serial", "ID_SERIAL_SHORT");
        i.manufacturer = either("manufacturer", "ID_VENDOR_FROM_DATABASE");
        i.product = either("product", "ID_MODEL_FROM_DATABASE");
        f.usbPlace = Text(udev_device_get_sysname(usb));
        udev_device* itf = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_interface");
        i.driver = FirstOf(itf ? Text(udev_device_get_driver(itf)) : "", Property(tty, "ID_USB_DRIVER"));
        f.interface = InterfaceNumber(FirstOf(Attr(itf, "bInterfaceNumber"), Property(tty, "ID_USB_INTERFACE_NUM")));
    } else {
        const char* type = udev_device_get_sysattr_value(tty, "type");
        if (!IsUart(f.name, type ? std::optional<std::string>(type) : std::nullopt, f.info.path))
            return std::nullopt;
        // Newer kernels put the serial core's own devices ("port",
        // "ctrl") between the tty and the UART's driver.
        udev_device* uart = parent;
        while (uart && Text(udev_device_get_subsystem(uart)) == "serial-base")
            uart = udev_device_get_parent(uart);
        i.driver = uart ? Text(udev_device_get_driver(uart)) : "";
    }
    // DEVLINKS holds the links udev made; the list of them is empty where
    // only the property is known.
    std::vector<std::string> links = Words(Property(tty, "DEVLINKS"));
    udev_list_entry* link;
    udev_list_entry_foreach(link, udev_device_get_devlinks_list_entry(tty))
        links.push_back(udev_list_entry_get_name(link));
    std::sort(links.begin(), links.end());
    for (const auto& l : links) {
        if (i.byId.empty() && l.rfind("/dev/serial/by-id/", 0) == 0)
            i.byId = l;
        if (i.byPath.empty() && l.rfind("/dev/serial/by-path/", 0) == 0)
            i.byPath = l;
    }
    return f;
}

// The serial devices udev knows, and the active consoles. With `only`, just
// the ttys of those names, each asked for by name: one device's look instead
// of every tty's (a machine has dozens), for callers that know which they want.
std::vector<Found> ScanUdev(std::vector<std::string>& consoles, const std::vector<std::string>* only)
{
    Udev u(udev_new());
    if (!u)
        return {};
    std::vector<Found> found;
    if (only) {
        for (const auto& name : *only)
            if (UdevDevice d{udev_device_new_from_subsystem_sysname(u.get(), "tty", name.c_str())})
                if (auto f = ReadTty(d.get()))
                    found.push_back(std::move(*f));
        // The consoles only sort out what was found: none to ask for when
        // nothing was (a pseudo-terminal, a name gone).
        if (!found.empty())
            consoles = ActiveConsoles(u.get());
        return found;
    }
    consoles = ActiveConsoles(u.get());
    UdevEnumerate e(udev_enumerate_new(u.get()));
    if (!e || udev_enumerate_add_match_subsystem(e.get(), "tty") < 0 || udev_enumerate_scan_devices(e.get()) < 0)
        return {};
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
        if (UdevDevice d{udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry))})
            if (auto f = ReadTty(d.get()))
                found.push_back(std::move(*f));
    }
    return found;
}

// --- a tree of plain files ---------------------------------------------------

// The same facts read from `roots`: /sys/class/tty/NAME/device leads to the
// device; the USB device is the nearest directory above it with an idVendor.
std::vector<Found> ScanTree(const Roots& roots, std::vector<std::string>& consoles)
{
    const fs::path sysTty = fs::path(roots.sys) / "class" / "tty";
    consoles = Words(ReadFirstLine(sysTty / "console" / "active"));
    std::vector<Found> found;
    std::error_code ec;
    for (fs::directory_iterator it(sysTty, ec), end; !ec && it != end; it.increment(ec)) {
        Found f;
        f.name = it->path().filename().string();
        f.info.path = (fs::path(roots.dev) / f.name).string();
        std::error_code linkError;
        const fs::path device = fs::canonical(it->path() / "device", linkError);
        if (linkError)
            continue;
        fs::path usb, interface;
        for (fs::path dir = device, child; dir.has_relative_path(); child = dir, dir = dir.parent_path()) {
            if (fs::exists(dir / "idVendor", linkError)) {
                usb = dir;
                interface = child;
                break;
            }
        }
        SerialDeviceInfo& i = f.info;
        if (!usb.empty()) {
            i.vendorId = ReadFirstLine(usb / "idVendor");
            i.productId = ReadFirstLine(usb / "idProduct");
            i.serial = ReadFirstLine(usb / "serial");
            i.manufacturer = ReadFirstLine(usb / "manufacturer");
            i.product = ReadFirstLine(usb / "product");
            f.usbPlace = usb.filename().string();
            if (!interface.empty()) {
                i.driver = fs::read_symlink(interface / "driver", linkError).filename().string();
                f.interface = InterfaceNumber(ReadFirstLine(interface / "bInterfaceNumber"));
            }
        } else {
            std::optional<std::string> type;
            if (fs::exists(it->path() / "type", linkError))
                type = ReadFirstLine(it->path() / "type");
            if (!IsUart(f.name, type, f.info.path))
                continue;
            fs::path uart = device;
            while (fs::read_symlink(uart / "subsystem", linkError).filename() == "serial-base")
                uart = uart.parent_path();
            i.driver = fs::read_symlink(uart / "driver", linkError).filename().string();
        }
        found.push_back(std::move(f));
    }
    return found;
}

// --- the one rule ------------------------------------------------------------

// Where the devices come from: libudev, or a tree laid out by a test.
struct Source {
    const Roots* tree = nullptr;
    std::string Dev() const { return tree ? tree->dev : "/dev"; }
};

// Where `link` points, without asking realpath: relative targets are taken
// from the link's folder.
fs::path LinkTarget(const fs::path& link, std::error_code& ec)
{
    const fs::path target = fs::read_symlink(link, ec);
    return (target.is_absolute() ? target : link.parent_path() / target).lexically_normal();
}

// The links in `dir` to each device node, the first by name for each.
std::map<fs::path, std::string> LinksIn(const fs::path& dir)
{
    std::map<fs::path, std::string> links;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        const fs::path target = LinkTarget(it->path(), linkError);
        if (linkError)
            continue;
        auto [at, added] = links.emplace(target, it->path().string());
        if (!added && it->path().string() < at->second)
            at->second = it->path().string();
    }
    return links;
}

// The present devices in COM order; `consoles` gets those left out because
// they are the active console. With `only`, no more than the ttys of those
// names ("ttyUSB0"), as they would be in the whole list.
std::vector<SerialDeviceInfo> ListDevices(const Source& source, std::vector<SerialDeviceInfo>* consoles,
                                          const std::vector<std::string>* only = nullptr)
{
    std::vector<std::string> active;
    std::vector<Found> found = source.tree ? ScanTree(*source.tree, active) : ScanUdev(active, only);
    if (only && source.tree)
        std::erase_if(found, [&](const Found& f) { return std::find(only->begin(), only->end(), f.name) == only->end(); });
    std::sort(found.begin(), found.end(), ComOrder);

    // Links udev did not tell about (no udev database here, or a test's tree).
    std::optional<std::map<fs::path, std::string>> byId, byPath;
    auto fillIn = [&](std::string& field, const fs::path& node, const char* dir, auto& links) {
        if (!field.empty())
            return;
        if (!links)
            links = LinksIn(fs::path(source.Dev()) / "serial" / dir);
        if (auto at = links->find(node); at != links->end())
            field = at->second;
    };
    std::vector<SerialDeviceInfo> devices;
    for (Found& f : found) {
        SerialDeviceInfo& i = f.info;
        const fs::path node = fs::path(i.path).lexically_normal();
        fillIn(i.byId, node, "by-id", byId);
        fillIn(i.byPath, node, "by-path", byPath);
        i.description = i.manufacturer.empty() || i.product.empty() ? i.manufacturer + i.product
                                                                     : i.manufacturer + " " + i.product;
        if (std::find(active.begin(), active.end(), f.name) == active.end())
            devices.push_back(std::move(i));
        else if (consoles)
            consoles->push_back(std::move(i));
    }
    return devices;
}

// The path itself, then the links it leads through (a by-id name, a link of
// the user's own), each in turn to `visit` until it returns true.
template <typename Visit>
void WalkLinks(const std::string& path, Visit visit)
{
    if (path.empty())
        return;
    fs::path at = fs::path(path).lexically_normal();
    for (int hops = 0; hops < 40; ++hops) {
        if (visit(at))
            return;
        std::error_code ec;
        if (!fs::is_symlink(at, ec))
            return;
        at = LinkTarget(at, ec);
        if (ec)
            return;
    }
}

std::optional<SerialDeviceInfo> FindIn(const std::string& path, const std::vector<SerialDeviceInfo>& devices)
{
    std::optional<SerialDeviceInfo> found;
    WalkLinks(path, [&](const fs::path& at) {
        for (const auto& d : devices)
            if (fs::path(d.path).lexically_normal() == at) {
                found = d;
                return true;
            }
        return false;
    });
    return found;
}

// The ttys whose nodes `path` may be: a tty's node is /dev/ and its name
// (udev's name keeps the folders: "pts/3").
std::vector<std::string> TtyNamesOnTheWay(const std::string& path)
{
    std::vector<std::string> names;
    WalkLinks(path, [&](const fs::path& at) {
        const std::string s = at.string();
        if (s.size() > 5 && s.rfind("/dev/", 0) == 0)
            names.push_back(s.substr(5));
        return false;
    });
    return names;
}

std::optional<std::string> Override(int number)
{
    const std::string var = "UPDATER_COM" + std::to_string(number);
    if (const char* value = std::getenv(var.c_str()); value && *value)
        return std::string(value);
    return std::nullopt;
}

PortResolution Describe(int number, const std::vector<SerialDeviceInfo>& devices)
{
    PortResolution r;
    r.name = "COM" + std::to_string(number);
    r.source = "not present";
    if (number < 1)
        return r;
    if (auto value = Override(number)) {
        std::error_code ec;
        r.path = *value;
        r.source = "UPDATER_COM" + std::to_string(number);
        r.present = fs::exists(r.path, ec);
        r.device = FindIn(r.path, devices);
    } else if (static_cast<size_t>(number) <= devices.size()) {
        r.device = devices[static_cast<size_t>(number) - 1];
        r.path = r.device->path;
        r.source = "present device";
        r.present = true;
    }
    return r;
}

std::string Plural(size_t n, const std::string& one, const std::string& many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Resolve(const std::string& name, const Source& source, std::string* whyNot)
{
    auto fail = [whyNot](std::string why) {
        if (whyNot)
            *whyNot = std::move(why);
        return std::string();
    };
    const int n = ComNumber(name);
    if (name.empty())
        return fail("no port name given");
    if (n < 0)
        return fail("COM numbers start at 1");
    if (n > 0) {
        if (auto value = Override(n))
            return *value;
        const auto devices = ListDevices(source, nullptr);
        if (static_cast<size_t>(n) <= devices.size())
            return devices[static_cast<size_t>(n) - 1].path;
        return fail(devices.empty() ? "no serial device is present"
                                    : "only " + Plural(devices.size(), "serial device is", "serial devices are") + " present");
    }

    if (name.size() >= 4 && std::equal(name.begin(), name.begin() + 4, "usb:", [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
        const std::string serial = name.substr(4);
        if (serial.empty())
            return fail("usb: wants the adapter's serial number after it, as in usb:A1B2C3");
        std::vector<SerialDeviceInfo> consoles;
        std::vector<SerialDeviceInfo> matches;
        for (auto& d : ListDevices(source, &consoles))
            if (d.IsUsb() && d.serial == serial)
                matches.push_back(std::move(d));
        if (matches.size() == 1)
            return matches[0].path;
        if (matches.empty()) {
            for (const auto& d : consoles)
                if (d.IsUsb() && d.serial == serial)
                    return fail("the system console is on the USB serial device with serial number " + serial);
            return fail("no USB serial device with serial number " + serial + " is present");
        }
        std::string names;
        for (const auto& d : matches)
            names += (names.empty() ? "" : ", ") + (d.byId.empty() ? d.path : fs::path(d.byId).filename().string());
        return fail(std::to_string(matches.size()) + " devices have serial number " + serial
                    + "; give the by-id name: " + names);
    }

    // A by-id name on its own; any other name is a path as it stands.
    if (name.find('/') == std::string::npos)
        for (const auto& d : ListDevices(source, nullptr))
            if (!d.byId.empty() && fs::path(d.byId).filename() == name)
                return d.path;
    return name;
}

} // namespace

std::vector<SerialDeviceInfo> ListSerialDevices(const Roots& roots)
{
    return ListDevices(Source{&roots}, nullptr);
}

std::vector<SerialDeviceInfo> ConsoleSerialDevices(const Roots& roots)
{
    std::vector<SerialDeviceInfo> consoles;
    ListDevices(Source{&roots}, &consoles);
    return consoles;
}

PortResolution DescribePort(int number, const Roots& roots) { return Describe(number, ListSerialDevices(roots)); }

std::string ResolvePortName(const std::string& name, const Roots& roots, std::string* whyNot)
{
    return Resolve(name, Source{&roots}, whyNot);
}

} // namespace portnames

std::vector<SerialDeviceInfo> ListSerialDevices() { return portnames::ListDevices({}, nullptr); }

std::vector<SerialDeviceInfo> ConsoleSerialDevices()
{
    // Only the consoles are looked at, not every tty.
    std::vector<std::string> active;
    if (portnames::Udev u{udev_new()})
        active = portnames::ActiveConsoles(u.get());
    std::vector<SerialDeviceInfo> consoles;
    if (!active.empty())
        portnames::ListDevices({}, &consoles, &active);
    return consoles;
}

std::string ResolvePortName(const std::string& name) { return portnames::Resolve(name, {}, nullptr); }

std::string ResolvePortName(const std::string& name, std::string* whyNot) { return portnames::Resolve(name, {}, whyNot); }

PortResolution DescribePort(int number) { return portnames::Describe(number, ListSerialDevices()); }

PortResolution DescribePort(int number, const std::vector<SerialDeviceInfo>& devices)
{
    return portnames::Describe(number, devices);
}

std::optional<SerialDeviceInfo> FindSerialDevice(const std::string& path)
{
    // Only the devices the path can lead to are looked at: every transfer
    // asks, and a look at the whole list costs thousands of system calls.
    const std::vector<std::string> names = portnames::TtyNamesOnTheWay(path);
    if (names.empty())
        return std::nullopt;
    return portnames::FindIn(path, portnames::ListDevices({}, nullptr, &names));
}

std::optional<SerialDeviceInfo> FindSerialDevice(const std::string& path, const std::vector<SerialDeviceInfo>& devices)
{
    return portnames::FindIn(path, devices);
}

bool DeviceExists(const std::string& device)
{
    struct stat st {};
    return !device.empty() && ::stat(device.c_str(), &st) == 0;
}

std::optional<DeviceNode> IdentifyNode(const std::string& path)
{
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    DeviceNode node;
    const bool isDevice = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
    node.device = isDevice ? st.st_rdev : st.st_dev;
    node.inode = isDevice ? 0 : st.st_ino;
    node.changed = st.st_ctim.tv_sec;
    node.changedSub = st.st_ctim.tv_nsec;
    node.nodeInode = st.st_ino;
    return node;
}
