// The doctor's look at udev's rules files: brltty's rules that claim an
// adapter, over rules folders of the test's own and a machine laid out by
// umockdev.

#include "serial/PortDoctor.h"
#include "support/TempDir.h"
#include "support/UdevTestbed.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

const UsbAdapter kCh340 {.place = "1-1",
    .vendorId = "1a86",
    .productId = "7523",
    .product = "USB Serial",
    .driver = "ch341",
    .byId = "usb-1a86_USB_Serial"};
const UsbAdapter kFtdi {.place = "1-4",
    .vendorId = "0403",
    .productId = "6001",
    .serial = "A1B2C3",
    .driver = "ftdi_sio",
    .byId = "usb-FTDI_FT232R_USB_UART_A1B2C3"};

} // namespace

TEST(PortDoctorUdevTest, BrlttyRulesThatClaimTheAdapter)
{
    UdevTestbed bed;
    bed.Plug(kCh340); // ttyUSB0
    bed.Plug(kFtdi); // ttyUSB1
    struct Case {
        const char* name;
        std::string port;
        std::vector<std::pair<std::string, std::string>>
            files; // "etc/NAME" or "lib/NAME", contents ("->/dev/null": a link)
        bool claims;
    };
    const std::string ch340Line = "ACTION==\"add\", SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"1a86\", "
                                  "ATTRS{idProduct}==\"7523\", "
                                  "ENV{BRLTTY_BRAILLE_DRIVER}=\"bm\"\n";
    const Case cases[] = {
        {"by idVendor and idProduct", "/dev/ttyUSB0", {{"lib/85-brltty.rules", ch340Line}}, true},
        {"by PRODUCT", "/dev/ttyUSB1", {{"lib/85-brltty.rules", "ENV{PRODUCT}==\"403/6001/*\", GOTO=\"brltty_run\"\n"}},
            true},
        {"another adapter's", "/dev/ttyUSB1", {{"lib/85-brltty.rules", ch340Line}}, false},
        {"a comment", "/dev/ttyUSB0", {{"lib/85-brltty.rules", "# " + ch340Line}}, false},
        {"switched off in /etc", "/dev/ttyUSB0",
            {{"lib/85-brltty.rules", ch340Line}, {"etc/85-brltty.rules", "->/dev/null"}}, false},
        {"not brltty's", "/dev/ttyUSB0", {{"lib/60-serial.rules", ch340Line}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const DoctorPlaces places {{dir.Path() + "etc", dir.Path() + "lib"}};
        for (const auto& folder : places.rulesDirs)
            std::filesystem::create_directories(folder);
        for (const auto& [name, text] : c.files) {
            if (text == "->/dev/null")
                std::filesystem::create_symlink("/dev/null", dir.Path() + name);
            else
                std::ofstream(dir.Path() + name) << text;
        }
        const DoctorReport r = ExaminePort(c.port, places);
        std::vector<DoctorFinding> brltty;
        for (const auto& f : r.findings)
            if (f.code == "brltty")
                brltty.push_back(f);
        ASSERT_EQ(brltty.size(), c.claims ? 1u : 0u);
        if (c.claims) {
            EXPECT_NE(brltty[0].text.find(dir.Path() + "lib/85-brltty.rules (brltty, for braille displays) claims USB"),
                std::string::npos)
                << brltty[0].text;
            EXPECT_EQ(brltty[0].nextActions,
                (std::vector<std::string> {
                    "sudo ln -s /dev/null /etc/udev/rules.d/85-brltty.rules", "sudo udevadm control --reload"}));
        }
    }
}
