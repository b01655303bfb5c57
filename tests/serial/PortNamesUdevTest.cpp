// The port names over a /sys and /dev laid out by umockdev, read through
// libudev as on a real machine: what is known about each device, the COM
// order whatever order the adapters were plugged in, the console left out,
// by-id names and usb:SERIAL.

#include "serial/PortNames.h"
#include "serial/SerialPort.h"
#include "support/UdevTestbed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

namespace {

const UsbAdapter kFtdi{.place = "1-4", .vendorId = "0403", .productId = "6001", .serial = "A1B2C3",
                       .manufacturer = "FTDI", .product = "FT232R USB UART", .driver = "ftdi_sio",
                       .byId = "usb-FTDI_FT232R_USB_UART_A1B2C3"};
// No serial number and no maker's name: udev's hardware database names the maker.
const UsbAdapter kCh340{.place = "1-1", .vendorId = "1a86", .productId = "7523", .product = "USB Serial",
                        .driver = "ch341", .byId = "usb-1a86_USB_Serial",
                        .properties = {{"ID_VENDOR_FROM_DATABASE", "QinHeng Electronics"}}};
const UsbAdapter kPico{.place = "1-2", .vendorId = "2e8a", .productId = "000a", .serial = "E6614103E7",
                       .manufacturer = "Raspberry Pi", .product = "Pico", .driver = "cdc_acm",
                       .byId = "usb-Raspberry_Pi_Pico_E6614103E7"};
const UsbAdapter kDual{.place = "1-3", .vendorId = "0403", .productId = "6010", .serial = "FT2X",
                       .manufacturer = "FTDI", .product = "Dual RS232-HS", .driver = "ftdi_sio",
                       .byId = "usb-FTDI_Dual_RS232-HS_FT2X", .ports = 2};

// Sets an environment variable for one test and takes it away again.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(m_name); }

private:
    const char* m_name;
};

// Every field, one line each, so a failure shows which one differs.
std::vector<std::string> Fields(const SerialDeviceInfo& d)
{
    return {"path " + d.path,       "byId " + d.byId,     "byPath " + d.byPath,
            "vendorId " + d.vendorId, "productId " + d.productId, "serial " + d.serial,
            "manufacturer " + d.manufacturer, "product " + d.product, "driver " + d.driver,
            "description " + d.description};
}

std::vector<std::string> Paths(const std::vector<SerialDeviceInfo>& devices)
{
    std::vector<std::string> paths;
    for (const auto& d : devices)
        paths.push_back(d.path);
    return paths;
}

// --- the COM order -----------------------------------------------------------

