/*
 * Builds a throwaway /dev and /sys under /tmp and checks which serial devices are listed from it,
 * in what order, and which path a port name resolves to. The fixture lays out the tree before each
 * test and passes its two roots to the portnames calls, so the result does not depend on the
 * adapters plugged into this machine. Environment variables can override a COM number, so tests
 * that resolve one mostly pin those variables first. The last tests leave the tree: they check the
 * text for a device, missing roots, and opening a port through a pseudo terminal.
 */
#include "serial/PortNamesDetail.h"
#include "serial/SerialPort.h"
#include "support/Pty.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // A null value removes the variable, while "" leaves it set but empty. The two are different
    // states, and the override test needs the second one for UPDATER_COM4.
    ScopedEnv(std::string name, const char* value) : m_name(std::move(name))
    {
        // The old value is copied before the variable changes, because the pointer from getenv may
        // not survive setenv. When there was none, m_old stays empty and the destructor removes
        // the variable.
        if (const char* old = std::getenv(m_name.c_str()))
            m_old = old;
        if (value)
            setenv(m_name.c_str(), value, 1);
        else
            unsetenv(m_name.c_str());
    }
    // Runs also when an ASSERT leaves the test early, so later tests in the same process see the
    // environment as it was.
    ~ScopedEnv()
    {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// A /dev and /sys of plain files and directories: only the listing is fake,
// no serial behaviour is imitated.
class FakeTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, not a pointer to a literal: mkdtemp replaces the six X characters in
        // place, and the finished name is read back from it.
        char tmpl[] = "/tmp/portnames-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        roots.dev = (root / "dev").string();
        roots.sys = (root / "sys").string();
        fs::create_directories(roots.dev);
        fs::create_directories(tty());

        // Listed out of order on purpose; numeric order is wanted.
        for (const char* name : {"ttyUSB10", "ttyUSB2", "ttyUSB0", "ttyACM1", "ttyACM0", "ttyS12",
                                 "ttyS3", "ttyS2", "ttyS1", "ttyS0", "tty0", "ttyS", "ttyUSBx",
                                 "console", "ttyUSB1a"})
            Touch(fs::path(roots.dev) / name);

        // USB adapters: the USB device above the tty names itself.
        UsbTty("ttyUSB0", "1-1", "1-1:1.0/ttyUSB0", "FTDI", "FT232R USB UART");
        // An empty string means the attribute file is not created at all. ttyUSB2 thus has a
        // product but no manufacturer, and ttyUSB10 has neither.
        UsbTty("ttyUSB2", "1-2", "1-2:1.0/ttyUSB2", "", "CP2102 Bridge");
        UsbTty("ttyUSB10", "1-3", "1-3:1.0/ttyUSB10", "", "");
        UsbTty("ttyACM0", "1-4", "1-4:1.0", "Arduino", "Uno");
        UsbTty("ttyACM1", "1-5", "1-5:1.0", "", "");

        Uart("ttyS0", "4");   // a 16550A
        Uart("ttyS1", "0");   // PORT_UNKNOWN: platform noise
        Uart("ttyS12", "4");
        fs::create_directories(tty() / "ttyS2"); // no device behind it
        // ttyS3: device but no type attribute; the driver is asked, and a
        // plain file is no serial port.
        fs::create_directories(tty() / "ttyS3" / "device");
    }
    // remove_all deletes symbolic links themselves and does not follow them, so the device links,
    // even dangling ones, go with the tree.
    void TearDown() override { fs::remove_all(root); }

    // Built from roots.sys on each call, so it is meaningful only after SetUp has filled in the
    // roots.
    fs::path tty() const { return fs::path(roots.sys) / "class" / "tty"; }
    std::string Dev(const char* name) const { return (fs::path(roots.dev) / name).string(); }

    // Creates missing parent directories and truncates a file that is already there. A test can
    // therefore call it again to replace an attribute, as the console test does with "active".
    static void Touch(const fs::path& p, const std::string& text = {})
    {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // A USB device with no serial number (a CH340, say): its place decides.
    void UsbTty(const char* name, const char* usbDev, const char* below, const char* maker,
                const char* product, const char* serial = "")
    {
        fs::path usb = fs::path(roots.sys) / "devices" / "usb1" / usbDev;
        // `below` is the path from the USB device down to what the tty's device link points at.
        // For "1-1:1.0/ttyUSB0" that is two levels under 1-1, for the ACM form "1-4:1.0" only one,
        // so the USB attributes are found at different heights above the link.
        fs::create_directories(usb / below);
        Touch(usb / "idVendor", "1a86\n");
        Touch(usb / "idProduct", "7523\n");
        if (*maker)
            Touch(usb / "manufacturer", std::string(maker) + "\n");
        if (*product)
            Touch(usb / "product", std::string(product) + "\n");
        if (*serial)
            Touch(usb / "serial", std::string(serial) + "\n");
        fs::create_directories(tty() / name);
        // Throws if the link exists already, so each tty name can be added only once per tree.
        fs::create_directory_symlink(usb / below, tty() / name / "device");
    }
    // Here "device" is a plain directory with no USB device above it, which leaves the type
    // attribute to decide whether the port is listed.
    void Uart(const char* name, const char* type)
    {
        fs::create_directories(tty() / name / "device");
        Touch(tty() / name / "type", std::string(type) + "\n");
    }

    fs::path root;
    portnames::Roots roots;
};

