// The doctor's look at udev's rules files: brltty's rules that claim an
// adapter, over rules folders of the test's own and a machine laid out by
// umockdev.

#include "serial/PortDoctor.h"
#include "support/TempDir.h"
#include "support/UdevTestbed.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <gtest/gtest.h>

namespace {

// Lays out a machine with made-up USB adapters and checks what the doctor finds in its rules files
// and what rule it would write for an adapter. ExaminePort reads rules folders and reports
// findings; UdevFix turns given ids into a rule, PlanFix does so for a port's adapter, and
// ApplyFix writes the planned file and runs its reload commands. The order in which a test plugs
// the adapters decides which ttyUSB number each gets. Tests that apply a fix first swap the reload
// commands for harmless ones, so this machine's udev is left alone.
const UsbAdapter kCh340 {.place = "1-1",
    .vendorId = "1a86",
    .productId = "7523",
    .product = "USB Serial",
    .driver = "ch341",
    .byId = "usb-1a86_USB_Serial"};
// Unlike the CH340 above it has a serial number, which ends up in the planned rule's match and
// file name, and its driver is the one that brings the latency rule.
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
    // This is the shape that names both ids of the CH340. The cases reuse it under other file
    // names, for the other adapter and behind a comment sign, so that only one thing differs each
    // time.
    const std::string ch340Line = "ACTION==\"add\", SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"1a86\", "
                                  "ATTRS{idProduct}==\"7523\", "
                                  "ENV{BRLTTY_BRAILLE_DRIVER}=\"bm\"\n";
    // The kernel writes PRODUCT without leading zeros, so 0403 appears as 403 in that case. The
    // link to /dev/null has the same file name as the rules in lib, and a file in etc hides its
    // namesake there. In the last case the very same line counts for nothing, because the file's
    // name is not brltty's.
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
        // The etc folder comes before lib, as udev ranks them.
        const DoctorPlaces places {{dir.Path() + "etc", dir.Path() + "lib"}};
        for (const auto& folder : places.rulesDirs)
            std::filesystem::create_directories(folder);
        // Each stream is a temporary that closes at the end of its statement, so the text is on
        // disk before ExaminePort reads it.
        for (const auto& [name, text] : c.files) {
            if (text == "->/dev/null")
                std::filesystem::create_symlink("/dev/null", dir.Path() + name);
            else
                std::ofstream(dir.Path() + name) << text;
        }
        const DoctorReport r = ExaminePort(c.port, places);
        // The doctor may report other things about the port, so only findings with this code are
        // counted.
        std::vector<DoctorFinding> brltty;
        for (const auto& f : r.findings)
            if (f.code == "brltty")
                brltty.push_back(f);
        // An assertion, since brltty[0] is read below.
        ASSERT_EQ(brltty.size(), c.claims ? 1u : 0u);
        if (c.claims) {
            EXPECT_NE(brltty[0].text.find(dir.Path() + "lib/85-brltty.rules (brltty, for braille displays) claims USB"),
                std::string::npos)
                << brltty[0].text;
            // The advice names the real /etc folder, not the test's own, and makes the same kind
            // of link as the case that is switched off in /etc.
            EXPECT_EQ(brltty[0].nextActions,
                (std::vector<std::string> {
                    "sudo ln -s /dev/null /etc/udev/rules.d/85-brltty.rules", "sudo udevadm control --reload"}));
        }
    }
}

