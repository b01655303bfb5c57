// updater-cli ports and --port on a machine laid out by umockdev: what is
// shown of each adapter (as text and JSON), and the new port names going
// through to the messages of flash.

#include "CliTest.h"
#include "support/UdevTestbed.h"

#include <nlohmann/json.hpp>
#include <cstdio>
#include <sstream>

namespace {

const UsbAdapter kFtdi{.place = "1-4", .vendorId = "0403", .productId = "6001", .serial = "A1B2C3",
                       .manufacturer = "FTDI", .product = "FT232R USB UART", .driver = "ftdi_sio",
                       .byId = "usb-FTDI_FT232R_USB_UART_A1B2C3"};
const UsbAdapter kCh340{.place = "1-1", .vendorId = "1a86", .productId = "7523", .product = "USB Serial",
                        .driver = "ch341", .byId = "usb-1a86_USB_Serial"};
const UsbAdapter kPico{.place = "1-2", .vendorId = "2e8a", .productId = "000a", .serial = "E6614103E7",
                       .manufacturer = "Raspberry Pi", .product = "Pico", .driver = "cdc_acm",
                       .byId = "usb-Raspberry_Pi_Pico_E6614103E7"};

// A machine with three adapters (plugged CH340 first), a UART, and its
// console on a second UART.
class PortsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bed.Plug(kCh340); // ttyUSB0
        bed.Plug(kFtdi);  // ttyUSB1
        bed.Plug(kPico);  // ttyACM0
        bed.AddUart(0, 4);
        bed.AddUart(1, 4);
        bed.SetConsole("tty0 ttyS1");
    }

    UdevTestbed bed;
};

