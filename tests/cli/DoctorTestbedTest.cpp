// updater-cli doctor on a machine laid out by umockdev: what it finds about
// each adapter from udev, sysfs and the running programs.

#include "CliTest.h"
#include "support/UdevTestbed.h"

#include <filesystem>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

namespace {

// The fixture keeps a program named ModemManager running throughout, so an adapter without this
// property draws the modemmanager finding. The two FTDI adapters carry it to keep their results
// down to the latency timer alone.
const std::map<std::string, std::string> kLeftAlone {{"ID_MM_DEVICE_IGNORE", "1"}};

// The 16 in latency_timer is the number the tests expect back in "latency timer is 16 ms".
const UsbAdapter kSlowFtdi {.place = "1-4",
    .vendorId = "0403",
    .productId = "6001",
    .serial = "A1B2C3",
    .manufacturer = "FTDI",
    .product = "FT232R USB UART",
    .driver = "ftdi_sio",
    .byId = "usb-FTDI_FT232R_USB_UART_A1B2C3",
    .properties = kLeftAlone,
    .portAttributes = {{"latency_timer", "16"}}};
// Same driver as kSlowFtdi but with a timer of 1, which must give no finding. The byId name
// followed by "-if00-port0" is what EachAdaptersFindings passes as --port.
const UsbAdapter kFastFtdi {.place = "1-5",
    .vendorId = "0403",
    .productId = "6015",
    .serial = "FAST1",
    .manufacturer = "FTDI",
    .product = "FT231X",
    .driver = "ftdi_sio",
    .byId = "usb-FTDI_FT231X_FAST1",
    .properties = kLeftAlone,
    .portAttributes = {{"latency_timer", "1"}}};
// Left without kLeftAlone on purpose. Its two ids come back in the expected udev rule and in the
// rule's file name, 70-updater-2e8a-000a-mm-ignore.rules.
const UsbAdapter kPico {.place = "1-2",
    .vendorId = "2e8a",
    .productId = "000a",
    .serial = "E6614103E7",
    .manufacturer = "Raspberry Pi",
    .product = "Pico",
    .driver = "cdc_acm",
    .byId = "usb-Raspberry_Pi_Pico_E6614103E7"};
// No driver took it: no tty. Its product string is the maker's, escapes and
// all.
const UsbAdapter kUnbound {.place = "1-3", .vendorId = "1a86", .productId = "7523", .product = "USB\x1b[2J Serial"};

// A program by ModemManager's name, as /proc shows it: a copy of sleep.
class FakeModemManager {
public:
    // Linux names a process after the file it was started from, so sleep has to run from a copy
    // with the wanted name. The path is joined without a slash, which relies on Path() ending in
    // one.
    FakeModemManager()
    {
        std::filesystem::copy_file("/bin/sleep", m_dir.Path() + "ModemManager");
        m_child = std::make_unique<ChildProcess>(std::vector<std::string> {m_dir.Path() + "ModemManager", "60"});
    }
    // Ends and reaps the child while m_dir still exists. Members go in reverse order of
    // declaration, so m_dir has to stay declared before m_child.
    ~FakeModemManager()
    {
        m_child->Signal(SIGTERM);
        m_child->Wait(10s);
    }

private:
    TempDir m_dir;
    std::unique_ptr<ChildProcess> m_child;
};

// GoogleTest builds a new fixture for each test, so a device plugged in by one test does not shift
// the port numbers of another.
class DoctorTestbedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order of the Plug calls fixes the tty numbers the tests expect: swapping the two
        // FTDI adapters would exchange ttyUSB0 and ttyUSB1.
        bed.Plug(kSlowFtdi); // ttyUSB0
        bed.Plug(kFastFtdi); // ttyUSB1
        bed.Plug(kPico); // ttyACM0
        bed.Plug(kUnbound);
        bed.AddUart(0, 4);
        // ttyS0 in this list is what the system_console finding rests on. tty0 stands beside it
        // but must not add a line of its own to the output.
        bed.SetConsole("tty0 ttyS0");
    }

    UdevTestbed bed;
    // Members are built before SetUp runs, so the program is already running when the adapters are
    // plugged in.
    FakeModemManager modemManager;
};

} // namespace

