#include "serial/PortAccess.h"
#include "serial/SerialPort.h"

#include <algorithm>
#include <cctype>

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

std::string CSerialPort::OpenFailureAdvice(const std::string& name) const
{
    return PortOpenAdvice(name, LastError());
}
