#pragma once

#include "serial/SerialPort.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Who else uses a port, and whether we may: the platform's answers in words
// for the command line. Windows never shares a port, so there the answers
// about other programs are empty.

// Why a port could not be opened and what to do about it, in one line:
// the platform's reason first, then the advice. `port` is what the user
// gave (COMn or a device path); `lastError` and `kind` are the port's
// LastError() and LastErrorKind().
std::string PortOpenAdvice(const std::string& port, const std::string& lastError, SerialError kind);

// The kind of that failure, for scripts: "port_missing", "port_permission",
// "port_busy", "port_not_serial" or "port_error".
std::string PortOpenFailureCode(const std::string& port, SerialError kind);

// Why firmware bytes must never go to the device at `path`: the system
// console or a virtual terminal is on it. Empty when nothing stands in the way.
std::string SystemConsoleReason(const std::string& path);

// The other programs that have the device at `path` open, as "cat (pid
// 4711)", as far as the system lets us see them (all of them for root). A
// program that holds the other end of a pseudo-terminal (the simulator) is
// the line's far side, not a rival reader, and is left out.
std::vector<std::string> OtherReaders(const std::string& path);

// Whether this user may open the device at `path` now, without opening it
// (an open raises a UART's modem lines, which resets some boards).
struct PortAccessCheck {
    std::string code; // "yes", "permission", "busy", "missing", "console"; "" when not known
    std::string why;  // a few words on why not, or who else has it open; may be empty
    std::vector<std::string> pids{}; // of the programs `why` names
};
PortAccessCheck CheckPortAccess(const std::string& path);

// Who else is on the line at `path` now (LineUse, SerialPort.h): the
// programs that have it open without its lock (not the far side of a
// pseudo-terminal), the node's age, and ModemManager when it runs, the
// device is a USB one and udev does not tell it to leave it alone.
LineUse LookAtLine(const std::string& path);

// A machine-wide look (every process's descriptors) serves every port that
// asks within this long of it.
inline constexpr auto kSharedLookAge = std::chrono::seconds(1);

#ifndef _WIN32
// LookAtLine for one open port, asked again and again while its probing
// waits: the processes' descriptors are looked through again only when the
// node has been opened or closed by anyone since (inotify), a look at them
// being the costly part; without a watch, at every look.
class LineLooks {
public:
    explicit LineLooks(std::string path);
    ~LineLooks();
    LineLooks(const LineLooks&) = delete;
    LineLooks& operator=(const LineLooks&) = delete;

    LineUse Look();

private:
    const std::string m_path;
    int m_watch = -1; // of the process's one inotify instance
    // The node watched (st_dev, st_ino): one made anew at the path is not.
    std::pair<unsigned long long, unsigned long long> m_node;
    std::optional<std::vector<std::pair<std::string, std::string>>> m_holders; // pid, as shown
    // Until a look after this, the shared look may be older than the last open or close.
    std::chrono::steady_clock::time_point m_lookUntil, m_lastFull;
};
#endif

// The pids of the running programs with this name (as /proc/PID/comm has it),
// as far as the system lets us see them.
std::vector<std::string> ProcessesNamed(const std::string& name);
