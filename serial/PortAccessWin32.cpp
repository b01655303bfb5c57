#include "serial/PortAccess.h"
#include "serial/SerialPort.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

bool Contains(std::string haystack, const char* needle)
{
    std::transform(haystack.begin(), haystack.end(), haystack.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return haystack.find(needle) != std::string::npos;
}

} // namespace

std::string PortOpenAdvice(const std::string& port, const std::string& lastError)
{
    const std::string reason = lastError.empty() ? port + ": cannot be opened" : lastError;
    if (Contains(lastError, "in use") || Contains(lastError, "access is denied"))
        return reason + ": another program holds the port; close it and try again";
    return reason + ": check the port name; updater-cli ports lists them, as does the Device Manager";
}

std::string PortOpenFailureCode(const std::string& /*port*/, const std::string& lastError)
{
    // The backend puts a plain English word before the system's own text.
    if (Contains(lastError, "in use"))
        return "port_busy";
    if (Contains(lastError, "no such port"))
        return "port_missing";
    if (Contains(lastError, "not a usable serial port"))
        return "port_not_serial";
    return "port_error";
}

// No console on a COM port, and Windows never shares one: nothing to tell.
std::string SystemConsoleReason(const std::string& /*path*/) { return {}; }

std::vector<std::string> OtherReaders(const std::string& /*path*/) { return {}; }

// Only an open tells, and an open acts on the line.
PortAccessCheck CheckPortAccess(const std::string& /*path*/) { return {}; }

std::string CSerialPort::OpenFailureAdvice(const std::string& name) const
{
    return PortOpenAdvice(name, LastError());
}
