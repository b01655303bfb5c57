// CSerialPort over the browser's Web Serial API. The port itself, its streams
// and the read time-out rule live in page/serial-link.js; each call here
// awaits it (ASYNCIFY), so the transfer sees the same blocking calls as on a
// desktop. "COMn" names the page's n-th granted port.

#include "serial/SerialPort.h"
#include "web/core/WebSuspend.h"

#include <emscripten.h>

// clang-format off
EM_ASYNC_JS(int, web_port_open, (int index, uint32_t baud, uint32_t timeoutMs), {
    return await Module.web.openPort(index, baud, timeoutMs) ? 1 : 0;
});
EM_JS(void, web_port_set_timeout, (uint32_t timeoutMs), {
    Module.web.link.timeoutMs = timeoutMs;
});
EM_ASYNC_JS(int, web_port_read, (uint8_t* buffer, uint32_t n), {
    const bytes = await Module.web.link.read(n);
    HEAPU8.set(bytes, buffer);
    return bytes.length;
});
EM_ASYNC_JS(int, web_port_write, (const uint8_t* bytes, uint32_t n), {
    return await Module.web.link.write(HEAPU8.slice(bytes, bytes + n)) ? 1 : 0;
});
EM_ASYNC_JS(void, web_port_close, (), {
    await Module.web.closePort();
});
EM_JS(int, web_port_error, (char* buffer, int size), {
    const text = Module.web.portError();
    stringToUTF8(text, buffer, size);
    return lengthBytesUTF8(text);
});
// clang-format on

namespace {

unsigned g_suspensions = 0;

// The page's port index of "COM1".."COM8" (0-based), or -1.
int PortIndex(const std::string& name)
{
    if (name.size() != 4 || name.compare(0, 3, "COM") != 0 || name[3] < '1' || name[3] > '8')
        return -1;
    return name[3] - '1';
}

std::string PortError()
{
    char text[512] = {};
    web_port_error(text, sizeof text);
    return text;
}

} // namespace

unsigned WebSuspensions()
{
    return g_suspensions;
}

void CountWebSuspension()
{
    ++g_suspensions;
}

struct CSerialPort::Impl {
    bool open = false;
    std::string name;
    std::string lastError;
};

CSerialPort::CSerialPort() : m_impl(std::make_unique<Impl>()) {}

CSerialPort::~CSerialPort()
{
    Close();
}

bool CSerialPort::Open(const std::string& name, uint32_t baud, uint32_t timeoutMs)
{
    if (m_impl->open)
        return false;
    m_impl->name = name;
    const int index = PortIndex(name);
    if (index < 0) {
        m_impl->lastError = "no such port on this page";
        return false;
    }
    m_impl->open = web_port_open(index, baud, timeoutMs) != 0;
    CountWebSuspension();
    m_impl->lastError = m_impl->open ? std::string() : PortError();
    return m_impl->open;
}

bool CSerialPort::SetTimeout(uint32_t timeoutMs)
{
    if (!m_impl->open)
        return false;
    web_port_set_timeout(timeoutMs);
    return true;
}

bool CSerialPort::Read(uint8_t* buffer, uint32_t n)
{
    if (!m_impl->open)
        return false;
    const int got = web_port_read(buffer, n);
    CountWebSuspension();
    if (static_cast<uint32_t>(got) == n)
        return true;
    m_impl->lastError = PortError();
    return false;
}

bool CSerialPort::Write(const uint8_t* bytes, uint32_t n)
{
    if (!m_impl->open)
        return false;
    const bool written = web_port_write(bytes, n) != 0;
    CountWebSuspension();
    if (written)
        return true;
    m_impl->lastError = PortError();
    return false;
}

bool CSerialPort::Close()
{
    if (m_impl->open) {
        m_impl->open = false;
        web_port_close();
        CountWebSuspension();
    }
    return true;
}

bool CSerialPort::IsOpen() const
{
    return m_impl->open;
}

std::string CSerialPort::LastError() const
{
    return m_impl->lastError;
}

// The browser names no kind of failure.
SerialError CSerialPort::LastErrorKind() const
{
    return m_impl->lastError.empty() ? SerialError::None : SerialError::Other;
}

// No other program can have a port the browser gave this page.
LineUse CSerialPort::LookAtLine() const
{
    return {};
}

std::string CSerialPort::OpenFailureAdvice(const std::string& name) const
{
    std::string reason = m_impl->lastError;
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' '))
        reason.pop_back();
    if (PortIndex(name) < 0 || reason.empty())
        return {};
    return "The browser says: " + reason + ". Close other tabs or programs that use the port, or choose the port again.";
}

std::string CSerialPort::DevicePath() const
{
    return m_impl->name;
}

// The browser tells nothing of the adapter behind a port.
const std::optional<SerialDeviceInfo>& CSerialPort::OpenedDevice() const
{
    static const std::optional<SerialDeviceInfo> nothing;
    return nothing;
}

// A page that goes away takes its ports with it; page.js closes them on
// pagehide.
void RestoreOpenPortsAtExit() {}
