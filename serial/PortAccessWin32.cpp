#include "serial/PortAccess.h"
#include "serial/SerialPort.h"

#include <string>
#include <vector>

std::string PortOpenAdvice(const std::string& port, const std::string& lastError, SerialError kind)
{
    const std::string reason = lastError.empty() ? port + ": cannot be opened" : lastError;
    if (kind == SerialError::InUse || kind == SerialError::Denied)
        return reason + ": another program holds the port; close it and try again";
    return reason + ": check the port name; updater-cli ports lists them, as does the Device Manager";
}

std::string PortOpenFailureCode(const std::string& /*port*/, SerialError kind)
{
    switch (kind) {
    case SerialError::InUse:
        return "port_busy";
    case SerialError::NoSuchPort:
        return "port_missing";
    case SerialError::NotSerial:
        return "port_not_serial";
    default:
        return "port_error";
    }
}

// No console on a COM port, and Windows never shares one: nothing to tell.
std::string SystemConsoleReason(const std::string& /*path*/) { return {}; }

std::vector<std::string> OtherReaders(const std::string& /*path*/) { return {}; }

// Only an open tells, and an open acts on the line.
PortAccessCheck CheckPortAccess(const std::string& /*path*/) { return {}; }

std::vector<std::string> ProcessesNamed(const std::string& /*name*/) { return {}; }

std::string CSerialPort::OpenFailureAdvice(const std::string& name) const
{
    return PortOpenAdvice(name, LastError(), LastErrorKind());
}

LineUse LookAtLine(const std::string& /*path*/)
{
    return {}; // a COM port is never shared
}

LineUse CSerialPort::LookAtLine() const
{
    return {};
}