// None of the adapters has a serial number: they follow their places
// (1-1 to 1-5), which here is also their numeric order.
TEST_F(FakeTree, ListsUsbThenAcmThenRealUartsInNumericOrder)
{
    auto devices = portnames::ListSerialDevices(roots);
    std::vector<std::string> paths;
    for (const auto& d : devices)
        paths.push_back(d.path);
    // Plain text order would put ttyUSB10 before ttyUSB2. ttyS1, ttyS2 and ttyS3 are missing for
    // the three reasons given in SetUp; names such as ttyUSBx and ttyUSB1a exist only in /dev.
    EXPECT_EQ(paths, (std::vector<std::string>{Dev("ttyUSB0"), Dev("ttyUSB2"), Dev("ttyUSB10"),
                                               Dev("ttyACM0"), Dev("ttyACM1"), Dev("ttyS0"),
                                               Dev("ttyS12")}));
    // ASSERT rather than EXPECT: a shorter list must end the test here, before the indexing below
    // reads past its end.
    ASSERT_EQ(devices.size(), 7u);
    EXPECT_EQ(devices[0].description, "FTDI FT232R USB UART");
    EXPECT_EQ(devices[1].description, "CP2102 Bridge");
    EXPECT_EQ(devices[2].description, "");
    EXPECT_EQ(devices[3].description, "Arduino Uno");
    EXPECT_EQ(devices[5].description, "");
}

// A server or virtual machine with its console on the first UART: that port
// must never get a COM name, or an update would write into the console.
TEST_F(FakeTree, ActiveConsoleIsNeverAComPort)
{
    // With a variable set, COM6 or COM7 would resolve to its value and say nothing about the list.
    ScopedEnv com6("UPDATER_COM6", nullptr);
    ScopedEnv com7("UPDATER_COM7", nullptr);
    Touch(tty() / "console" / "active", "tty0 ttyS0\n");
    std::vector<std::string> paths;
    for (const auto& d : portnames::ListSerialDevices(roots))
        paths.push_back(d.path);
    EXPECT_EQ(paths, (std::vector<std::string>{Dev("ttyUSB0"), Dev("ttyUSB2"), Dev("ttyUSB10"), Dev("ttyACM0"),
                                               Dev("ttyACM1"), Dev("ttyS12")}));
    // Seven devices less ttyS0 leave six, so ttyS12 moves up from COM7 to COM6 and COM7 names
    // nothing.
    EXPECT_EQ(portnames::ResolvePortName("COM6", roots), Dev("ttyS12"));
    EXPECT_EQ(portnames::ResolvePortName("COM7", roots), "");
    const auto consoles = portnames::ConsoleSerialDevices(roots);
    // The active file names two consoles, but tty0 is a virtual terminal, so ttyS0 alone is
    // reported.
    ASSERT_EQ(consoles.size(), 1u);
    EXPECT_EQ(consoles[0].path, Dev("ttyS0"));

    // A console on a USB adapter is left out just the same.
    Touch(tty() / "console" / "active", "ttyUSB2\n");
    // The file is read afresh on each call. With ttyUSB2 left out, ttyUSB10 moves from third place
    // to second.
    EXPECT_EQ(portnames::ResolvePortName("COM2", roots), Dev("ttyUSB10"));
}