// doctor --fix's rule: only checked values reach it, so no serial number a
// device makes up can add a rule of its own, match other devices by a glob,
// or break out of the file's comments.
TEST(PortDoctorFixTest, RuleHoldsOnlyCheckedValues)
{
    struct Case {
        const char* name;
        std::string vid, pid, serial, driver;
        std::string file;  // its name; empty: refused
        std::string match; // the rule's match
        // Whether a second rule, for the latency timer, is expected: so for ftdi_sio and not for
        // cdc_acm.
        bool latency;
        // Whether the user is to be told that the rule matches every adapter with these ids, which
        // is so whenever no serial number is in the match.
        bool note;
    };
    const std::string ftdi = "ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\"";
    // A serial number that fails the check is dropped, not cleaned: the rule falls back to the two
    // ids and the note says so. Bad ids refuse the fix altogether, as nothing would be left to
    // match on. Upper-case hex is lowered in both the name and the match, 11A2 becoming 11a2,
    // because sysfs has these ids in lower case.
    const Case cases[] = {
        {"ftdi with serial", "0403", "6001", "A1B2C3", "ftdi_sio", "70-updater-0403-6001-A1B2C3.rules",
            ftdi + ", ATTRS{serial}==\"A1B2C3\"", true, false},
        // No serial number: every adapter of these ids has the rule, and is told so.
        {"upper-case ids", "1546", "11A2", "", "cdc_acm", "70-updater-1546-11a2.rules",
            "ATTRS{idVendor}==\"1546\", ATTRS{idProduct}==\"11a2\"", false, true},
        {"quote and new rule", "0403", "6001", "X\", RUN+=\"/bin/sh -c reboot", "ftdi_sio", "70-updater-0403-6001.rules",
            ftdi, true, true},
        {"new line", "0403", "6001", "A1\nACTION==\"add\", RUN+=\"/tmp/x\"", "ftdi_sio", "70-updater-0403-6001.rules",
            ftdi, true, true},
        {"glob", "0403", "6001", "*", "ftdi_sio", "70-updater-0403-6001.rules", ftdi, true, true},
        {"path", "0403", "6001", "../../x", "ftdi_sio", "70-updater-0403-6001.rules", ftdi, true, true},
        {"backslash", "0403", "6001", "A\\", "ftdi_sio", "70-updater-0403-6001.rules", ftdi, true, true},
        {"shell", "0403", "6001", "$(id)", "ftdi_sio", "70-updater-0403-6001.rules", ftdi, true, true},
        {"too long", "0403", "6001", std::string(65, 'A'), "ftdi_sio", "70-updater-0403-6001.rules", ftdi, true, true},
        {"vid not hex", "04g3", "6001", "A1", "ftdi_sio", "", "", false, false},
        {"vid with quote", "0\"03", "6001", "A1", "ftdi_sio", "", "", false, false},
        {"no ids", "", "", "", "serial8250", "", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DoctorPlaces places {{}, "/tmp/rules"};
        std::string why;
        const auto fix = UdevFix(c.vid, c.pid, c.serial, c.driver, "/sys/devices/usb1/1-4", places, why);
        // A refusal has to come with its reason.
        if (c.file.empty()) {
            EXPECT_FALSE(fix);
            EXPECT_FALSE(why.empty());
            continue;
        }
        ASSERT_TRUE(fix) << why;
        EXPECT_EQ(fix->file, "/tmp/rules/" + c.file);
        // Gathers what udev would act on, leaving out comments and blank lines. Had the serial
        // number with a line break been copied anywhere into the text, its second half would show
        // up here as one rule too many.
        std::vector<std::string> rules;
        std::istringstream lines(fix->text);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] != '#')
                rules.push_back(line);
        ASSERT_EQ(rules.size(), c.latency ? 2u : 1u) << fix->text;
        // The whole rule is compared, so nothing can be added to it unnoticed. ID_MM_DEVICE_IGNORE
        // keeps ModemManager away from the port.
        EXPECT_EQ(rules[0], "ACTION==\"add|change\", SUBSYSTEM==\"tty\", " + c.match
                                + ", ENV{ID_MM_DEVICE_IGNORE}=\"1\", GROUP=\"dialout\"");
        if (c.latency) {
            EXPECT_EQ(rules[1], "ACTION==\"add|change\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", " + c.match
                                    + ", ATTR{latency_timer}=\"1\"");
        }
        EXPECT_EQ(fix->note.empty(), !c.note);
        EXPECT_EQ(fix->undo, "sudo rm /tmp/rules/" + c.file + " && sudo udevadm control --reload");
        // The file carries its own way back as a comment, and the line end in the search shows
        // that nothing follows the command.
        EXPECT_TRUE(fix->text.find("# Undo: " + fix->undo + "\n") != std::string::npos) << fix->text;
        // The order matters: udev must load the new rule before the change event makes it apply.
        // The parent match keeps that event to this adapter's part of the device tree.
        EXPECT_EQ(fix->reload, (std::vector<std::vector<std::string>> {{"udevadm", "control", "--reload"},
                                   {"udevadm", "trigger", "--action=change", "--parent-match=/sys/devices/usb1/1-4"}}));
    }
}

// The values come from sysfs as the kernel has them; the file is written
// whole into the folder given, then udev is reloaded.
TEST(PortDoctorFixTest, PlanAndApplyOverSysfs)
{
    UdevTestbed bed;
    bed.Plug(kCh340); // ttyUSB0
    bed.Plug(kFtdi);  // ttyUSB1
    TempDir dir;
    // This folder ends in a slash, while /tmp/rules above does not; the file's path must come out
    // right for both.
    const DoctorPlaces places {{}, dir.Path()};
    std::string why;
    auto fix = PlanFix("/dev/ttyUSB1", places, why);
    ASSERT_TRUE(fix) << why;
    EXPECT_EQ(fix->file, dir.Path() + "70-updater-0403-6001-A1B2C3.rules");
    EXPECT_NE(fix->text.find("ATTR{latency_timer}=\"1\""), std::string::npos);
    ASSERT_EQ(fix->reload.size(), 2u);
    // rfind from position 0 is a test for a prefix. The path has to be the device's place under
    // /sys/devices, the form in which udevadm matches parents.
    EXPECT_EQ(fix->reload[1].back().rfind("--parent-match=/sys/devices/", 0), 0u) << fix->reload[1].back();

    // The true command just succeeds, so the write is tested without root and without touching
    // udev.
    fix->reload = {{"true"}};
    ASSERT_EQ(ApplyFix(*fix, why), FixApplied::Yes) << why;
    std::ifstream written(fix->file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), fix->text);
    // Exactly 0644, whatever mode a temporary file was made with.
    EXPECT_EQ(std::filesystem::status(fix->file).permissions(),
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read
            | std::filesystem::perms::others_read);
    // Nothing beside it: no temporary file stays.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
    // The rule from the first run is still there, so this also replaces a file of our own. A
    // failed reload does not take the written file back; the result and the reason tell the two
    // steps apart.
    fix->reload = {{"false"}};
    EXPECT_EQ(ApplyFix(*fix, why), FixApplied::WrittenNotReloaded);
    EXPECT_EQ(why, "wrote " + fix->file + ", but false failed");

    const auto ch340 = PlanFix("/dev/ttyUSB0", places, why);
    ASSERT_TRUE(ch340) << why;
    // The CH340's driver is ch341, so its plan has no latency rule.
    EXPECT_EQ(ch340->text.find("latency_timer"), std::string::npos);
    // No adapter was plugged in for this port, so there is nothing to plan.
    EXPECT_FALSE(PlanFix("/dev/ttyS9", places, why));
}