TEST_F(DoctorTestbedTest, EachAdaptersFindings)
{
    // The codes must match completely and in order. The fields says and action are looked at just
    // for cases that expect a finding.
    struct Case {
        std::string port;
        const char* device; // nullptr: none
        std::vector<std::string> codes;
        std::string says; // in the first finding's text
        std::string action; // among the first finding's next actions
    };
    // The ports are named by USB serial number, by by-id name and by device path. For usb:NOPE
    // nothing matches, so the report has a second finding, usb_serial_no_driver, because kUnbound
    // is plugged in without a tty.
    const Case cases[] = {
        {"usb:A1B2C3", "/dev/ttyUSB0", {"latency_timer"}, "latency timer is 16 ms",
            "echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB0/latency_timer"},
        {"usb-FTDI_FT231X_FAST1-if00-port0", "/dev/ttyUSB1", {}, "", ""},
        {"/dev/ttyACM0", "/dev/ttyACM0", {"modemmanager"}, "ModemManager (pid ",
            "echo 'ACTION==\"add|change\", SUBSYSTEMS==\"usb\", "
            "ATTRS{idVendor}==\"2e8a\", ATTRS{idProduct}==\"000a\", "
            "ENV{ID_MM_DEVICE_IGNORE}=\"1\"' | sudo tee "
            "/etc/udev/rules.d/70-updater-2e8a-000a-mm-ignore.rules"},
        {"/dev/ttyS0", "/dev/ttyS0", {"system_console"}, "the system console is on it", "updater-cli ports"},
        {"usb:NOPE", nullptr, {"port_missing", "usb_serial_no_driver"},
            "no USB serial device with serial number NOPE is present", "updater-cli ports"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        const RunResult r = Cli({"doctor", "--port", c.port, "--json"});
        ASSERT_TRUE(r.status) << r.err;
        // One finding is enough for status 1, and a missing port counts as a finding here, not as
        // a separate kind of failure.
        EXPECT_EQ(*r.status, c.codes.empty() ? 0 : 1) << r.err;
        const auto j = nlohmann::json::parse(r.out);
        const auto& port = j["ports"][0];
        EXPECT_EQ(port["port"], c.port);
        // A default-constructed json is null, so a nullptr device in the table demands a JSON null
        // in the report.
        EXPECT_EQ(port["device"], c.device ? nlohmann::json(c.device) : nlohmann::json());
        std::vector<std::string> codes;
        for (const auto& f : port["findings"])
            codes.push_back(f["code"]);
        // Has to be an ASSERT: the checks below index findings[0], which needs a list that is not
        // empty.
        ASSERT_EQ(codes, c.codes) << r.out;
        if (codes.empty())
            continue;
        EXPECT_TRUE(Contains(port["findings"][0]["text"], c.says)) << r.out;
        const auto& actions = port["findings"][0]["next_actions"];
        EXPECT_NE(std::find(actions.begin(), actions.end(), c.action), actions.end()) << r.out;
    }
}

// Without --port: every port present, the console's too, and the adapter
// no driver took; the maker's strings reach the terminal made safe.
TEST_F(DoctorTestbedTest, EveryPortOneFindingALine)
{
    const RunResult r = Cli({"doctor"});
    ASSERT_TRUE(r.status);
    EXPECT_EQ(*r.status, 1) << r.err;
    // kUnbound was plugged in with a raw escape byte, while the text expected here holds the four
    // characters \x1B in its place.
    EXPECT_TRUE(Contains(r.out, "the USB serial device 1a86:7523 (USB\\x1B[2J Serial) has no "
                                "driver bound, so it has no "
                                "port: load ch341 (sudo modprobe ch341), or plug it in again\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "/dev/ttyUSB0: the FTDI adapter's latency timer is 16 ms")) << r.out;
    EXPECT_TRUE(Contains(r.out, "/dev/ttyUSB1: no problem found\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "/dev/ttyACM0: ModemManager (pid ")) << r.out;
    EXPECT_TRUE(Contains(r.out, "/dev/ttyS0: the system console is on it")) << r.out;
    // Five lines: the unbound adapter, ttyUSB0, ttyUSB1, ttyACM0 and ttyS0. A second finding for a
    // port or a stray line would change the count.
    EXPECT_EQ(Count(r.out, "\n"), 5u) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

// A device udev tells ModemManager to leave alone is left out of that finding.
TEST_F(DoctorTestbedTest, DeviceModemManagerIgnoresIsFine)
{
    // A copy of kPico keeps the ids that draw the finding in the other tests, so the udev property
    // is what makes the difference. As the second cdc_acm adapter it becomes ttyACM1.
    UsbAdapter ignored = kPico;
    ignored.place = "2-1";
    ignored.serial = "IGNORED";
    ignored.properties = kLeftAlone;
    bed.Plug(ignored);
    const RunResult r = Cli({"doctor", "--port", "usb:IGNORED"});
    ASSERT_TRUE(r.status);
    EXPECT_EQ(*r.status, 0) << r.out;
    EXPECT_EQ(r.out, "usb:IGNORED (/dev/ttyACM1): no problem found\n");
}