TEST_F(FakeTree, ComNumbersFollowTheListAndEnvironmentOverrides)
{
    ScopedEnv com1("UPDATER_COM1", nullptr);
    ScopedEnv com3("UPDATER_COM3", "/dev/my-adapter");
    ScopedEnv com4("UPDATER_COM4", ""); // empty: as if not set
    ScopedEnv com8("UPDATER_COM8", nullptr);

    struct Case {
        const char* name;
        std::string path;
    };
    // A COM number without a device gives an empty path, even one too large for a 32-bit integer.
    // Text that is not exactly COM plus digits comes back unchanged, to be treated as a path.
    const Case cases[] = {
        {"COM1", Dev("ttyUSB0")},
        {"com2", Dev("ttyUSB2")},       // any case
        {"COM3", "/dev/my-adapter"},    // the variable wins
        {"COM4", Dev("ttyACM0")},       // the n-th device, not shifted by COM3's override
        {"COM7", Dev("ttyS12")},
        {"COM8", ""},                   // names no device
        {"COM0", ""},
        {"COM99999999999", ""},
        {"/dev/ttyUSB5", "/dev/ttyUSB5"}, // paths stand as they are
        {"COM 1", "COM 1"},
        {"COM1x", "COM1x"},
        {"COM", "COM"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(portnames::ResolvePortName(c.name, roots), c.path) << c.name;
}

TEST_F(FakeTree, DescribePortSaysWhereThePathCameFrom)
{
    // Only a plain file in the tree, despite the variable's name. It differs from ttyUSB0, the
    // first device listed, so the result shows that the override was used.
    const std::string pty = Dev("ttyS0");
    ScopedEnv com1("UPDATER_COM1", pty.c_str());
    ScopedEnv com2("UPDATER_COM2", "/dev/not-plugged-in");
    ScopedEnv com3("UPDATER_COM3", nullptr);
    ScopedEnv com9("UPDATER_COM9", nullptr);

    auto d1 = portnames::DescribePort(1, roots);
    EXPECT_EQ(d1.name, "COM1");
    EXPECT_EQ(d1.path, pty);
    EXPECT_EQ(d1.source, "UPDATER_COM1");
    EXPECT_TRUE(d1.present);

    // An override is reported with its path and source even when nothing exists there; only
    // `present` tells the difference.
    auto d2 = portnames::DescribePort(2, roots);
    EXPECT_EQ(d2.path, "/dev/not-plugged-in");
    EXPECT_EQ(d2.source, "UPDATER_COM2");
    EXPECT_FALSE(d2.present);

    auto d3 = portnames::DescribePort(3, roots);
    EXPECT_EQ(d3.path, Dev("ttyUSB10"));
    EXPECT_EQ(d3.source, "present device");
    EXPECT_TRUE(d3.present);

    auto d9 = portnames::DescribePort(9, roots);
    EXPECT_EQ(d9.name, "COM9");
    EXPECT_EQ(d9.path, "");
    EXPECT_EQ(d9.source, "not present");
    EXPECT_FALSE(d9.present);
}

// The tree gives the facts udev would: an adapter with a serial number comes
// first, with its links in /dev/serial, its interface's driver and number.
TEST_F(FakeTree, AnAdapterWithASerialNumberComesFirstWithAllItsFacts)
{
    ScopedEnv com1("UPDATER_COM1", nullptr);
    // Place 1-9 lies behind 1-1 to 1-5, so only the serial number can bring this adapter to the
    // front.
    UsbTty("ttyUSB7", "1-9", "1-9:1.0/ttyUSB7", "FTDI", "FT232R USB UART", "A1B2C3");
    const fs::path itf = fs::path(roots.sys) / "devices" / "usb1" / "1-9" / "1-9:1.0";
    Touch(itf / "bInterfaceNumber", "00\n");
    // Neither driver directory exists, so both links dangle. The driver's name has to come from
    // the last part of the link's target, not from opening it.
    fs::create_directory_symlink(fs::path(roots.sys) / "bus" / "usb" / "drivers" / "ftdi_sio", itf / "driver");
    fs::create_directory_symlink(fs::path(roots.sys) / "bus" / "platform" / "drivers" / "serial8250",
                                 tty() / "ttyS0" / "device" / "driver");
    Touch(fs::path(roots.dev) / "ttyUSB7");
    const std::string byId = "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
    fs::create_directories(fs::path(roots.dev) / "serial" / "by-id");
    fs::create_directories(fs::path(roots.dev) / "serial" / "by-path");
    // Relative targets start from the link's own directory: ../../ttyUSB7 from dev/serial/by-id
    // leads to dev/ttyUSB7.
    fs::create_symlink("../../ttyUSB7", fs::path(roots.dev) / "serial" / "by-id" / byId);
    fs::create_symlink("../../ttyUSB7", fs::path(roots.dev) / "serial" / "by-path" / "pci-0000:00:14.0-usb-0:9:1.0-port0");
    fs::create_symlink("../../ttyUSB0", fs::path(roots.dev) / "serial" / "by-id" / "usb-FTDI_FT232R_USB_UART-if00-port0");

    const auto devices = portnames::ListSerialDevices(roots);
    ASSERT_EQ(devices.size(), 8u);
    const SerialDeviceInfo& d = devices[0];
    EXPECT_EQ(d.path, Dev("ttyUSB7"));
    EXPECT_EQ(d.byId, Dev("serial/by-id/") + byId);
    EXPECT_EQ(d.byPath, Dev("serial/by-path/pci-0000:00:14.0-usb-0:9:1.0-port0"));
    EXPECT_EQ(d.vendorId + ":" + d.productId, "1a86:7523");
    EXPECT_EQ(d.serial, "A1B2C3");
    EXPECT_EQ(d.manufacturer, "FTDI");
    EXPECT_EQ(d.product, "FT232R USB UART");
    EXPECT_EQ(d.description, "FTDI FT232R USB UART");
    EXPECT_EQ(d.driver, "ftdi_sio");
    EXPECT_EQ(devices[1].path, Dev("ttyUSB0"));
    EXPECT_EQ(devices[1].byId, Dev("serial/by-id/usb-FTDI_FT232R_USB_UART-if00-port0"));
    EXPECT_EQ(devices[1].driver, ""); // no interface driver in this tree
    // Index 6 because the new adapter pushes every other device down by one: four ttyUSB and two
    // ttyACM entries now precede ttyS0.
    EXPECT_EQ(devices[6].path, Dev("ttyS0"));
    EXPECT_EQ(devices[6].driver, "serial8250");
    EXPECT_FALSE(devices[6].IsUsb());

    EXPECT_EQ(portnames::ResolvePortName("COM1", roots), Dev("ttyUSB7"));
    EXPECT_EQ(portnames::ResolvePortName("usb:A1B2C3", roots), Dev("ttyUSB7"));
    EXPECT_EQ(portnames::ResolvePortName(byId, roots), Dev("ttyUSB7"));
}

TEST(PortNames, DeviceDetailsSayWhatIsKnownBesidesThePath)
{
    SerialDeviceInfo ftdi;
    ftdi.path = "/dev/ttyUSB0";
    ftdi.byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
    ftdi.vendorId = "0403";
    ftdi.productId = "6001";
    ftdi.serial = "A1B2C3";
    ftdi.description = "FTDI FT232R USB UART";
    ftdi.driver = "ftdi_sio";
    SerialDeviceInfo ch340;
    ch340.vendorId = "1a86";
    ch340.productId = "7523";
    SerialDeviceInfo uart;
    uart.path = "/dev/ttyS0";
    uart.driver = "serial8250";

    struct Case {
        const char* name;
        SerialDeviceInfo device;
        std::vector<std::string> lines;
    };
    // Unknown parts are dropped instead of leaving gaps between commas. A missing serial number is
    // spelled out for a USB device, but not for a UART, which has none to expect.
    const Case cases[] = {
        {"everything", ftdi,
         {"by-id usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",
          "USB 0403:6001, serial A1B2C3, FTDI FT232R USB UART, driver ftdi_sio"}},
        {"no serial number, no names", ch340, {"USB 1a86:7523, no serial number"}},
        {"a UART", uart, {"driver serial8250"}},
        {"nothing known", SerialDeviceInfo{}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeviceDetails(c.device), c.lines) << c.name;
}

TEST(PortNames, MissingRootsListNothing)
{
    portnames::Roots nowhere{"/nonexistent/dev", "/nonexistent/sys"};
    EXPECT_TRUE(portnames::ListSerialDevices(nowhere).empty());
    EXPECT_EQ(portnames::ResolvePortName("COM1", nowhere), "");
}

// The public calls on this machine, through to an open port.
TEST(PortNames, OpenByComNameUsesTheEnvironmentVariable)
{
    Pty pty;
    ScopedEnv com5("UPDATER_COM5", pty.SlavePath().c_str());
    // Without a roots argument the call works on the real machine, so the variable is what ties
    // COM5 to this pseudo terminal.
    EXPECT_EQ(ResolvePortName("COM5"), pty.SlavePath());
    EXPECT_EQ(DescribePort(5).source, "UPDATER_COM5");

    CSerialPort port;
    ASSERT_TRUE(port.Open("COM5", 57600, 100)) << port.LastError();
    ASSERT_TRUE(pty.Write("\x7E"));
    uint8_t b = 0;
    EXPECT_TRUE(port.Read(&b, 1));
    EXPECT_EQ(b, 0x7E);
}

TEST(PortNames, OpenOfAComNameWithNoDeviceSaysSo)
{
    ScopedEnv com999("UPDATER_COM999", nullptr);
    // Checks the precondition: the failure below proves something only if this machine really has
    // no device for that number.
    ASSERT_EQ(ResolvePortName("COM999"), "");
    CSerialPort port;
    EXPECT_FALSE(port.Open("COM999", 57600, 100));
    EXPECT_FALSE(port.IsOpen());
    // The message must repeat the name the caller gave, since there is no device path to report.
    EXPECT_NE(port.LastError().find("COM999"), std::string::npos) << port.LastError();
}

} // namespace
