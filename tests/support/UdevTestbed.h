#pragma once

// A /sys and /dev of the test's own making, through umockdev: the code under
// test reads them through libudev as it reads the real ones, and a child
// process started by the test sees them too. Works only in a program run
// under umockdev's preload library (updater_add_testbed_tests in
// tests/CMakeLists.txt runs it so).

#include <umockdev.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// A USB serial adapter as the kernel and udev show it.
struct UsbAdapter {
    std::string place{};        // where it is plugged: "1-2" (bus 1, port 2), "1-1.4" (port 4 of a hub on port 1)
    std::string vendorId{};     // "0403"
    std::string productId{};    // "6001"
    std::string serial{};       // empty: the adapter has none
    std::string manufacturer{}; // empty: the adapter reports none
    std::string product{};
    std::string driver{};       // "ftdi_sio", "ch341" give ttyUSB; "cdc_acm" gives ttyACM; empty: none bound, no tty
    std::string byId{};         // udev's by-id name without "-ifNN...": "usb-FTDI_FT232R_USB_UART_A1B2C3"
    int ports = 1;              // interfaces, one tty each
    std::map<std::string, std::string> properties{}; // more udev properties of the ttys
    bool devlinks = true;       // false: /dev has the links, udev's database does not name them
    std::map<std::string, std::string> portAttributes{}; // sysfs attributes of a ttyUSB's port ("latency_timer")

    bool Acm() const { return driver == "cdc_acm"; }
    std::string ByIdName(int port) const { return byId + Suffix(port); }
    std::string ByPathName(int port) const
    {
        return "pci-0000:00:14.0-usb-0:" + place.substr(place.find('-') + 1) + ":1." + std::to_string(port)
               + (Acm() ? "" : "-port0");
    }

private:
    std::string Suffix(int port) const
    {
        char buf[16];
        std::snprintf(buf, sizeof buf, "-if%02x", port);
        return buf + std::string(Acm() ? "" : "-port0");
    }
};

class UdevTestbed {
public:
    UdevTestbed() : m_bed(umockdev_testbed_new())
    {
        if (!umockdev_in_mock_environment()) {
            g_object_unref(m_bed);
            throw std::runtime_error("run this test under umockdev-wrapper");
        }
        gchar* root = umockdev_testbed_get_root_dir(m_bed);
        m_root = root;
        g_free(root);
    }
    ~UdevTestbed() { g_object_unref(m_bed); }
    UdevTestbed(const UdevTestbed&) = delete;
    UdevTestbed& operator=(const UdevTestbed&) = delete;

    // Plugs the adapter in; its ttys get the next numbers, as the kernel
    // gives them. The ttys' device nodes, one per port.
    std::vector<std::string> Plug(const UsbAdapter& a)
    {
        const std::string usb = UsbDevicePath(a);
        std::string record = "P: " + usb + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
        record += "A: idVendor=" + a.vendorId + "\nA: idProduct=" + a.productId + "\n";
        for (const auto& [attr, value] : {std::pair{"serial", a.serial}, {"manufacturer", a.manufacturer}, {"product", a.product}})
            if (!value.empty())
                record += std::string("A: ") + attr + "=" + value + "\n";
        record += "\n";

        std::vector<std::string> nodes;
        for (int port = 0; port < a.ports; ++port) {
            const std::string itf = usb + "/" + a.place + ":1." + std::to_string(port);
            const std::string driverLink =
                a.driver.empty() ? "" : "L: driver=../../../../../../bus/usb/drivers/" + a.driver + "\n";
            char number[16];
            std::snprintf(number, sizeof number, "%02x", port);
            record += "P: " + itf + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=" + number
                      + "\nA: bInterfaceClass=" + (a.Acm() ? "02" : "ff") + "\n" + driverLink + "\n";
            if (a.driver.empty())
                continue; // no driver, no tty
            const int minor = a.Acm() ? m_nextAcm++ : m_nextUsb++;
            const std::string name = (a.Acm() ? "ttyACM" : "ttyUSB") + std::to_string(minor);
            std::string tty = itf + "/tty/" + name;
            if (!a.Acm()) {
                record += "P: " + itf + "/" + name + "\nE: SUBSYSTEM=usb-serial\n" + driverLink;
                for (const auto& [attr, value] : a.portAttributes)
                    record += "A: " + attr + "=" + value + "\n";
                record += "\n";
                tty = itf + "/" + name + "/tty/" + name;
            }
            const std::string major = a.Acm() ? "166" : "188";
            record += "P: " + tty + "\nN: " + name + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + name + "\nE: MAJOR=" + major
                      + "\nE: MINOR=" + std::to_string(minor) + "\nA: dev=" + major + ":" + std::to_string(minor) + "\n";
            const std::string byId = a.byId.empty() ? "" : "serial/by-id/" + a.ByIdName(port);
            const std::string byPath = "serial/by-path/" + a.ByPathName(port);
            if (a.devlinks)
                record += "E: DEVLINKS=" + (byId.empty() ? "" : "/dev/" + byId + " ") + "/dev/" + byPath + "\n";
            for (const auto& [key, value] : a.properties)
                record += "E: " + key + "=" + value + "\n";
            record += "\n";
            for (const std::string& link : {byId, byPath})
                if (!link.empty())
                    Link(link, name);
            nodes.push_back("/dev/" + name);
        }
        Add(record);
        return nodes;
    }