TEST_F(PortsTest, JsonGivesEachAdaptersFacts)
{
    // COM1 taken by the environment: the FTDI, first in COM order, is left
    // to the other devices.
    const RunResult r = Cli({"ports", "--json"}, {{"UPDATER_COM1", "/dev/null"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);

    const nlohmann::json nothingKnown = {{"description", nullptr}, {"by_id", nullptr},  {"by_path", nullptr},
                                         {"vendor_id", nullptr},   {"product_id", nullptr}, {"serial", nullptr},
                                         {"manufacturer", nullptr}, {"product", nullptr}, {"driver", nullptr},
                                         {"latency_timer_ms", nullptr}};
    auto port = [&](const char* name, const char* device, bool present, const char* source, nlohmann::json known) {
        nlohmann::json entry = nothingKnown;
        entry.update({{"name", name}, {"device", device ? nlohmann::json(device) : nlohmann::json()},
                      {"present", present}, {"source", source}, {"access", present ? nlohmann::json("yes") : nlohmann::json()},
                      {"access_detail", nullptr}});
        if (!known.is_null())
            entry.update(known);
        return entry;
    };
    ASSERT_EQ(j["ports"].size(), 8u);
    EXPECT_EQ(j["ports"][0], port("COM1", "/dev/null", true, "UPDATER_COM1", {}));
    EXPECT_EQ(j["ports"][1], port("COM2", "/dev/ttyACM0", true, "present device",
                                  {{"description", "Raspberry Pi Pico"},
                                   {"by_id", "/dev/serial/by-id/usb-Raspberry_Pi_Pico_E6614103E7-if00"},
                                   {"by_path", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0"},
                                   {"vendor_id", "2e8a"},
                                   {"product_id", "000a"},
                                   {"serial", "E6614103E7"},
                                   {"manufacturer", "Raspberry Pi"},
                                   {"product", "Pico"},
                                   {"driver", "cdc_acm"}}));
    EXPECT_EQ(j["ports"][2], port("COM3", "/dev/ttyUSB0", true, "present device",
                                  {{"description", "USB Serial"},
                                   {"by_id", "/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0"},
                                   {"by_path", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"},
                                   {"vendor_id", "1a86"},
                                   {"product_id", "7523"},
                                   {"product", "USB Serial"},
                                   {"driver", "ch341"}}));
    EXPECT_EQ(j["ports"][3], port("COM4", "/dev/ttyS0", true, "present device", {{"driver", "serial8250"}}));
    EXPECT_EQ(j["ports"][4], port("COM5", nullptr, false, "not present", {}));

    nlohmann::json ftdi = nothingKnown;
    ftdi.erase("description");
    ftdi.update({{"path", "/dev/ttyUSB1"},
                 {"description", "FTDI FT232R USB UART"},
                 {"by_id", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"},
                 {"by_path", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:4:1.0-port0"},
                 {"vendor_id", "0403"},
                 {"product_id", "6001"},
                 {"serial", "A1B2C3"},
                 {"manufacturer", "FTDI"},
                 {"product", "FT232R USB UART"},
                 {"driver", "ftdi_sio"},
                 {"access", "yes"},
                 {"access_detail", nullptr}});
    EXPECT_EQ(j["other_devices"], nlohmann::json::array({ftdi}));

    nlohmann::json console = nothingKnown;
    console.erase("description");
    console.update({{"path", "/dev/ttyS1"}, {"reason", "the system console is on it"}, {"driver", "serial8250"}});
    EXPECT_EQ(j["skipped"], nlohmann::json::array({console}));
}

// Under each device what is known of it; an adapter's strings are its
// maker's, so they reach the terminal made safe.
TEST_F(PortsTest, TextShowsEachAdaptersFactsUnderIt)
{
    UsbAdapter rogue{.place = "2-1", .vendorId = "abcd", .productId = "0001", .serial = "X\x1b[2J",
                     .manufacturer = "Evil\x1b]0;owned\x07", .product = "Cable", .driver = "pl2303"};
    bed.Plug(rogue); // ttyUSB2
    const RunResult r = Cli({"ports"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string expected =
        "COM1      /dev/ttyUSB1                yes      present device  yes\n"
        "            by-id usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0\n"
        "            USB 0403:6001, serial A1B2C3, FTDI FT232R USB UART, driver ftdi_sio\n"
        "COM2      /dev/ttyACM0                yes      present device  yes\n"
        "            by-id usb-Raspberry_Pi_Pico_E6614103E7-if00\n"
        "            USB 2e8a:000a, serial E6614103E7, Raspberry Pi Pico, driver cdc_acm\n"
        "COM3      /dev/ttyUSB2                yes      present device  yes\n"
        "            USB abcd:0001, serial X\\x1B[2J, Evil\\x1B]0;owned\\x07 Cable, driver pl2303\n"
        "COM4      /dev/ttyUSB0                yes      present device  yes\n"
        "            by-id usb-1a86_USB_Serial-if00-port0\n"
        "            USB 1a86:7523, no serial number, USB Serial, driver ch341\n"
        "COM5      /dev/ttyS0                  yes      present device  yes\n"
        "            driver serial8250\n"
        "COM6-COM8 -                           no       not present\n";
    EXPECT_TRUE(Contains(r.out, expected)) << r.out;
    EXPECT_TRUE(Contains(r.out, "Skipped /dev/ttyS1: the system console is on it")) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\x07'), std::string::npos);

    const auto j = nlohmann::json::parse(Cli({"ports", "--json"}).out);
    EXPECT_EQ(j["ports"][2]["serial"], "X\x1b[2J");
}

// flash takes the new names for --port; one that names no device, or
// several, says so in the error's detail.
TEST_F(PortsTest, FlashSaysWhyAUsbSerialNumberNamesNoPort)
{
    bed.Plug(UsbAdapter{.place = "1-3", .vendorId = "0403", .productId = "6010", .serial = "FT2X",
                        .manufacturer = "FTDI", .product = "Dual RS232-HS", .driver = "ftdi_sio",
                        .byId = "usb-FTDI_Dual_RS232-HS_FT2X", .ports = 2});
    struct Case {
        std::string port;
        std::string detail;
    };
    const Case cases[] = {
        {"usb:NOPE", "usb:NOPE: No such file or directory (no USB serial device with serial number NOPE is present)"},
        {"usb:FT2X", "2 devices have serial number FT2X; give the by-id name: usb-FTDI_Dual_RS232-HS_FT2X-if00-port0, "
                     "usb-FTDI_Dual_RS232-HS_FT2X-if01-port0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        const RunResult r = Cli({"flash", kExampleFile, "--port", c.port});
        ASSERT_TRUE(r.status);
        EXPECT_EQ(*r.status, 2);
        const std::string message = "Error: " + c.port + " in use or does not exist.\n";
        ASSERT_EQ(r.out.rfind(message, 0), 0u) << r.out;
        EXPECT_TRUE(Contains(r.out, c.detail)) << r.out;
        EXPECT_TRUE(Contains(r.out, "check the port name; updater-cli ports lists them")) << r.out;
    }
}

// --ports all takes the USB adapters present, in COM order, and nothing else;
// a log line names the adapter by its serial number. (The testbed's nodes are
// no serial lines, so each open fails: what matters here is which ports.)
// umockdev's preload library now and then aborts on its own assertion
// (is_emulated_device) while several transfer threads look at testbed nodes at
// once (its path rewriting is not safe between threads); such a run says
// nothing about updater-cli, so it is made again, up to four times in all.
RunResult CliInTestbed(const std::vector<std::string>& args)
{
    RunResult r = Cli(args);
    for (int again = 0; again < 3 && r.status && *r.status == 134 && Contains(r.err, "libumockdev-preload"); ++again) {
        for (size_t k = 0; k + 1 < args.size(); ++k)
            if (args[k] == "--log")
                std::remove(args[k + 1].c_str()); // the aborted run's records
        r = Cli(args);
    }
    return r;
}

TEST_F(PortsTest, FlashOnAllPortsTakesEveryUsbAdapterAndLogsItsSerialNumber)
{
    TempDir dir;
    const std::string log = dir.Path() + "updates.log";
    const RunResult r = CliInTestbed({"flash", kExampleFile, "--ports", "all", "--json", "-q", "--log", log});
    ASSERT_TRUE(r.status);
    EXPECT_EQ(*r.status, 2) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    std::vector<std::string> devices;
    for (const auto& port : j["ports"])
        devices.push_back(port["device"]);
    EXPECT_EQ(devices, (std::vector<std::string>{"/dev/ttyUSB1", "/dev/ttyACM0", "/dev/ttyUSB0"}));
    EXPECT_EQ(j["ports"][0]["usb_serial"], "A1B2C3");
    EXPECT_EQ(j["ports"][2]["usb_serial"], nullptr); // the CH340 has none

    const RunResult one = Cli({"flash", kExampleFile, "--port", "usb:E6614103E7", "-q", "--log", log});
    EXPECT_EQ(one.status, 2);
    std::istringstream lines(ReadWholeFile(log));
    std::vector<nlohmann::json> records;
    for (std::string line; std::getline(lines, line);)
        records.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[3]["port"], "usb:E6614103E7");
    EXPECT_EQ(records[3]["device"], "/dev/ttyACM0");
    EXPECT_EQ(records[3]["usb_serial"], "E6614103E7");

    // Two names of one adapter would fight over it: refused before anything starts.
    const RunResult twice = Cli({"flash", kExampleFile, "--port", "COM1", "--port", "usb:A1B2C3"});
    EXPECT_EQ(twice.status, 2);
    EXPECT_TRUE(Contains(twice.err, "'COM1' and 'usb:A1B2C3' are the same device (/dev/ttyUSB1)")) << twice.err;
}

// The adapter is pulled in the middle of a flash: udev forgets it, then the
// line dies. The report and the log still name the adapter that was there
// when the port was opened.
TEST_F(PortsTest, AnAdapterPulledDuringTheFlashKeepsItsSerialNumberInTheRecords)
{
    using namespace std::chrono_literals;
    SimChild sim({"--baud", "57600", "--file", kLargeFile});
    bed.ConnectNode("/dev/ttyUSB1", sim.Path()); // the FTDI
    TempDir dir;
    const std::string log = dir.Path() + "updates.log";
    ChildProcess cli({kCli, "flash", kLargeFile, "--port", "usb:A1B2C3", "--json", "--log", log});
    ASSERT_TRUE(cli.WaitForStderr("Bootloader: 100%", 60s)) << cli.Out() << cli.Err();
    bed.Unplug(kFtdi);
    ASSERT_EQ(Cli({"ports", "--json"}).out.find("A1B2C3"), std::string::npos);
    sim.Signal(SIGKILL);

    const auto status = cli.Wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 2) << cli.Err();
    const auto report = nlohmann::json::parse(cli.Out());
    const auto record = nlohmann::json::parse(ReadWholeFile(log));
    for (const auto& j : {report, record}) {
        EXPECT_EQ(j["outcome"], "failed");
        EXPECT_EQ(j["device"], "/dev/ttyUSB1");
        EXPECT_EQ(j["usb_serial"], "A1B2C3");
    }
}

// The system console's line never gets firmware, whatever name leads to it.
TEST_F(PortsTest, APortTheConsoleIsOnIsRefused)
{
    struct Case {
        std::vector<std::string> args;
        ChildProcess::Env env;
    };
    const Case cases[] = {
        {{"flash", kExampleFile, "--port", "/dev/ttyS1"}, {}},
        {{"flash", kExampleFile, "--port", "COM1"}, {{"UPDATER_COM1", "/dev/ttyS1"}}},
        {{"station", kExampleFile, "--port", "/dev/ttyS1"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[3]);
        const RunResult r = Cli(c.args, c.env);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(Contains(r.err, "is never flashed: the system console is on it")) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// --port auto takes the one USB serial port there is, and names the ports
// when it cannot choose. (The testbed's nodes are no serial lines: the JSON
// tells which port the transfer went for.)
TEST(AutoPortTest, TakesTheOneUsbAdapterAndRefusesNoneOrSeveral)
{
    UdevTestbed bed;
    bed.AddUart(0, 4);
    const RunResult none = Cli({"flash", kExampleFile, "--port", "auto"});
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(Contains(none.err, "--port auto: no USB serial adapter is present; the serial devices present: /dev/ttyS0"))
        << none.err;

    bed.Plug(kFtdi);
    const RunResult one = Cli({"flash", kExampleFile, "--port", "auto", "--json", "--wait", "1"});
    ASSERT_EQ(one.status, 2) << one.err;
    const auto j = nlohmann::json::parse(one.out);
    EXPECT_EQ(j["port"], "/dev/ttyUSB0");
    EXPECT_EQ(j["usb_serial"], "A1B2C3");

    bed.Plug(kPico);
    const RunResult two = Cli({"flash", kExampleFile, "--port", "auto"});
    EXPECT_EQ(two.status, 2);
    EXPECT_TRUE(Contains(two.err, "--port auto: 2 USB serial ports are present: /dev/ttyUSB0 (usb:A1B2C3, FTDI FT232R "
                                  "USB UART), /dev/ttyACM0 (usb:E6614103E7, Raspberry Pi Pico); give one of them to --port"))
        << two.err;
    EXPECT_EQ(two.out, "");
}

} // namespace
