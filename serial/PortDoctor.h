#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>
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
};

// False on a platform whose checks are not written.
bool DoctorAvailable();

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