    // Unplugs the adapter: udev forgets it and its links go, as when it is
    // pulled out. A program that has one of its ttys open keeps it open.
    void Unplug(const UsbAdapter& a)
    {
        umockdev_testbed_remove_device(m_bed, ("/sys" + UsbDevicePath(a)).c_str());
        for (int port = 0; port < a.ports; ++port) {
            std::error_code ec;
            if (!a.byId.empty())
                std::filesystem::remove(std::filesystem::path(m_root) / "dev/serial/by-id" / a.ByIdName(port), ec);
            std::filesystem::remove(std::filesystem::path(m_root) / "dev/serial/by-path" / a.ByPathName(port), ec);
        }
    }

    // The device node `node` ("/dev/ttyUSB0") leads to `line` instead, a
    // pseudo-terminal a simulated device holds: opening the node opens a
    // real serial line, while udev still tells of the adapter. The node's
    // ioctls then reach the line too, where umockdev would refuse them.
    void ConnectNode(const std::string& node, const std::string& line)
    {
        const std::filesystem::path at = std::filesystem::path(m_root) / node.substr(1);
        std::filesystem::remove(at);
        std::filesystem::create_symlink(line, at);
        UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(RunOnTheLine), nullptr);
        GError* error = nullptr;
        const bool attached = umockdev_testbed_attach_ioctl(m_bed, node.c_str(), handler, &error);
        g_object_unref(handler);
        if (!attached) {
            const std::string what = error ? error->message : "unknown error";
            g_clear_error(&error);
            throw std::runtime_error("umockdev: " + what);
        }
    }

    // A UART the machine lists, with the kernel's type for it (4 a 16550A,
    // 0 no UART there); no type at all when `type` is negative. Laid out as
    // kernels from 6.2 do, with the serial core's devices between the
    // platform device and the tty.
    std::string AddUart(int number, int type)
    {
        const std::string name = "ttyS" + std::to_string(number);
        const std::string n = std::to_string(number);
        const std::string platform = "/devices/platform/serial8250";
        if (!m_platform) {
            Add("P: " + platform + "\nE: SUBSYSTEM=platform\nL: driver=../../../bus/platform/drivers/serial8250\n\n");
            m_platform = true;
        }
        const std::string ctrl = platform + "/serial8250:" + n;
        const std::string port = ctrl + "/serial8250:" + n + ".0";
        Add("P: " + ctrl + "\nE: SUBSYSTEM=serial-base\nL: driver=../../../../bus/serial-base/drivers/ctrl\n\n"
            + "P: " + port + "\nE: SUBSYSTEM=serial-base\nL: driver=../../../../../bus/serial-base/drivers/port\n\n"
            + "P: " + port + "/tty/" + name + "\nN: " + name + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + name
            + "\nE: MAJOR=4\nE: MINOR=" + std::to_string(64 + number) + "\nA: dev=4:" + std::to_string(64 + number)
            + "\n" + (type >= 0 ? "A: type=" + std::to_string(type) + "\n" : "") + "\n");
        return "/dev/" + name;
    }

    // The kernel's console is on `active` ("tty0 ttyS0"); also the virtual
    // terminal a machine always has, which is no serial device.
    void SetConsole(const std::string& active)
    {
        Add("P: /devices/virtual/tty/console\nN: console\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/console\nA: active=" + active
            + "\n\nP: /devices/virtual/tty/tty0\nN: tty0\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/tty0\n\n");
    }

    // Where the testbed keeps its /dev ("ROOT/dev"), for links of a test's own.
    std::string Root() const { return m_root; }

private:
    // The client's own ioctl, on the descriptor it opened.
    static gboolean RunOnTheLine(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer)
    {
        int err = 0;
        GError* error = nullptr;
        const int result = umockdev_ioctl_client_execute(client, &err, &error);
        if (error) {
            g_clear_error(&error);
            return FALSE;
        }
        umockdev_ioctl_client_complete(client, result, err);
        return TRUE;
    }
    static std::string UsbDevicePath(const UsbAdapter& a)
    {
        return "/devices/pci0000:00/0000:00:14.0/usb" + a.place.substr(0, a.place.find('-')) + "/" + a.place;
    }
    void Add(const std::string& record)
    {
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_string(m_bed, record.c_str(), &error)) {
            const std::string what = error ? error->message : "unknown error";
            g_clear_error(&error);
            throw std::runtime_error("umockdev: " + what + "\n" + record);
        }
    }
    // A link in /dev as udev makes it: relative, to the device node.
    void Link(const std::string& link, const std::string& node)
    {
        const std::filesystem::path at = std::filesystem::path(m_root) / "dev" / link;
        std::filesystem::create_directories(at.parent_path());
        std::filesystem::remove(at);
        std::filesystem::create_symlink("../../" + node, at);
    }

    UMockdevTestbed* m_bed;
    std::string m_root;
    int m_nextUsb = 0;
    int m_nextAcm = 0;
    bool m_platform = false;
};