struct OrderCase {
    std::string name;
    std::vector<UsbAdapter> adapters;
    std::vector<std::string> expected; // the adapters' places in COM order; "place:port" for multi-port ones
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class ComOrder : public ::testing::TestWithParam<OrderCase> {};

UsbAdapter Plain(const char* place, const char* vendor, const char* product, const char* serial)
{
    return UsbAdapter{.place = place, .vendorId = vendor, .productId = product, .serial = serial,
                      .product = "Adapter", .driver = "ftdi_sio"};
}

// The same list whatever order the adapters were plugged in, although their
// tty numbers follow the plug order; the UART after them.
TEST_P(ComOrder, IsTheSameInEveryPlugOrder)
{
    const OrderCase& c = GetParam();
    std::vector<size_t> order(c.adapters.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::set<std::vector<std::string>> ttyOrders; // device nodes in COM order, per plug order
    do {
        UdevTestbed bed;
        bed.AddUart(0, 4);
        std::map<std::string, std::string> place; // device node -> what the case calls it
        std::string plugged;
        for (size_t i : order) {
            const UsbAdapter& a = c.adapters[i];
            const auto nodes = bed.Plug(a);
            for (size_t port = 0; port < nodes.size(); ++port)
                place[nodes[port]] = a.place + (a.ports > 1 ? ":" + std::to_string(port) : "");
            plugged += a.place + " ";
        }
        SCOPED_TRACE("plugged in: " + plugged);
        const auto devices = ListSerialDevices();
        std::vector<std::string> found;
        for (const auto& d : devices)
            found.push_back(place.count(d.path) ? place[d.path] : d.path);
        std::vector<std::string> expected = c.expected;
        expected.push_back("/dev/ttyS0");
        EXPECT_EQ(found, expected);
        ttyOrders.insert(Paths(devices));
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_GT(ttyOrders.size(), 1u) << "the tty numbers should have followed the plug order";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComOrder,
    ::testing::Values(
        // Serial numbers first (by vendor, product, serial), the ports of one
        // adapter by interface; then adapters without one.
        OrderCase{"FtdiCh340PicoAndTwoPortAdapter", {kFtdi, kCh340, kPico, kDual}, {"1-4", "1-3:0", "1-3:1", "1-2", "1-1"}},
        OrderCase{"VendorThenProductThenSerial",
                  {Plain("1-1", "10c4", "ea60", "Z"), Plain("1-2", "0403", "6015", "Y"), Plain("1-3", "0403", "6001", "Z"),
                   Plain("1-4", "0403", "6001", "A")},
                  {"1-4", "1-3", "1-2", "1-1"}},
        // Cheap adapters share a serial number: their place decides.
        OrderCase{"SameSerialNumberByPlace",
                  {Plain("1-3", "10c4", "ea60", "0001"), Plain("1-1", "10c4", "ea60", "0002"), Plain("1-2", "10c4", "ea60", "0001")},
                  {"1-2", "1-3", "1-1"}},
        // Bus, then hub port after hub port, as numbers: 1-2.9 before 1-2.10.
        OrderCase{"NoSerialNumberByPlaceOnTheBuses",
                  {Plain("2-1", "1a86", "7523", ""), Plain("1-2.10", "1a86", "7523", ""), Plain("1-2.9", "1a86", "7523", ""),
                   Plain("1-10", "1a86", "7523", "")},
                  {"1-2.9", "1-2.10", "1-10", "2-1"}}),
    [](const auto& info) { return info.param.name; });

// --- what is known about each device -----------------------------------------

TEST(UdevPortNames, ListsWhatUdevKnowsAboutEachDevice)
{
    UdevTestbed bed;
    bed.Plug(kCh340);
    bed.Plug(kFtdi);
    bed.Plug(kPico);
    bed.AddUart(0, 4);  // a 16550A
    bed.AddUart(1, 0);  // PORT_UNKNOWN: nothing there
    bed.AddUart(2, -1); // no type: the driver is asked, and this one is no UART
    bed.SetConsole("tty0");

    const auto devices = ListSerialDevices();
    std::vector<std::vector<std::string>> found;
    for (const auto& d : devices)
        found.push_back(Fields(d));
    const std::vector<std::vector<std::string>> expected = {
        {"path /dev/ttyUSB1", "byId /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",
         "byPath /dev/serial/by-path/pci-0000:00:14.0-usb-0:4:1.0-port0", "vendorId 0403", "productId 6001",
         "serial A1B2C3", "manufacturer FTDI", "product FT232R USB UART", "driver ftdi_sio",
         "description FTDI FT232R USB UART"},
        {"path /dev/ttyACM0", "byId /dev/serial/by-id/usb-Raspberry_Pi_Pico_E6614103E7-if00",
         "byPath /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0", "vendorId 2e8a", "productId 000a",
         "serial E6614103E7", "manufacturer Raspberry Pi", "product Pico", "driver cdc_acm",
         "description Raspberry Pi Pico"},
        {"path /dev/ttyUSB0", "byId /dev/serial/by-id/usb-1a86_USB_Serial-if00-port0",
         "byPath /dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", "vendorId 1a86", "productId 7523", "serial ",
         "manufacturer QinHeng Electronics", "product USB Serial", "driver ch341",
         "description QinHeng Electronics USB Serial"},
        {"path /dev/ttyS0", "byId ", "byPath ", "vendorId ", "productId ", "serial ", "manufacturer ", "product ",
         "driver serial8250", "description "},
    };
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(ConsoleSerialDevices().empty());

    // A transfer looks up its one device alone: the same facts as the list's.
    for (const auto& d : devices) {
        const auto alone = FindSerialDevice(d.path);
        ASSERT_TRUE(alone) << d.path;
        EXPECT_EQ(Fields(*alone), Fields(d));
    }
    // Those the list leaves out stay out.
    for (const char* path : {"/dev/ttyS1", "/dev/ttyS2", "/dev/tty0"})
        EXPECT_FALSE(FindSerialDevice(path)) << path;
}

// Without udev's database (a container, say) the links in /dev still tell.
TEST(UdevPortNames, LinksInDevServeWhereUdevNamesNone)
{
    UdevTestbed bed;
    UsbAdapter ftdi = kFtdi;
    ftdi.devlinks = false;
    bed.Plug(ftdi);
    const auto devices = ListSerialDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].byId, "/dev/serial/by-id/" + kFtdi.ByIdName(0));
    EXPECT_EQ(devices[0].byPath, "/dev/serial/by-path/" + kFtdi.ByPathName(0));
    const auto alone = FindSerialDevice("/dev/serial/by-id/" + kFtdi.ByIdName(0));
    ASSERT_TRUE(alone);
    EXPECT_EQ(Fields(*alone), Fields(devices[0]));
}

// A machine with its console on a UART and on a USB adapter: firmware must
// never go there, whatever name the user gives.
TEST(UdevPortNames, TheConsoleIsNoComPortAndNoSerialNumberNamesIt)
{
    UdevTestbed bed;
    bed.Plug(kFtdi);  // ttyUSB0
    bed.Plug(kCh340); // ttyUSB1
    bed.AddUart(0, 4);
    bed.SetConsole("tty0 ttyS0 ttyUSB0");

    EXPECT_EQ(Paths(ListSerialDevices()), std::vector<std::string>{"/dev/ttyUSB1"});
    const auto consoles = ConsoleSerialDevices();
    EXPECT_EQ(Paths(consoles), (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyS0"}));
    ASSERT_FALSE(consoles.empty());
    EXPECT_EQ(consoles[0].serial, "A1B2C3");
    // Looked up alone, a console is no device to flash either.
    EXPECT_FALSE(FindSerialDevice("/dev/ttyUSB0"));
    EXPECT_FALSE(FindSerialDevice("/dev/ttyS0"));
    ASSERT_TRUE(FindSerialDevice("/dev/ttyUSB1"));

    std::string why;
    EXPECT_EQ(ResolvePortName("COM1"), "/dev/ttyUSB1");
    EXPECT_EQ(ResolvePortName("COM2", &why), "");
    EXPECT_EQ(why, "only 1 serial device is present");
    EXPECT_EQ(ResolvePortName("usb:A1B2C3", &why), "");
    EXPECT_EQ(why, "the system console is on the USB serial device with serial number A1B2C3");
}

// --- names for --port --------------------------------------------------------

TEST(UdevPortNames, ResolvesByIdNamesAndUsbSerialNumbers)
{
    UdevTestbed bed;
    bed.Plug(kFtdi);  // ttyUSB0
    bed.Plug(kDual);  // ttyUSB1, ttyUSB2
    bed.Plug(kPico);  // ttyACM0
    bed.Plug(kCh340); // ttyUSB3

    struct Case {
        std::string name;
        std::string path;
        std::string why; // when path is empty
    };
    const Case cases[] = {
        {kFtdi.ByIdName(0), "/dev/ttyUSB0", ""},
        {kDual.ByIdName(1), "/dev/ttyUSB2", ""},
        {kPico.ByIdName(0), "/dev/ttyACM0", ""},
        {"/dev/serial/by-id/" + kFtdi.ByIdName(0), "/dev/serial/by-id/" + kFtdi.ByIdName(0), ""}, // a path
        {"usb-No_Such_Adapter-if00-port0", "usb-No_Such_Adapter-if00-port0", ""}, // a path, and fails to open as one
        {"usb:A1B2C3", "/dev/ttyUSB0", ""},
        {"USB:A1B2C3", "/dev/ttyUSB0", ""},
        {"usb:E6614103E7", "/dev/ttyACM0", ""},
        {"usb:a1b2c3", "", "no USB serial device with serial number a1b2c3 is present"},
        {"usb:NOPE", "", "no USB serial device with serial number NOPE is present"},
        {"usb:FT2X", "",
         "2 devices have serial number FT2X; give the by-id name: " + kDual.ByIdName(0) + ", " + kDual.ByIdName(1)},
        {"usb:", "", "usb: wants the adapter's serial number after it, as in usb:A1B2C3"},
        {"COM1", "/dev/ttyUSB0", ""},
        {"COM5", "/dev/ttyUSB3", ""},
        {"COM6", "", "only 5 serial devices are present"},
        {"COM0", "", "COM numbers start at 1"},
        {"", "", "no port name given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_EQ(ResolvePortName(c.name, &why), c.path);
        EXPECT_EQ(ResolvePortName(c.name), c.path);
        EXPECT_EQ(why, c.why);
    }
    // Neither is a COM name, for the front ends that number their ports.
    EXPECT_EQ(ComPortNumber(kFtdi.ByIdName(0)), 0);
    EXPECT_EQ(ComPortNumber("usb:A1B2C3"), 0);
}

// UPDATER_COMn may name a link; listings still know the device behind it.
TEST(UdevPortNames, LinksLeadToTheDeviceTheyName)
{
    UdevTestbed bed;
    bed.Plug(kCh340); // ttyUSB0
    bed.Plug(kFtdi);  // ttyUSB1
    const std::string byId = "/dev/serial/by-id/" + kFtdi.ByIdName(0);
    std::filesystem::create_symlink("serial/by-id/" + kFtdi.ByIdName(0), bed.Root() + "/dev/my-adapter");

    for (const std::string& path : {byId, std::string("/dev/ttyUSB1"), std::string("/dev/my-adapter")}) {
        const auto found = FindSerialDevice(path);
        ASSERT_TRUE(found) << path;
        EXPECT_EQ(found->path, "/dev/ttyUSB1") << path;
        EXPECT_EQ(found->serial, "A1B2C3") << path;
    }
    EXPECT_FALSE(FindSerialDevice("/dev/null"));
    EXPECT_FALSE(FindSerialDevice("/dev/serial/by-id/usb-Gone-if00-port0"));

    ScopedEnv com3("UPDATER_COM3", byId);
    const PortResolution r = DescribePort(3);
    EXPECT_EQ(r.path, byId);
    EXPECT_EQ(r.source, "UPDATER_COM3");
    EXPECT_TRUE(r.present);
    ASSERT_TRUE(r.device);
    EXPECT_EQ(r.device->path, "/dev/ttyUSB1");

    const PortResolution first = DescribePort(1, ListSerialDevices());
    EXPECT_EQ(first.path, "/dev/ttyUSB1"); // the FTDI has a serial number, so it comes first
    ASSERT_TRUE(first.device);
    EXPECT_EQ(first.device->byId, byId);
    EXPECT_FALSE(DescribePort(4).device);
}

// CSerialPort::Open takes the same names, and says why one names no device.
TEST(UdevPortNames, OpenSaysWhyASerialNumberNamesNoDevice)
{
    UdevTestbed bed;
    bed.Plug(kDual);
    CSerialPort port;
    EXPECT_FALSE(port.Open("usb:NOPE", 57600, 100));
    EXPECT_EQ(port.LastError(), "usb:NOPE: No such file or directory (no USB serial device with serial number NOPE is present)");
    EXPECT_FALSE(port.Open("usb:FT2X", 57600, 100));
    EXPECT_NE(port.LastError().find("2 devices have serial number FT2X; give the by-id name"), std::string::npos)
        << port.LastError();
    EXPECT_FALSE(port.IsOpen());
}

} // namespace
