#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

// What stands between this user and a working serial port, found by looking
// (the device node, its group, /proc, udev's database and rules, sysfs) and
// never by changing anything or opening the port: an open raises a UART's
// modem lines, which resets some boards. `updater-cli doctor` prints it.

struct DoctorFinding {
    std::string code; // stable, for scripts: "port_missing", "port_busy", ...
    std::string text; // what is wrong and the fix, in one line; may hold the
                      // system's strings as they are
    std::vector<std::string> nextActions; // shell commands that fix it, in order; may be empty
};

struct DoctorReport {
    std::string port; // as the user gave it, or the device path when none was
    std::string device; // the node it stands for; empty when it stands for none
    std::vector<DoctorFinding> findings; // empty: nothing wrong found
};

// Where udev's rules are looked for, highest priority first (a file in an
// earlier folder hides one of the same name in a later one). Tests lay out
// their own.
struct DoctorPlaces {
    std::vector<std::string> rulesDirs {
        "/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
    // Where doctor --fix writes its rule.
    std::string fixDir = "/etc/udev/rules.d";
};

// The ports to examine when none is named: every serial device present,
// those that carry the system console too.
std::vector<std::string> DoctorPorts();

// The findings for one port: any name flash takes (a path, a by-id name,
// usb:SERIAL, COMn).
DoctorReport ExaminePort(const std::string& port, const DoctorPlaces& places = {});

// What only an open of the port tells, for a caller that opens it anyway
// (doctor --probe) or whose open has just failed: on Windows, another
// program holding it (the open is refused). Linux tells holders without
// opening, so nothing more there.
std::vector<DoctorFinding> ExamineByOpening(const std::string& port);

// Findings about the machine rather than one port: no serial device at all,
// a USB serial adapter that no driver took (so it has no port).
std::vector<DoctorFinding> ExamineMachine();

// doctor --fix: one udev rule file for a USB serial adapter, matched by its
// VID:PID and, when it has one, its serial number: ModemManager leaves it
// alone, its port belongs to the dialout group, and an FTDI adapter's latency
// timer is 1 ms. Only values checked here reach the file: VID and PID of
// four hex digits, a serial number of letters, digits and . _ - (any other
// is left out, the rule then matching every adapter of that VID:PID).
struct DoctorFix {
    std::string file;                              // the rule file's path
    std::string text;                              // its content
    std::vector<std::vector<std::string>> reload;  // run after writing it, each as argv
    std::string undo;                              // shell commands that take it back
    std::string note;                              // said beside it; may be empty
};

// The fix for an adapter with these sysfs values; `syspath` is its USB
// device's, for udev's trigger. Nothing, with `why`, when the ids are not
// a USB adapter's.
std::optional<DoctorFix> UdevFix(const std::string& vendorId, const std::string& productId, const std::string& serial,
                                 const std::string& driver, const std::string& syspath, const DoctorPlaces& places,
                                 std::string& why);
// The fix for the adapter behind `port` (any name flash takes), its values
// read from sysfs through udev; nothing, with `why`, when it has none.
std::optional<DoctorFix> PlanFix(const std::string& port, const DoctorPlaces& places, std::string& why);
// Whether this process may change udev's rules (root).
bool FixAllowed();
// How far ApplyFix got.
enum class FixApplied {
    No,                 // the rule file was not written
    WrittenNotReloaded, // written, but a reload command failed
    Yes,
};
// Writes the rule file (whole, or not at all) and runs its reload
// commands; `error` says why when it did not get through.
FixApplied ApplyFix(const DoctorFix& fix, std::string& error);

// A word a shell takes as it stands, or the word in single quotes: for the
// names in the commands a finding gives.
inline std::string ShellWord(const std::string& word)
{
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
        return std::isalnum(c) || std::strchr("/_.:+-@=,", c);
    });
    if (plain)
        return word;
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}