// The rule file's place may already hold a file: one of ours is replaced,
// anything else (the administrator's own rule, a link that switches a rule
// off) stays as it is and --fix says why. A link left where a temporary file
// could be is not followed.
TEST(PortDoctorFixTest, ApplyReplacesOnlyItsOwnFile)
{
    UdevTestbed bed;
    bed.Plug(kFtdi); // ttyUSB0
    struct Case {
        const char* name;
        std::string there; // "->PATH": a link; empty: nothing
        bool replaced;
    };
    // Our own file is known by its opening words, not by its rules: the older one differs in the
    // rest and is still replaced. The administrator's also starts with a comment, so a comment
    // alone is not enough.
    const Case cases[] = {
        {"none there", "", true},
        {"ours", "# Written by updater-cli doctor --fix for an older rule\nGROUP=\"x\"\n", true},
        {"the administrator's", "# our lab's adapters\nATTRS{idVendor}==\"0403\", MODE=\"0666\"\n", false},
        {"a link", "->/dev/null", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The rules get a folder below the temporary one, so that the victim file lies outside it.
        const DoctorPlaces places {{}, dir.Path() + "rules"};
        std::filesystem::create_directories(places.fixDir);
        std::string why;
        auto fix = PlanFix("/dev/ttyUSB0", places, why);
        ASSERT_TRUE(fix) << why;
        fix->reload = {{"true"}};
        const std::string victim = dir.Path() + "victim";
        std::ofstream(victim) << "untouched\n";
        // Traps at names a writer might pick for its temporary file. Opening one of them for
        // writing would overwrite the victim, which is read again at the end of each case.
        for (const char* suffix : {".tmp", ".new", "~"})
            std::filesystem::create_symlink(victim, fix->file + suffix);
        // The link is made to whatever follows the two characters of the arrow.
        if (c.there.rfind("->", 0) == 0)
            std::filesystem::create_symlink(c.there.substr(2), fix->file);
        else if (!c.there.empty())
            std::ofstream(fix->file) << c.there;

        // Comparing two truth values covers both directions: written where it may be, and not
        // written where it may not.
        EXPECT_EQ(ApplyFix(*fix, why) == FixApplied::Yes, c.replaced) << why;
        std::ifstream written(fix->file);
        const std::string now(std::istreambuf_iterator<char>(written), {});
        if (c.replaced) {
            EXPECT_EQ(now, fix->text);
        } else {
            EXPECT_EQ(why, fix->file + " is not one doctor --fix wrote: it stays as it is (remove it to let --fix write its rule)");
            // Reading through a link to /dev/null gives an empty text whatever happened, so here
            // the link itself is checked.
            if (c.there.rfind("->", 0) == 0)
                EXPECT_TRUE(std::filesystem::is_symlink(fix->file));
            else
                EXPECT_EQ(now, c.there);
        }
        std::ifstream kept(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "untouched\n");
    }
}

// udevadm runs as root: it is the system's, never one found first in an
// inherited PATH (sudo -E, a root shell with the user's PATH).
TEST(PortDoctorFixTest, ReloadIgnoresTheCallersPath)
{
    TempDir dir;
    const std::string marker = dir.Path() + "ran";
    const std::string planted = dir.Path() + "udevadm";
    // The script leaves the marker file when it runs, which is how the test learns that it was
    // picked. It needs the execute permission set below, or a search of PATH would pass it over
    // and the test would prove nothing.
    std::ofstream(planted) << "#!/bin/sh\ntouch " << marker << "\n";
    std::filesystem::permissions(planted, std::filesystem::perms::owner_all);
    // A copy, because setenv may invalidate the pointer getenv gave.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir.Path() + ":" + oldPath).c_str(), 1);
    // Asking for the version runs udevadm by its bare name, as a real reload does, without
    // changing anything.
    DoctorFix fix {dir.Path() + "70-updater-0403-6001.rules", "# x\n", {{"true"}, {"udevadm", "--version"}}, "", ""};
    std::string why;
    // The result is not checked, since this machine may have no udevadm; only the marker counts.
    ApplyFix(fix, why);
    // PATH belongs to the whole process, so it is put back before the check, for the tests that
    // follow.
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_FALSE(std::filesystem::exists(marker)) << why;
}
